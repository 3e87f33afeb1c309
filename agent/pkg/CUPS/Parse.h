// Parsers of the spooler tools' untranslated (C locale) output. None fails:
// lines that do not fit are skipped.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace CUPS {

// One queue of the IPP report.
struct IPPQueue {
    std::string name;
    std::string deviceURI;
    std::string state;  // "idle", "processing", "stopped" or "offline"
    std::vector<std::string> reasons;
    std::string message;
    bool rejecting = false;
    int64_t queuedJobs = 0;
};

// State and reason of one queue from lpstat -p.
struct QueueState {
    std::string state;
    std::string reason;
};

// A queue and its device URI from lpstat -v, in output order.
struct QueueURI {
    std::string name;
    std::string uri;
};

// ipptool -t -v ... get-printers.test.
std::vector<IPPQueue> parseIPPReport(std::string_view report);
// lpstat -v.
std::vector<QueueURI> parseDeviceURIs(std::string_view out);
// lpstat -p.
std::map<std::string, QueueState> parseQueueStates(std::string_view out);
// lpstat -o: jobs per queue.
std::map<std::string, int64_t> parseJobCounts(std::string_view out);
// lpstat -a: the queues not accepting requests.
std::vector<std::string> parseRejecting(std::string_view out);
// lpstat -d: the default destination, or "".
std::string parseDefault(std::string_view out);
// lpinfo -v: the offered "usb://" URIs in output order.
std::vector<std::string> parseAvailableURIs(std::string_view out);

}  // namespace CUPS
