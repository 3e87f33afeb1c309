/*
 * Turns the text printed by the spooler's tools into queue data. Each parser splits its input into
 * lines, skips those that do not have the expected form and returns what is left, so odd or empty
 * output gives fewer results rather than an error. parseIPPReport gathers the attributes of one
 * printer and has queueOf turn them into a record; the other parsers work line by line. The
 * parsers share helpers but no state.
 */
#include "agent/pkg/CUPS/Parse.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/Format.h"

namespace CUPS {
namespace {

// The views point into the given text, which must outlive them. Empty lines in the middle are
// kept, since parseIPPReport uses them as separators, but a final newline adds no extra line. A
// "\r" stays at the end of its line.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::string_view firstWord(std::string_view line) {
    size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    line.remove_prefix(b);
    return line.substr(0, line.find_first_of(" \t\r"));
}

bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

// Empty text is not a number, so a word ending in a dash does not pass as a job id.
bool allDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string trimQuotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return std::string(s);
}

struct Attribute {
    std::string name;
    std::string value;
};

// "name (type) = value", indented; the value may be empty.
std::optional<Attribute> attributeLine(std::string_view line) {
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string_view::npos) return std::nullopt;
    line.remove_prefix(b);
    std::string_view namePart, value;
    // The first " = " splits the line, so the value may contain another one.
    if (auto eq = line.find(" = "); eq != std::string_view::npos) {
        namePart = line.substr(0, eq);
        value = line.substr(eq + 3);
    } else {
        // An empty value may be printed with no blank after the "=", so that form is recognised by
        // the end of the line.
        std::string_view t = line;
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r'))
            t.remove_suffix(1);
        if (!t.ends_with(" =")) return std::nullopt;
        namePart = t.substr(0, t.size() - 2);
    }
    auto paren = namePart.find(" (");
    // Without a type in brackets the line is not an attribute, and parseIPPReport then takes it as
    // the end of a printer.
    if (paren == std::string_view::npos || paren == 0) return std::nullopt;
    return Attribute{std::string(namePart.substr(0, paren)), trimQuotes(TrimSpace(value))};
}

using AttributeSet = std::vector<Attribute>;

// The first match is enough, because parseIPPReport closes a set before a name could appear in it
// twice.
const std::string* lookup(const AttributeSet& set, std::string_view name) {
    for (const auto& a : set)
        if (a.name == name) return &a.value;
    return nullptr;
}

std::optional<IPPQueue> queueOf(const AttributeSet& set) {
    auto get = [&](std::string_view name) {
        const std::string* v = lookup(set, name);
        return v ? *v : std::string();
    };
    IPPQueue q;
    q.name = get("printer-name");
    // A set without a printer name, including the empty set left by a separator, yields no record.
    if (q.name.empty()) return std::nullopt;
    q.deviceURI = get("device-uri");
    q.message = get("printer-state-message");
    std::string reasons = get("printer-state-reasons");
    for (std::string_view rest = reasons; !rest.empty();) {
        auto cut = rest.find_first_of(", \t");
        // Quotes are stripped from each piece again, since a list like "a","b" has lost just its
        // outermost quotes so far. A comma followed by a blank leaves an empty piece, which is
        // dropped.
        std::string piece = trimQuotes(rest.substr(0, cut));
        if (!piece.empty() && piece != "none") q.reasons.push_back(piece);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    // Only an explicit "false" counts as rejecting; a missing attribute means the queue accepts
    // jobs.
    q.rejecting = get("printer-is-accepting-jobs") == "false";
    std::string jobs = get("queued-job-count");
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(jobs.data(), jobs.data() + jobs.size(), n);
    // The count is used only if the whole text was read as a number; "12x", an empty value or an
    // overflow gives 0.
    q.queuedJobs = (ec == std::errc() && ptr == jobs.data() + jobs.size()) ? n : 0;
    auto has = [&](std::string_view r) {
        return std::find(q.reasons.begin(), q.reasons.end(), r) != q.reasons.end();
    };
    std::string state = get("printer-state");
    // Reasons outrank the numeric or worded state: a printer reporting state 4 with the reason
    // "paused" is stopped. With both reasons present "offline" wins, and an unknown or missing
    // state counts as idle.
    if (has("offline-report")) {
        q.state = "offline";
    } else if (has("paused")) {
        q.state = "stopped";
    } else if (state == "4" || state == "processing") {
        q.state = "processing";
    } else if (state == "5" || state == "stopped") {
        q.state = "stopped";
    } else {
        q.state = "idle";
    }
    return q;
}

}  // namespace

