// Print data to one bulk-OUT endpoint through the kernel's usbfs: detach the
// kernel driver, claim the interface, optionally select an alternate setting,
// write in chunks with bounded retries, and give everything back on close.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/Error.h"

namespace USBFS {

// Wrapped by every failure that a later attempt may cure.
inline const Error ErrTransferIncomplete = Error::New("usb transfer did not complete");
// The write stopped because the job was cancelled.
inline const Error ErrCancelled = Error::New("the job was cancelled");

struct Target {
    int BusNumber = 0;
    int DeviceNumber = 0;
    uint8_t InterfaceNumber = 0;
    uint8_t AlternateSetting = 0;
    bool SetAlternate = false;
    uint8_t Endpoint = 0;
};

using Log = std::function<void(const std::string&)>;

// (file descriptor, request number, argument record) -> result or the
// kernel's error number as an error (Error::Errno()).
using Ioctl = std::function<Result<int>(int fd, unsigned long request, void* arg)>;
Result<int> systemIoctl(int fd, unsigned long request, void* arg);

// Argument records in the kernel's layout (checked against <linux/usbdevice_fs.h>).
struct SetInterface {
    uint32_t InterfaceNumber;
    uint32_t AlternateSetting;
};
struct IoctlWrapper {
    int32_t InterfaceNumber;
    int32_t IoctlCode;
    void* Data;
};
struct BulkTransfer {
    uint32_t Endpoint;
    uint32_t Length;
    uint32_t Timeout;  // milliseconds
    uint32_t padding;
    void* Data;
};

// Request numbers, from the kernel's header.
extern const unsigned long kIoctl;
extern const unsigned long kClaimInterface;
extern const unsigned long kSetInterface;
extern const unsigned long kBulk;
extern const unsigned long kClearHalt;
extern const unsigned long kReleaseInterface;
extern const int kDisconnect;
extern const int kConnect;

constexpr size_t kChunkSize = 16384;
constexpr int kAttempts = 4;
constexpr unsigned kBulkTimeoutMs = 15000;

// "/dev/bus/usb/%03d/%03d".
std::string NodePath(int bus, int device);

struct Options {
    Ioctl ioctl = systemIoctl;
    // Prefix of the device node path; empty for the real /dev.
    std::string root;
    // Polled between transfers; true stops the write with ErrCancelled.
    std::function<bool()> cancelled;
};

class Device {
  public:
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Sends the whole data.
    Error Write(std::string_view data);
    // Release, reattach, close, each only for what this handle did. Never
    // fails; a second call does nothing.
    void Close();
    uint8_t Endpoint() const { return endpoint_; }

  private:
    friend Result<std::unique_ptr<Device>> Open(const Target&, Log, Options);
    Device() = default;

    Error claim();
    Error selectAlternate();
    Error driverCommand(int code);
    Result<size_t> writeChunk(const char* data, size_t length);
    template <class... A>
    void logf(fmt::format_string<A...> f, A&&... args) const {
        if (log_) log_(fmt::format(f, std::forward<A>(args)...));
    }

    int fileDescriptor_ = -1;
    uint8_t interfaceNumber_ = 0;
    uint8_t alternateSetting_ = 0;
    bool setAlternate_ = false;
    uint8_t endpoint_ = 0;
    Ioctl ioctl_;
    Log log_;
    std::function<bool()> cancelled_;
    bool claimed_ = false;
    bool disconnected_ = false;
};

Result<std::unique_ptr<Device>> Open(const Target& target, Log log, Options options = {});

}  // namespace USBFS
