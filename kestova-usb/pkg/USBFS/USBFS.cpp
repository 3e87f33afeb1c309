/*
 * Holds one USB interface through a usbfs node and sends print data to its endpoint. Open() opens
 * the node, detaches the kernel driver, claims the interface and, if asked, selects the alternate
 * setting; only then does the caller get a Device. Write() cuts the data into chunks, and
 * writeChunk() retries each one. claimed_ and disconnected_ record what has succeeded, and Close()
 * undoes just that, also when Open() fails halfway. Apart from opening and closing the node, the
 * kernel is reached through ioctl_, which a caller can replace.
 */
#include "kestova-usb/pkg/USBFS/USBFS.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace USBFS {

// The kernel reads these records through a bare pointer, so a field at another offset would
// compile and then pass wrong values; size and offsets are therefore checked here.
static_assert(sizeof(SetInterface) == sizeof(usbdevfs_setinterface));
static_assert(offsetof(SetInterface, InterfaceNumber) ==
              offsetof(usbdevfs_setinterface, interface));
static_assert(offsetof(SetInterface, AlternateSetting) ==
              offsetof(usbdevfs_setinterface, altsetting));
static_assert(sizeof(IoctlWrapper) == sizeof(usbdevfs_ioctl));
static_assert(offsetof(IoctlWrapper, InterfaceNumber) == offsetof(usbdevfs_ioctl, ifno));
static_assert(offsetof(IoctlWrapper, IoctlCode) == offsetof(usbdevfs_ioctl, ioctl_code));
static_assert(offsetof(IoctlWrapper, Data) == offsetof(usbdevfs_ioctl, data));
static_assert(sizeof(BulkTransfer) == sizeof(usbdevfs_bulktransfer));
static_assert(offsetof(BulkTransfer, Endpoint) == offsetof(usbdevfs_bulktransfer, ep));
static_assert(offsetof(BulkTransfer, Length) == offsetof(usbdevfs_bulktransfer, len));
static_assert(offsetof(BulkTransfer, Timeout) == offsetof(usbdevfs_bulktransfer, timeout));
static_assert(offsetof(BulkTransfer, Data) == offsetof(usbdevfs_bulktransfer, data));

const unsigned long kIoctl = USBDEVFS_IOCTL;
const unsigned long kClaimInterface = USBDEVFS_CLAIMINTERFACE;
const unsigned long kSetInterface = USBDEVFS_SETINTERFACE;
const unsigned long kBulk = USBDEVFS_BULK;
const unsigned long kClearHalt = USBDEVFS_CLEAR_HALT;
const unsigned long kReleaseInterface = USBDEVFS_RELEASEINTERFACE;
const int kDisconnect = USBDEVFS_DISCONNECT;
const int kConnect = USBDEVFS_CONNECT;

#if defined(__x86_64__)
static_assert(sizeof(BulkTransfer) == 24 && sizeof(IoctlWrapper) == 16 &&
              sizeof(SetInterface) == 8);
static_assert(USBDEVFS_IOCTL == 0xc0105512 && USBDEVFS_CLAIMINTERFACE == 0x8004550f &&
              USBDEVFS_SETINTERFACE == 0x80085504 && USBDEVFS_BULK == 0xc0185502 &&
              USBDEVFS_CLEAR_HALT == 0x80045515 && USBDEVFS_RELEASEINTERFACE == 0x80045510 &&
              USBDEVFS_DISCONNECT == 0x5516 && USBDEVFS_CONNECT == 0x5517);
#endif

Result<int> systemIoctl(int fd, unsigned long request, void* arg) {
    int r = ::ioctl(fd, request, arg);
    if (r < 0) return std::unexpected(Error::FromErrno(errno));
    return r;
}

std::string NodePath(int bus, int device) {
    return fmt::format("/dev/bus/usb/{:03d}/{:03d}", bus, device);
}

Result<std::unique_ptr<Device>> Open(const Target& target, Log log, Options options) {
    const std::string path = options.root + NodePath(target.BusNumber, target.DeviceNumber);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, because building the message may change errno.
        int e = errno;
        if (e == ENOENT) {
            return std::unexpected(Errorf("{}: {} is gone", ErrTransferIncomplete, path));
        }
        return std::unexpected(Error::FromErrno(e, "open " + path));
    }
    std::unique_ptr<Device> d(new Device());
    d->fileDescriptor_ = fd;
    d->interfaceNumber_ = target.InterfaceNumber;
    d->alternateSetting_ = target.AlternateSetting;
    d->setAlternate_ = target.SetAlternate;
    d->endpoint_ = target.Endpoint;
    d->ioctl_ = options.ioctl ? std::move(options.ioctl) : Ioctl(systemIoctl);
    d->log_ = std::move(log);
    d->cancelled_ = std::move(options.cancelled);
    // A claim can fail after the driver was detached; Close() then reattaches it before the error
    // goes back.
    if (Error err = d->claim()) {
        d->Close();
        return std::unexpected(err);
    }
    if (Error err = d->selectAlternate()) {
        d->Close();
        return std::unexpected(err);
    }
    return d;
}

Device::~Device() { Close(); }

Error Device::driverCommand(int code) {
    IoctlWrapper w{interfaceNumber_, code, nullptr};
    auto r = ioctl_(fileDescriptor_, kIoctl, &w);
    return r ? Error{} : r.error();
}

