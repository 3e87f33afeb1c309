// The process around the backend: real streams, environment, signals and the
// usbfs transport.
#pragma once

#include <string>

#include "kestova-usb/pkg/USBFS/USBFS.h"

namespace KestovaUSB {

struct ProgramOptions {
    std::string sysfsRoot = "/";
    USBFS::Options usbfs;
};

int Main(int argc, char** argv, ProgramOptions options = {});

}  // namespace KestovaUSB
