// The spooler backend: discovery with no job arguments, one print job with the
// spooler's six or seven. It talks to the spooler only through its arguments,
// "DEVICE_URI", its three standard streams and its exit status.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "base/Time.h"
#include "kestova-usb/Quirks.h"
#include "kestova-usb/URI.h"
#include "kestova-usb/pkg/SysFS/SysFS.h"
#include "kestova-usb/pkg/USBFS/USBFS.h"

namespace KestovaUSB {

// An opened device.
class Transport {
  public:
    virtual ~Transport() = default;
    // Safe to call more than once.
    virtual void Close() = 0;
    virtual uint8_t Endpoint() const = 0;
    // Sends the whole data.
    virtual Error Write(std::string_view data) = 0;
};

using Opener = std::function<Result<std::unique_ptr<Transport>>(const USBFS::Target&, USBFS::Log)>;

// The whole job: a job file mapped read-only (the page cache holds it; no
// copy in the process's own memory), or standard input read into memory.
class JobData {
  public:
    JobData() = default;
    explicit JobData(std::string bytes) : owned_(std::move(bytes)) {}
    // Maps a regular file, populated; an empty file, or one that cannot be
    // mapped (a pipe, a file system without mappings), is read instead.
    static Result<JobData> Load(const std::string& path);
    ~JobData();
    JobData(JobData&& o) noexcept;
    JobData& operator=(JobData&& o) noexcept;
    JobData(const JobData&) = delete;
    JobData& operator=(const JobData&) = delete;

    std::string_view View() const {
        return map_ ? std::string_view(static_cast<const char*>(map_), mapLength_) : owned_;
    }
    bool Mapped() const { return map_ != nullptr; }

  private:
    std::string owned_;
    void* map_ = nullptr;
    size_t mapLength_ = 0;
};

// Exit statuses the spooler acts on.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitStop = 4;
inline constexpr int kExitRetry = 6;

struct Backend {
    // Position 0 is the program name or, in a job, the device URI.
    std::vector<std::string> Arguments;
    std::function<std::optional<std::string>(const std::string&)> Environment;
    // The whole of standard input.
    std::function<Result<std::string>()> Input;
    // Byte streams; answer false when the write failed.
    std::function<bool(std::string_view)> Output;
    std::function<bool(std::string_view)> Messages;
    SysFS::Reader Devices{"/"};
    Opener Open;
    std::function<void(Duration)> Sleep;
    // True once the spooler asked the job to stop (SIGTERM).
    std::function<bool()> Cancelled;
    std::function<Quirk(const std::string&)> Quirks = QuirkFor;
    Duration WaitTimeout = kSecond * 30;
    Duration WaitPoll = kSecond;

    int Run();
    int Discover();
    int Print();

    // Status lines for the spooler.
    void message(std::string_view text) const;
    void debug(std::string_view text) const;
    void info(std::string_view text) const;
    void state(char sign, std::string_view reason) const;
    void attribute(std::string_view name, std::string_view value) const;
    void reportError(const Error& err) const;
    void reportFailure(std::string_view text) const;

  private:
    Result<URI> deviceURI() const;
    Result<JobData> payload() const;
    int copies() const;
    std::optional<SysFS::Device> waitForDevice(const URI& uri, std::string& note,
                                               bool& cancelled) const;
    bool cancelled() const { return Cancelled && Cancelled(); }
};

// 6 for a failure that a later attempt may cure, else 1.
int exitCodeFor(const Error& err);

std::string DiscoveryLine(const SysFS::Device& device);
URI URIForDevice(const SysFS::Device& device);
std::string MakeAndModel(const SysFS::Device& device);
std::string DeviceInfo(const SysFS::Device& device);
std::string quote(std::string_view text);

// Lexical clean-up of a path: repeated and trailing separators, "." and ".."
// removed.
std::string CleanPath(std::string_view path);

}  // namespace KestovaUSB
