// How a printer list compares with the one recorded: the answer of the
// printers area and of the telemetry cache that keeps the recorded list's
// signature, apart so that neither pulls in the other.
#pragma once

namespace Logic {

enum class PrinterListChange {
    kUnchanged,
    kChanged,
    // Read before the recorded list: not recorded, and not to be sent.
    kOlder,
};

}  // namespace Logic
