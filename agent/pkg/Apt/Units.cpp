// The transient units and the readers of the files they leave.
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "agent/pkg/Apt/Apt.h"
#include "base/Format.h"
#include "base/Fsync.h"

namespace Apt {
namespace {

constexpr size_t kLogTail = 8192;
constexpr size_t kStatusTail = 32768;

class SystemdAdapter final : public TransientRunner {
  public:
    explicit SystemdAdapter(Systemd::Runner& r) : r_(r) {}
    Result<bool> IsRunning(const Context& ctx, const std::string& unit) override {
        return r_.IsRunning(ctx, unit);
    }
    Error RunTransient(const Context& ctx, const std::string& unit,
                       const std::vector<std::string>& argv) override {
        return r_.RunTransient(ctx, unit, argv);
    }

  private:
    Systemd::Runner& r_;
};

// The trimmed content of a small file; "" when it cannot be read.
std::string readTrimmed(const std::string& path) {
    auto r = File::Read(path);
    return r ? TrimSpace(*r) : "";
}

Time modTime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Time{};
    return Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

std::shared_ptr<TransientRunner> TransientUnits(Systemd::Runner& systemd) {
    return std::make_shared<SystemdAdapter>(systemd);
}

std::unique_ptr<Client> New(std::shared_ptr<TransientRunner> systemd) {
    auto c = std::make_unique<Client>();
    c->systemd = std::move(systemd);
    if (const char* p = std::getenv("APT_SOURCES_PATH"); p && *p) c->sourcesPath = p;
    return c;
}

Error Client::StartIndexRefresh(const Context& ctx) {
    return systemd->RunTransient(ctx, std::string(kRefreshUnit),
                                 {"/bin/sh", "-c", refreshAndDownloadScript(refreshStampPath)});
}

Error Client::StartTransaction(const Context& ctx, Transaction tx) {
    if (tx.Packages.empty()) return kNoPackagesSelected;
    for (const auto& spec : tx.Packages)
        if (!ValidPackageSpec(spec)) return Errorf("{}: {}", kUnsafePackageName, Quote(spec));
    if (auto err = File::Remove(tx.ResultPath)) return err;
    if (!EndsWith(tx.Unit, ".service")) tx.Unit += ".service";
    return systemd->RunTransient(ctx, tx.Unit, {"/bin/sh", "-c", transactionScript(tx)});
}

Error Client::StartPreEnrollUpgrade(const Context& ctx) {
    return systemd->RunTransient(ctx, std::string(kPreEnrollUnit),
                                 {"/bin/sh", "-c", preEnrollUpgradeCommand(progressPath)});
}

bool Client::running(const Context& ctx, std::string_view unit) {
    auto r = systemd->IsRunning(ctx, std::string(unit));
    return r && *r;
}

bool Client::IndexRefreshRunning(const Context& ctx) { return running(ctx, kRefreshUnit); }

bool Client::PreEnrollUpgradeRunning(const Context& ctx) { return running(ctx, kPreEnrollUnit); }

bool Client::BootUpdateRunning(const Context& ctx) {
    auto r = systemd->IsRunning(ctx, std::string(kBootUpdateUnit));
    if (r) return *r;
    return readTrimmed(bootUpdateRunDir + "/phase") == "install";
}

TransactionResult Client::Result(const Transaction& tx) const {
    TransactionResult r;
    auto content = File::Read(tx.ResultPath);
    if (!content) {
        if (!Is(content.error(), kNotExist)) r.error = content.error();
        return r;
    }
    r.done = true;
    std::string text = TrimSpace(*content);
    int64_t code = 0;
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
        r.exitCode = -1;
        return r;
    }
    r.exitCode = code;
    r.logTail = readTail(tx.LogPath, kLogTail);
    r.applied = ParseApplied(r.logTail);
    return r;
}

Duration Client::TransactionAge(Time startedAt) const {
    if (startedAt.IsZero()) return Duration{};
    return now().Sub(startedAt);
}

Progress Client::UpgradeProgress() const {
    Progress p;
    parseUpgradeStatus(readTail(progressPath, kStatusTail), p);
    std::string phase = readTrimmed(progressPath + ".phase");
    if (phase == "index" || phase == "upgrade" || phase == "done" || phase == "failed")
        p.Phase = phase;
    std::string reason = readTrimmed(progressPath + ".reason");
    if (reason == "index" || reason == "upgrade") p.Reason = reason;
    return p;
}

void Client::ClearUpgradeProgress() const {
    for (const char* suffix : {"", ".phase", ".reason"}) (void)File::Remove(progressPath + suffix);
}

Time Client::IndexRefreshedAt() const {
    Time a = modTime(refreshStampPath);
    Time b = modTime(systemRefreshStampPath);
    return a.After(b) ? a : b;
}

BootProgress Client::BootUpdateProgress(const Context& ctx) {
    BootProgress p;
    std::string phase = readTrimmed(bootUpdateRunDir + "/phase");
    if (phase != "install" && phase != "done" && phase != "failed") return p;
    p.Phase = phase;
    if (phase != "install") return p;
    p.Running = BootUpdateRunning(ctx);
    std::string count = readTrimmed(bootUpdateRunDir + "/count");
    int n = 0;
    auto [ptr, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
    p.Count =
        !count.empty() && ec == std::errc() && ptr == count.data() + count.size() && n >= 0 ? n : 0;
    p.StartedAt = parseUnixSeconds(readTrimmed(bootUpdateRunDir + "/started"));
    Progress status;
    parseUpgradeStatus(readTail(bootUpdateRunDir + "/status", kStatusTail), status);
    p.Percent = status.Percent;
    p.Detail = status.Detail;
    return p;
}

std::pair<BootResult, Error> Client::PendingBootUpdateResult() const {
    auto content = File::Read(bootUpdateDataDir + "/result");
    if (!content) {
        if (Is(content.error(), kNotExist)) return {BootResult{}, Error{}};
        return {BootResult{}, content.error()};
    }
    BootResult r = ParseBootUpdateResult(*content);
    r.LogTail = readTail(bootUpdateDataDir + "/log", kLogTail);
    r.Applied = ParseApplied(r.LogTail);
    return {std::move(r), Error{}};
}

Error Client::MarkBootUpdateReported() const {
    std::string from = bootUpdateDataDir + "/result";
    std::string to = from + ".reported";
    if (::rename(from.c_str(), to.c_str()) != 0)
        return Errorf("rename {} {}: {}", from, to, Error::FromErrno(errno));
    return {};
}

bool Client::RemoveStalePolicyRc(const Context& ctx) {
    auto content = File::Read(policyRcPath);
    if (!content || content->find(kPolicyRcMarker) == std::string::npos) return false;
    if (BootUpdateRunning(ctx)) return false;
    return ::unlink(policyRcPath.c_str()) == 0;
}

}  // namespace Apt
