// One print job: URI, data, device wait, endpoint choice, open, copies.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/Format.h"
#include "base/Fsync.h"
#include "kestova-usb/Backend.h"

namespace KestovaUSB {

namespace {

// Closes the transport on every way out of the job, after its last message.
struct TransportCloser {
    Transport* t;
    ~TransportCloser() {
        // A null transport is allowed here and closes nothing.
        if (t) t->Close();
    }
};

}  // namespace

// Shortens a path by its text alone, without asking the file system. Empty fields and "." vanish,
// and ".." takes back the field before it: "a//./b/../c" becomes "a/c". An empty path becomes ".".
std::string CleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string> parts;
    for (const auto& p : Split(path, "/")) {
        if (p.empty() || p == ".") continue;
        if (p == "..") {
            // A ".." already kept must not be taken back by the next one, or "../.." would shrink
            // to nothing.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                // A relative path may climb above its start, so "a/../../b" gives "../b". Under a
                // root the extra ".." is dropped, and "/a/../../b" gives "/b".
                parts.push_back("..");
            }
            continue;
        }
        parts.push_back(p);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); i++) out += (i ? "/" : "") + parts[i];
    return out.empty() ? "." : out;
}

// DEVICE_URI wins over argv[0]. A variable that is set but empty counts as unset, while one that
// holds an unusable URI is an error and does not fall back to argv[0].
Result<URI> Backend::deviceURI() const {
    std::optional<std::string> env = Environment ? Environment("DEVICE_URI") : std::nullopt;
    if (env && !env->empty()) {
        auto u = ParseURI(*env);
        if (!u) return std::unexpected(Errorf("DEVICE_URI is not usable: {}", u.error()));
        return u;
    }
    auto u = ParseURI(Arguments.at(0));
    if (!u) {
        return std::unexpected(
            Error::Make("no device uri: DEVICE_URI is unset and argv[0] is not an kestova-usb uri",
                        {u.error()}));
    }
    return u;
}

// Maps a regular, non-empty file and otherwise reads it into an owned string. The second way
// serves pipes and empty files, since a mapping of length zero is refused, and also a failed mmap.
// The mapping outlives the descriptor, so that is closed on both ways.
Result<JobData> JobData::Load(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::FromErrno(errno, "open " + path));
    struct stat st {};
    JobData out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        // Populated up front, so writing the job takes no page faults.
        void* m = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (m != MAP_FAILED) {
            out.map_ = m;
            out.mapLength_ = size_t(st.st_size);
        }
    }
    ::close(fd);
    if (out.map_) return out;
    auto data = File::Read(path);
    if (!data) return std::unexpected(data.error());
    return JobData(std::move(*data));
}

JobData::~JobData() {
    if (map_) ::munmap(map_, mapLength_);
}

// The source gives up its mapping, so that only one of the two objects unmaps it.
JobData::JobData(JobData&& o) noexcept
    : owned_(std::move(o.owned_)),
      map_(std::exchange(o.map_, nullptr)),
      mapLength_(std::exchange(o.mapLength_, 0)) {}

JobData& JobData::operator=(JobData&& o) noexcept {
    if (this != &o) {
        // The old mapping is released before its address is overwritten. The self-assignment test
        // above keeps this from unmapping the data about to be taken over.
        if (map_) ::munmap(map_, mapLength_);
        owned_ = std::move(o.owned_);
        map_ = std::exchange(o.map_, nullptr);
        mapLength_ = std::exchange(o.mapLength_, 0);
    }
    return *this;
}

// Seven arguments, the program name included, mean that the last one names the job file; with
// fewer or more the job comes from Input. Errors show the path as it was written, not the cleaned
// one.
Result<JobData> Backend::payload() const {
    if (Arguments.size() == 7) {
        const std::string& written = Arguments[6];
        auto data = JobData::Load(CleanPath(written));
        if (!data)
            return std::unexpected(Errorf("reading the job file {}: {}", written, data.error()));
        return data;
    }
    auto data = Input ? Input() : Result<std::string>(std::string());
    if (!data) return std::unexpected(Errorf("reading the job from stdin: {}", data.error()));
    return JobData(std::move(*data));
}

// The count applies only to a job file; data from Input is sent once. Empty, zero, signed or
// otherwise non-numeric text gives 1, and so does a number above 1000000000, which keeps the
// result inside an int.
int Backend::copies() const {
    if (Arguments.size() != 7) return 1;
    const std::string& s = Arguments[4];
    if (s.empty()) return 1;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 1;
        v = v * 10 + (c - '0');
        if (v > 1000000000) return 1;
    }
    return v > 0 ? int(v) : 1;
}

