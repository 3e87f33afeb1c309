// The agent's only road to apt and dpkg. Work that must outlive the agent (an
// index refresh with downloads, a package transaction, the pre-enrolment
// upgrade) runs in transient one-shot units that leave result, log and
// progress files behind; the client starts them, reads those files back, and
// runs the short foreground queries itself. It keeps no mutable state, so
// every task may use one instance at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/DataStructures/Update.h"
#include "agent/pkg/Systemd/Client.h"
#include "agent/pkg/config/Paths.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/Exec.h"
#include "base/Mutex.h"
#include "base/Time.h"

namespace Apt {

inline const Error kNoPackagesSelected = Error::New("no packages selected");
inline const Error kUnsafePackageName = Error::New("unsafe package name");
// dpkg answered that the package is not installed.
inline const Error kNotInstalled = Error::New("package not installed");
inline const Error kLockStillHeld = Error::New("apt lock still held");
inline const Error kSourcesFileMissing = Error::New("the Kestova apt sources file does not exist");
inline const Error kUnsafeSource = Error::New("apt: unsafe package source");

inline constexpr std::string_view kRefreshUnit = "kestova-apt-update.service";
inline constexpr std::string_view kPreEnrollUnit = "kestova-pre-enroll-upgrade.service";
inline constexpr std::string_view kBootUpdateUnit = "kestova-boot-update.service";
// The boot installer's policy-rc.d carries this line while it is its own.
inline constexpr std::string_view kPolicyRcMarker = "# kestova-boot-update: temporary";

// The package locks of apt and dpkg, in probing order; the first two are dpkg's.
inline const std::vector<std::string> LockFiles = {
    "/var/lib/dpkg/lock-frontend",
    "/var/lib/dpkg/lock",
    "/var/lib/apt/lists/lock",
    "/var/cache/apt/archives/lock",
};
// Units that run apt on their own; the boot installer is asked after them.
inline const std::vector<std::string> busyUnits = {
    "apt-daily.service",
    "apt-daily-upgrade.service",
    "kestova-apt-update.service",
};

// A package transaction request.
struct Transaction {
    std::string Unit;                   // ".service" is appended when missing
    std::vector<std::string> Packages;  // "name" or "name=version", in install order
    bool AllowDowngrades = false;
    std::string ResultPath;
    std::string LogPath;
};

struct TransactionResult {
    bool done = false;
    int64_t exitCode = 0;
    std::vector<std::string> applied;
    std::string logTail;
    Error error;
};

// Progress of the pre-enrolment upgrade.
struct Progress {
    std::string Phase;  // "", "index", "upgrade", "done" or "failed"
    int Percent = 0;
    int Done = 0;
    int Total = 0;
    std::string Detail;
    std::string Reason;  // "", "index" or "upgrade"
    bool operator==(const Progress&) const = default;
};

// Progress of the boot-time installer.
struct BootProgress {
    bool Running = false;
    std::string Phase;  // "", "install", "done" or "failed"
    int Percent = 0;
    int Count = 0;
    std::string Detail;
    Time StartedAt;
    bool operator==(const BootProgress&) const = default;
};

// An unreported result of the boot-time installer.
struct BootResult {
    bool Found = false;
    int64_t ExitCode = 0;  // -1 when the file has no usable "exit" line
    Time StartedAt;
    Time FinishedAt;
    int Count = 0;
    std::string Error;
    std::vector<std::string> Applied;
    std::string LogTail;
};

struct HeldResult {
    std::vector<std::string> names;
    bool ok = false;
};

struct Waited {
    Duration waited;
    Error error;
};

struct LockHolder {
    std::string holder;  // "<path> by pid <pid>"
    bool held = false;
    Error error;
};

// A unit that runs apt, or one whose state could not be read (error set):
// neither leaves the lock free.
struct Busy {
    bool busy = false;
    std::string unit;
    Error error;
};

struct Sources {
    std::string uri;
    std::string suite;
};

struct SetResult {
    bool changed = false;
    Error error;
};

class Client {
  public:
    struct Options {
        // The foreground queries: the agent's environment with LC_ALL=C and
        // LANG=C, standard output only, killed at their limit or when the
        // caller's context ends.
        Exec::Runner runner = Exec::DefaultRunner();
        // Starts and probes the transient units.
        std::shared_ptr<Systemd::Client> systemd;
        std::string sourcesPath = std::string(config::kAptSourcesPath);
        std::string rebootPath = "/var/run/reboot-required";
        std::string progressPath = "/run/kestova-pre-enroll-upgrade.status";
        std::string archivesDir = "/var/cache/apt/archives";
        std::string refreshStampPath = "/var/lib/apt/periodic/kestova-update-success-stamp";
        // The system's own periodic stamp.
        std::string systemRefreshStampPath = "/var/lib/apt/periodic/update-success-stamp";
        std::string bootUpdateRunDir = "/run/kestova-boot-update";
        std::string bootUpdateDataDir = "/var/lib/kestova-boot-update";
        std::string policyRcPath = "/usr/sbin/policy-rc.d";
        std::vector<std::string> dpkgLockPaths = {LockFiles[0], LockFiles[1]};
        Clock now = Time::Now;
        SleepFn sleep = ::Sleep;
        // How long a probed unit state is reused, so a page that polls every
        // second starts no systemctl per unit and poll; 0 asks every time.
        Duration unitStateFor{};
    };
    // Built once at start-up and never changed afterwards.
    explicit Client(Options o) : o_(std::move(o)), probes_(std::make_shared<Probes>()) {}
    const Options& options() const { return o_; }

