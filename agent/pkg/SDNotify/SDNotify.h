// Notifications to the service manager on the socket that NOTIFY_SOCKET
// names: a file-system path, or an abstract address written with a leading "@".
#pragma once

#include <string>

#include "base/Error.h"

namespace SDNotify {

// "READY=1".
Error Ready(const std::string& socketPath);
// "STOPPING=1".
Error Stopping(const std::string& socketPath);

// Sends msg as one datagram; an empty path sends nothing and succeeds.
Error notify(const std::string& socketPath, const std::string& msg);

}  // namespace SDNotify
