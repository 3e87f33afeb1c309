// Clock synchronisation and offset, from timedatectl and chrony.
#include "agent/pkg/Hardware/Internal.h"
#include "agent/pkg/Hardware/Reader.h"
#include "base/Format.h"

namespace Hardware {
namespace {

// timesync-status offsets such as "-1.234ms", "+520us", "+2.5s".
int64_t parseOffsetMs(std::string_view text) {
    // The sign is noted before it is stripped, so the number parsed below is a magnitude that is
    // negated at the end.
    bool negative = text.starts_with("-");
    while (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    struct Unit {
        std::string_view suffix;
        double factor;
    };
    // The bare "s" has to come last, since "ms" and "us" end in it too. "+2.5s" passes over the
    // first two and gives 2.5 * 1000 = 2500; text with no known unit gives 0.
    for (Unit u : {Unit{"ms", 1}, Unit{"us", 0.001}, Unit{"s", 1000}}) {
        if (!text.ends_with(u.suffix)) continue;
        auto v = parse::Float(TrimSpace(text.substr(0, text.size() - u.suffix.size())));
        if (!v) return 0;
        int64_t ms = parse::Truncate(*v * u.factor);
        return negative ? -ms : ms;
    }
    return 0;
}

// chronyc's "System time     : 0.000012345 seconds slow of NTP time".
bool chronyOffset(std::string_view out, int64_t& ms) {
    for (std::string_view line : parse::Lines(out)) {
        std::string t = TrimSpace(line);
        if (!t.starts_with("System time")) continue;
        auto [key, rest, found] = parse::CutAt(t, ':');
        auto w = Fields(rest);
        if (w.empty()) continue;
        auto sec = parse::Float(w[0]);
        // A line without a readable number is passed over. When none fits, ms stays untouched and
        // the caller turns to the next source.
        if (!sec) continue;
        ms = parse::Truncate(*sec * 1000);
        // chronyc prints a magnitude and puts the direction in words: "0.25 seconds slow" becomes
        // 250, then -250.
        if (rest.find("slow") != std::string_view::npos) ms = -ms;
        return true;
    }
    return false;
}

}  // namespace

TimeSyncReading Reader::TimeSync(const Context& ctx) const {
    TimeSyncReading res;
    Exec::Output sync = run(ctx, {"timedatectl", "show", "-p", "NTPSynchronized", "--value"});
    res.synchronised = !sync.error && TrimSpace(sync.out) == "yes";

    Exec::Output chrony = run(ctx, {"chronyc", "tracking"});
    // An offset from chrony ends the search; timesync-status is asked only when chronyc fails or
    // prints no usable offset.
    if (!chrony.error && chronyOffset(chrony.out, res.offsetMs)) return res;

    Exec::Output status = run(ctx, {"timedatectl", "timesync-status"});
    if (!status.error) {
        for (std::string_view line : parse::Lines(status.out)) {
            std::string t = TrimSpace(line);
            auto [key, value, found] = parse::CutAt(t, ':');
            if (TrimSpace(key) != "Offset") continue;
            res.offsetMs = parseOffsetMs(TrimSpace(value));
            return res;
        }
    }
    return res;
}

}  // namespace Hardware