    // Unit starters; each answers the error of RunTransient unchanged.
    Error StartIndexRefresh(const Context& ctx);
    Error StartTransaction(const Context& ctx, Transaction tx);
    Error StartPreEnrollUpgrade(const Context& ctx);

    // Running, or queued: systemd-run --no-block returns once the start job
    // is queued, and the unit reads "inactive" until that job runs. An
    // error is a state that could not be read.
    ::Result<bool> RunningOrQueued(const Context& ctx, const std::string& unit);
    // The refresh unit running or queued, its state reused for unitStateFor;
    // an error is a state that could not be read.
    ::Result<bool> IndexRefreshRunning(const Context& ctx);
    // Asked afresh every time: the pre-enrolment gate polls it right after
    // the start; an error is a state that could not be read.
    ::Result<bool> PreEnrollUpgradeRunning(const Context& ctx);
    // When the service manager cannot be asked, the installer's phase file
    // decides.
    bool BootUpdateRunning(const Context& ctx);

    // Readers of the units' files.
    TransactionResult Result(const Transaction& tx) const;
    // For a unit that ended without a usable result file (a full state
    // directory): its exit status as the service manager logged it in the
    // last `within`, with the log's tail; not done when the journal has none.
    TransactionResult ResultFromJournal(const Context& ctx, const Transaction& tx,
                                        Duration within) const;
    Duration TransactionAge(Time startedAt) const;
    Progress UpgradeProgress() const;
    void ClearUpgradeProgress() const;
    Time IndexRefreshedAt() const;
    BootProgress BootUpdateProgress(const Context& ctx);
    ::Result<BootResult> PendingBootUpdateResult() const;
    Error MarkBootUpdateReported() const;
    bool RemoveStalePolicyRc(const Context& ctx);

    // Foreground queries.
    ::Result<std::vector<DataStructures::PendingPackage>> Pending(const Context& ctx) const;
    // The installed version; kNotInstalled when dpkg answered that the
    // package is not installed, another error when dpkg-query gave no answer.
    ::Result<std::string> InstalledVersion(const Context& ctx, const std::string& package) const;
    std::string InstalledPackages(const Context& ctx) const;
    // What the program prints of its version, "" when it ended well printing
    // none; an error when its run failed, Is(…, kNotExist) when there is no
    // such program.
    ::Result<std::string> BinaryVersion(const Context& ctx, const std::string& program,
                                        const std::vector<std::string>& args) const;
    HeldResult HeldPackages(const Context& ctx) const;
    Error ReleaseHold(const Context& ctx, const std::string& name) const;
    bool NeedsRestartKernel(const Context& ctx) const;
    Error RefreshIndex(const Context& ctx) const;
    bool RebootRequired() const;
    std::vector<std::string> RebootRequiredPackages() const;

    // Locks.
    Waited WaitForLocks(const Context& ctx, const std::vector<std::string>& paths, Duration limit,
                        Duration interval) const;
    LockHolder DpkgLockHolder() const;
    Busy LockBusy(const Context& ctx);