// Scans the bus until the URI resolves. Both giving up and cancellation return nullopt, and only
// the latter sets stopped, so the caller has to test that first.
std::optional<SysFS::Device> Backend::waitForDevice(const URI& uri, std::string& note,
                                                    bool& stopped) const {
    int scans = 1;
    if (WaitPoll > Duration() && WaitPoll < WaitTimeout) {
        // With a poll of 5 s and a timeout of 20 s this gives 4 scans with 3 sleeps between them.
        // A poll that is zero or not shorter than the timeout leaves a single scan and no sleep.
        scans = int(WaitTimeout.Nanoseconds() / WaitPoll.Nanoseconds());
    }
    bool paused = false;
    for (int scan = 1; scan <= scans; scan++) {
        Resolution r = uri.Resolve(Devices.Devices());
        if (r.found) {
            // The reason may be left over from an earlier job that gave up.
            state('-', "offline-report");
            if (paused) info("the printer is back on the bus");
            note = r.note;
            return r.device;
        }
        // Reported once, not again at each poll.
        if (scan == 1) {
            state('+', "offline-report");
            info("waiting for the printer at " + uri.String());
        }
        // No sleep after the last scan, as nothing would look at the bus afterwards.
        if (scan == scans) break;
        if (Sleep) Sleep(WaitPoll);
        paused = true;
        if (cancelled()) {
            stopped = true;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Runs the steps in order and turns the first failure into an exit code: kExitFailed for a bad URI
// or unreadable data, kExitRetry for an absent printer, kExitStop when no endpoint fits, and
// exitCodeFor for hook and USB errors. Cancellation during the wait or the copies ends with
// kExitOK.
int Backend::Print() {
    auto uri = deviceURI();
    if (!uri) {
        reportError(uri.error());
        return kExitFailed;
    }
    debug("device uri " + uri->String());

    // Loaded before the wait, so an empty or unreadable job ends without a printer being present.
    auto job = payload();
    if (!job) {
        reportError(job.error());
        return kExitFailed;
    }
    // The view borrows from job, which therefore has to live until the last copy is written.
    const std::string_view data = job->View();
    if (data.empty()) {
        info("nothing to print");
        return kExitOK;
    }

    std::string note;
    bool stopped = false;
    auto device = waitForDevice(*uri, note, stopped);
    if (stopped) {
        debug("the job was cancelled");
        return kExitOK;
    }
    if (!device) {
        message("ERROR: the printer at " + uri->String() + " did not appear on the bus");
        return kExitRetry;
    }
    if (!note.empty()) info(note);

    // The Has flags tell a written 0 from a setting the URI leaves out.
    auto choice = device->Select(uri->Interface, uri->HasInterface, uri->AlternateSetting,
                                 uri->HasAlternate, uri->Endpoint);
    if (!choice) {
        reportFailure(choice.error().Text());
        return kExitStop;
    }
    const std::string chosen = choice->String();
    const std::string vidpid = device->VIDPID();

    // Without a lookup function the quirk has no hooks; each hook is tested before its call
    // because an empty std::function throws.
    Quirk quirk = Quirks ? Quirks(vidpid) : Quirk{};
    if (quirk.BeforeClaim) {
        if (Error err = quirk.BeforeClaim(*device, *choice)) {
            reportFailure(fmt::format("{} before claiming {}: {}", vidpid, chosen, err));
            return exitCodeFor(err);
        }
    }

    state('+', "connecting-to-device");
    auto opened =
        Open
            ? Open(uri->Request(*device, *choice), [this](const std::string& line) { debug(line); })
            : Result<std::unique_ptr<Transport>>(std::unexpected(Error::New("no usb transport")));
    if (!opened) {
        // The state is cleared on failure as well, or it would stay set after the job ends.
        state('-', "connecting-to-device");
        reportFailure(fmt::format("opening {} at {}: {}; device has {}",
                                  USBFS::NodePath(device->BusNumber, device->DeviceNumber), chosen,
                                  opened.error(), device->EndpointListing()));
        return exitCodeFor(opened.error());
    }
    std::unique_ptr<Transport> transport = std::move(*opened);
    // Declared after transport, so it is destroyed first and closes an object that still exists.
    // From here on each return closes the transport.
    TransportCloser closer{transport.get()};

    state('-', "connecting-to-device");
    attribute("kestova-usb-endpoint", chosen);

    if (quirk.AfterClaim) {
        if (Error err = quirk.AfterClaim(*transport)) {
            reportFailure(fmt::format("{} after claiming {}: {}", vidpid, chosen, err));
            return exitCodeFor(err);
        }
    }

    const int n = copies();
    for (int i = 1; i <= n; i++) {
        if (cancelled()) {
            debug("the job was cancelled");
            return kExitOK;
        }
        if (n > 1) info(fmt::format("printing copy {} of {}", i, n));
        // Runs again for each copy, not once per job.
        if (quirk.BeforeWrite) {
            if (Error err = quirk.BeforeWrite(*transport, data)) {
                reportFailure(fmt::format("{} before writing to {}: {}", vidpid, chosen, err));
                return exitCodeFor(err);
            }
        }
        if (Error err = transport->Write(data)) {
            // A write broken off by cancellation is a normal end, not a printer failure.
            if (Is(err, USBFS::ErrCancelled)) {
                debug("the job was cancelled");
                return kExitOK;
            }
            reportFailure(fmt::format("writing to {}: {}; device has {}", chosen, err,
                                      device->EndpointListing()));
            return exitCodeFor(err);
        }
    }
    state('-', "other-report");
    state('-', "offline-report");
    // Widened before multiplying: 3000000 bytes times 2000 copies is 6000000000, more than 32 bits
    // hold.
    info(fmt::format("sent {} bytes to {}", uint64_t(data.size()) * uint64_t(n), chosen));
    return kExitOK;
}

}  // namespace KestovaUSB