Error Device::claim() {
    if (Error err = driverCommand(kDisconnect)) {
        int e = err.Errno();
        // ENODATA means that no driver was bound. These three errors are tolerated and leave the
        // decision to the claim; disconnected_ stays false, so Close() will not attach a driver.
        if (e != ENODATA && e != ENOTTY && e != ENODEV) {
            return Errorf("detaching the kernel driver from interface {}: {}", interfaceNumber_,
                          err);
        }
        logf("no kernel driver bound to interface {}", interfaceNumber_);
    } else {
        disconnected_ = true;
        logf("detached the kernel driver from interface {}", interfaceNumber_);
    }
    // The kernel reads a full unsigned int, so the one-byte member cannot be passed directly.
    unsigned int number = interfaceNumber_;
    if (auto r = ioctl_(fileDescriptor_, kClaimInterface, &number); !r) {
        if (r.error().Errno() == EBUSY) {
            return Errorf("{}: interface {} is busy", ErrTransferIncomplete, interfaceNumber_);
        }
        return Errorf("claiming interface {}: {}", interfaceNumber_, r.error());
    }
    claimed_ = true;
    logf("claimed interface {}, endpoint 0x{:02x}", interfaceNumber_, endpoint_);
    return {};
}

Error Device::selectAlternate() {
    // The flag decides, not the number: setting 2 with setAlternate_ false sends no request.
    if (!setAlternate_) return {};
    SetInterface s{interfaceNumber_, alternateSetting_};
    if (auto r = ioctl_(fileDescriptor_, kSetInterface, &s); !r) {
        return Errorf("selecting alternate setting {} on interface {}: {}", alternateSetting_,
                      interfaceNumber_, r.error());
    }
    logf("selected alternate setting {} on interface {}", alternateSetting_, interfaceNumber_);
    return {};
}

// Moves on by what the device took, not by what was offered. For 40000 bytes with 16384 and then
// 10000 taken, the third chunk starts at 26384 and has 13616 bytes. Empty data sends nothing and
// succeeds.
Error Device::Write(std::string_view data) {
    size_t pos = 0;
    while (pos < data.size()) {
        size_t length = std::min(kChunkSize, data.size() - pos);
        auto taken = writeChunk(data.data() + pos, length);
        if (!taken) return taken.error();
        pos += *taken;
    }
    return {};
}

// Returns between 1 and length bytes or an error, never 0, so the loop in Write() advances on
// every success. Each repeat uses up one of kAttempts, whatever its cause; four full time-outs of
// 15 seconds take about a minute.
Result<size_t> Device::writeChunk(const char* data, size_t length) {
    bool stallCleared = false;
    for (int attempt = 1; attempt <= kAttempts; attempt++) {
        if (cancelled_ && cancelled_()) return std::unexpected(ErrCancelled);
        BulkTransfer t{endpoint_, uint32_t(length), kBulkTimeoutMs, 0, const_cast<char*>(data)};
        auto r = ioctl_(fileDescriptor_, kBulk, &t);
        if (r) {
            // Keeps an out-of-range result from moving Write() past the end of the chunk.
            size_t taken = size_t(std::clamp<long>(*r, 0, long(length)));
            if (taken > 0) return taken;
            logf("endpoint 0x{:02x} took no bytes (attempt {}/{})", endpoint_, attempt, kAttempts);
            continue;
        }
        int e = r.error().Errno();
        // A stalled endpoint refuses data until the halt is cleared. That is done once per call; a
        // second EPIPE falls through to the plain error below. On the last attempt the stall is
        // cleared but the chunk is not sent again.
        if (e == EPIPE && !stallCleared) {
            stallCleared = true;
            unsigned int ep = endpoint_;
            if (auto c = ioctl_(fileDescriptor_, kClearHalt, &ep); !c) {
                return std::unexpected(
                    Errorf("clearing the stall on endpoint 0x{:02x}: {}", endpoint_, c.error()));
            }
            logf("cleared a stall on endpoint 0x{:02x}", endpoint_);
            continue;
        }
        if (e == EAGAIN || e == ETIMEDOUT) {
            logf("endpoint 0x{:02x} timed out (attempt {}/{})", endpoint_, attempt, kAttempts);
            continue;
        }
        if (e == ENODEV || e == ESHUTDOWN) {
            return std::unexpected(
                Errorf("{}: the printer left the bus mid-job", ErrTransferIncomplete));
        }
        // An interrupted transfer counts as a cancellation only if the job was cancelled;
        // otherwise EINTR is an ordinary error and is not retried.
        if (e == EINTR && cancelled_ && cancelled_()) return std::unexpected(ErrCancelled);
        return std::unexpected(Errorf("writing to endpoint 0x{:02x}: {}", endpoint_, r.error()));
    }
    return std::unexpected(Errorf("{}: endpoint 0x{:02x} took nothing in {} attempts",
                                  ErrTransferIncomplete, endpoint_, kAttempts));
}

// Undoes the steps in reverse: the driver cannot bind while the interface is claimed, and both
// requests need the open descriptor. Failures are only logged, and the flags are cleared all the
// same, so no step is tried twice.
void Device::Close() {
    if (claimed_) {
        unsigned int number = interfaceNumber_;
        if (auto r = ioctl_(fileDescriptor_, kReleaseInterface, &number); !r) {
            logf("releasing interface {}: {}", interfaceNumber_, r.error());
        }
        claimed_ = false;
    }
    if (disconnected_) {
        if (Error err = driverCommand(kConnect)) {
            logf("reattaching the kernel driver to interface {}: {}", interfaceNumber_, err);
        }
        disconnected_ = false;
    }
    if (fileDescriptor_ >= 0) {
        if (::close(fileDescriptor_) != 0) {
            logf("closing the usbfs node: {}", Error::FromErrno(errno));
        }
        // Reset even after a failed close, since Linux has then released the number and it may
        // already belong to another file.
        fileDescriptor_ = -1;
    }
}

}  // namespace USBFS