    // The package sources file.
    Apt::Sources Sources() const;
    std::string SourceURI() const { return Sources().uri; }
    std::string Suite() const { return Sources().suite; }
    SetResult SetSources(const std::string& uri, const std::string& suite) const;

    // Whether the candidate's archive is in archivesDir.
    bool downloaded(const std::string& name, const std::string& version,
                    const std::string& arch) const;

  private:
    // The service manager's answer for a unit, reused for unitStateFor.
    ::Result<bool> probe(const Context& ctx, std::string_view unit);
    // The queue asked when `running` read the unit as not running.
    ::Result<bool> orQueued(const Context& ctx, const std::string& unit, ::Result<bool> running);
    // cap: the bytes of output kept; a short answer's unless a listing is read.
    Exec::Output run(const Context& ctx, Duration limit, std::vector<std::string> argv,
                     size_t cap = 64 << 10) const;

    Options o_;
    struct Probes {
        Mutex mu;
        std::map<std::string, std::pair<Time, ::Result<bool>>> states GUARDED_BY(mu);
    };
    std::shared_ptr<Probes> probes_;
};

// Checks and parsers, pure.

// "name" or "name=version" in Debian's package grammar; never a leading sign.
bool ValidPackageSpec(std::string_view spec);
bool validPackageName(std::string_view name);
bool IsSecurityOrigin(std::string_view origin);
// "name=version" (or "name") of every "Setting up " line, in order.
std::vector<std::string> ParseApplied(std::string_view text);
// The key=value result file of the boot installer (without Applied, LogTail).
BootResult ParseBootUpdateResult(std::string_view text);

struct InstLine {
    DataStructures::PendingPackage pkg;
    std::string arch;
};
// One "Inst " line of apt-get's simulation; false when it does not parse.
bool parseInstLine(std::string_view line, InstLine& out);
// The dlstatus/pmstatus lines of APT::Status-Fd into Percent, Detail, Done and
// Total (the other fields are left as they are).
void parseUpgradeStatus(std::string_view text, Progress& p);
// "Retrieving file N of M ..." → N, M.
bool parseRetrievingCount(std::string_view message, int& done, int& total);
// The last n bytes of a file from its first whole line; the whole file when
// it is no larger; "" on any error.
std::string readTail(const std::string& path, size_t n);
// At most the first n bytes of a file; Is(err, kNotExist) for a missing one.
::Result<std::string> readHead(const std::string& path, size_t n);
// The last n bytes of s, from a whole UTF-8 sequence on; s when no longer.
std::string textTail(std::string_view s, size_t n);
// The exit status that the service manager's lines give a unit's last run
// ("<unit>: Main process exited, code=exited, status=N/..." or "<unit>:
// Deactivated successfully."); false when they give none.
bool parseUnitExit(const std::vector<std::string>& lines, std::string_view unit, int64_t& code);
// A Unix time in seconds as these files write it; the zero time for 0,
// negatives and anything unreadable.
Time parseUnixSeconds(std::string_view text);

// Shell text.

// Single-quoted for sh, every ' written as '\''.
std::string shellQuote(std::string_view s);
std::string shellWords(const std::vector<std::string>& words);
std::string refreshAndDownloadScript(const std::string& stampPath);
std::string transactionScript(const Transaction& tx);
std::string preEnrollUpgradeCommand(const std::string& statusPath);

// The deb822 field rewrite: every line whose trimmed text begins with key + ":".
struct FieldRewrite {
    bool found = false;
    bool changed = false;
};
FieldRewrite rewriteField(std::vector<std::string>& lines, std::string_view key,
                          const std::string& value);
// Server-given values for the sources file: an http, https or file URI
// without credentials, and suites of [A-Za-z0-9._/-] separated by single
// blanks. Empty values pass (they leave their field alone).
Error checkSourceURI(const std::string& uri);
Error checkSuite(const std::string& suite);

// Lock probes: the pid of the process holding a record lock that conflicts
// with a write lock over the whole file, 0 when none (or no file).
struct Probe {
    int pid = 0;
    Error error;
};
Probe lockHolder(const std::string& path);
struct HeldLock {
    std::string path;
    int pid = 0;  // 0: none held
    Error error;
};
HeldLock firstHeldLock(const std::vector<std::string>& paths);

}  // namespace Apt
