/*
 * Puts each question to a user's session bus as one busctl run and reads the printed answer by its
 * exact shape. ScreenCastHealth asks for the bus, the session manager and the portal in turn, and
 * the first one missing ends it without a record. Only then are the backend and the portal's
 * version turned into the two flags. An answer of an unexpected shape counts like a failed call.
 */
#include "agent/pkg/SessionBus/SessionBus.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <sstream>

#include "agent/pkg/config/Image.h"
#include "base/Format.h"

namespace SessionBus {

namespace {

constexpr Duration kCallLimit = 5 * kSecond;
// A listing of activatable names is small; more than this is not an answer.
constexpr size_t kMaxAnswer = 1 << 20;

const std::string kBus = "org.freedesktop.DBus";
const std::string kBusPath = "/org/freedesktop/DBus";
const std::string kSessionManager = "org.gnome.SessionManager";
const std::string kPortal = "org.freedesktop.portal.Desktop";
const std::string kPortalPath = "/org/freedesktop/portal/desktop";
const std::string kScreenCast = "org.freedesktop.portal.ScreenCast";
const std::string kProperties = "org.freedesktop.DBus.Properties";
const std::string kBackend(config::kPortalBackendBusName);
const std::string kBackendProgram(config::kPortalBackendProgram);

// Compiled at first use rather than at every start; RE2 objects are safe for
// concurrent matching.
const RE2& busIdPattern() {
    static const RE2 re(R"re(^s "[0-9a-f]{32}"$)re");
    return re;
}
const RE2& uint32Pattern() {
    // Ten digits still admit values past 32 bits, such as 4294967296; portalScreenCast refuses
    // those after conversion.
    static const RE2 re(R"re(^v u ([0-9]{1,10})$)re");
    return re;
}
const RE2& nameListPattern() {
    // No name may hold a space or a quote, which is what lets backendReady split a matched listing
    // on white space.
    static const RE2 re(R"re(^as [0-9]+( "[^"\s]+")*$)re");
    return re;
}

}  // namespace

bool isExecutable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // Directories carry execute bits too, hence the test for a regular file.
    return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

Client::Client(Options o)
    : o_(std::move(o)), busctl_{.cLocale = true, .timeout = kCallLimit, .maxOutput = kMaxAnswer} {
    if (!o_.runner) o_.runner = Exec::DefaultRunner();
    // Calling an empty std::function throws, so one passed in empty is replaced here.
    if (!o_.executable) o_.executable = isExecutable;
}

Result<std::string> Client::call(const Context& ctx, const std::vector<std::string>& args) const {
    auto [bounded, cancel] = WithTimeout(ctx, kCallLimit);
    // "user@" with no host means that user's bus on this machine. Without --auto-start=no, asking
    // the portal for its version could start it.
    std::vector<std::string> argv = {"busctl",      "--user",          "-M",
                                     o_.user + "@", "--auto-start=no", "call"};
    argv.insert(argv.end(), args.begin(), args.end());
    Exec::Output out = o_.runner(bounded, Exec::Tool(busctl_, std::move(argv)));
    cancel();
    if (out.error) return std::unexpected(out.error);
    // The patterns and comparisons match the whole answer, so a trailing line feed would fail
    // them.
    return TrimSpace(out.out);
}

bool Client::busReachable(const Context& ctx) const {
    auto id = call(ctx, {kBus, kBusPath, kBus, "GetId"});
    return id && RE2::FullMatch(*id, busIdPattern());
}

std::pair<bool, bool> Client::hasOwner(const Context& ctx, const std::string& name) const {
    auto a = call(ctx, {kBus, kBusPath, kBus, "NameHasOwner", "s", name});
    if (!a) return {false, false};
    if (*a == "b true") return {true, true};
    if (*a == "b false") return {false, true};
    return {false, false};
}

bool Client::backendReady(const Context& ctx) const {
    auto [owned, known] = hasOwner(ctx, kBackend);
    if (owned && known) return true;
    // Also reached when the owner is unknown: a failed NameHasOwner does not rule out an
    // activatable backend.
    auto names = call(ctx, {kBus, kBusPath, kBus, "ListActivatableNames"});
    if (!names || !RE2::FullMatch(*names, nameListPattern())) return false;
    std::istringstream fields(*names);
    std::string f;
    fields >> f >> f;  // the type and the count
    // Comparing with the quotes on demands the whole name, not a prefix of a longer one.
    const std::string quoted = "\"" + kBackend + "\"";
    while (fields >> f)
        if (f == quoted) return o_.executable(kBackendProgram);
    return false;
}

bool Client::portalScreenCast(const Context& ctx) const {
    auto a = call(ctx, {kPortal, kPortalPath, kProperties, "Get", "ss", kScreenCast, "version"});
    std::string digits;
    if (!a || !RE2::FullMatch(*a, uint32Pattern(), &digits)) return false;
    uint64_t v = 0;
    // At most ten digits always fit in 64 bits, so the range check decides: 4294967295 passes,
    // 4294967296 does not.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return ec == std::errc() && end == digits.data() + digits.size() &&
           v <= std::numeric_limits<uint32_t>::max();
}

std::optional<DataStructures::ScreenCastHealth> Client::ScreenCastHealth(const Context& ctx) const {
    if (!busReachable(ctx)) return std::nullopt;
    if (hasOwner(ctx, kSessionManager) != std::pair{true, true}) return std::nullopt;
    if (hasOwner(ctx, kPortal) != std::pair{true, true}) return std::nullopt;
    // From here on a failed check clears its flag; the record is returned regardless.
    DataStructures::ScreenCastHealth h;
    h.BackendActive = backendReady(ctx);
    h.PortalScreenCast = portalScreenCast(ctx);
    return h;
}

}  // namespace SessionBus