std::vector<IPPQueue> parseIPPReport(std::string_view report) {
    std::vector<IPPQueue> out;
    AttributeSet current;
    // The set is cleared even when it gave no record, so leftovers cannot leak into the next
    // printer.
    auto close = [&] {
        if (auto q = queueOf(current)) out.push_back(std::move(*q));
        current.clear();
    };
    for (std::string_view line : lines(report)) {
        auto attr = attributeLine(line);
        if (!attr) {
            close();
            continue;
        }
        // A name seen again starts the next printer even without a separator.
        if (lookup(current, attr->name)) close();
        current.push_back(std::move(*attr));
    }
    // The last printer may have no separator after it.
    close();
    return out;
}

std::vector<QueueURI> parseDeviceURIs(std::string_view out) {
    std::vector<QueueURI> queues;
    for (std::string_view line : lines(out)) {
        if (!line.starts_with("device for ")) continue;
        auto cut = line.find(": ");
        if (cut == std::string_view::npos) continue;
        queues.push_back({TrimSpace(line.substr(11, cut - 11)), TrimSpace(line.substr(cut + 2))});
    }
    return queues;
}

std::map<std::string, QueueState> parseQueueStates(std::string_view out) {
    std::map<std::string, QueueState> states;
    std::string last;
    for (std::string_view line : lines(out)) {
        if (line.starts_with("printer ")) {
            std::string_view rest = line.substr(8);
            std::string name(firstWord(rest));
            std::string_view after = rest;
            if (auto at = rest.find(name); !name.empty() && at != std::string_view::npos)
                after = rest.substr(at + name.size());
            QueueState st;
            if (contains(after, "is idle")) {
                st.state = "idle";
            } else if (contains(after, "now printing") || contains(after, "is printing")) {
                st.state = "processing";
            } else if (contains(after, "disabled since")) {
                st.state = "stopped";
            } else {
                // Wording that is not recognised counts as idle.
                st.state = "idle";
            }
            states[name] = st;
            last = name;
            continue;
        }
        // Other lines belong to the printer named last. If several follow, the last non-blank one
        // becomes the reason; those before the first printer are ignored.
        std::string text = TrimSpace(line);
        if (text.empty() || last.empty()) continue;
        states[last].reason = text;
    }
    return states;
}

std::map<std::string, int64_t> parseJobCounts(std::string_view out) {
    std::map<std::string, int64_t> counts;
    for (std::string_view line : lines(out)) {
        std::string_view job = firstWord(line);
        // The last dash is used because queue names may contain dashes: "q-2-17" is a job of
        // "q-2". Queues without jobs do not appear in the map, so a missing key means zero.
        auto dash = job.rfind('-');
        if (dash == std::string_view::npos || dash == 0) continue;
        if (!allDigits(job.substr(dash + 1))) continue;
        counts[std::string(job.substr(0, dash))]++;
    }
    return counts;
}

std::vector<std::string> parseRejecting(std::string_view out) {
    std::vector<std::string> names;
    for (std::string_view line : lines(out)) {
        if (!contains(line, "not accepting requests")) continue;
        std::string_view name = firstWord(line);
        if (!name.empty()) names.emplace_back(name);
    }
    return names;
}

std::string parseDefault(std::string_view out) {
    for (std::string_view line : lines(out)) {
        auto cut = line.find(": ");
        // The first line with a colon and a blank decides. Text without one, as when no default is
        // set, gives an empty string.
        if (cut != std::string_view::npos) return TrimSpace(line.substr(cut + 2));
    }
    return "";
}

std::vector<std::string> parseAvailableURIs(std::string_view out) {
    std::vector<std::string> uris;
    for (std::string_view line : lines(out)) {
        auto words = Fields(line);
        if (words.size() < 2) continue;
        const std::string& kind = words[0];
        if (kind != "direct" && kind != "serial" && kind != "network") continue;
        // Other devices are listed under the same kinds, so the scheme decides which URIs are
        // kept.
        if (words[1].starts_with("usb://")) uris.push_back(words[1]);
    }
    return uris;
}

}  // namespace CUPS
