// The display's EDID and the DRM connector report.
#include <sys/stat.h>

#include <algorithm>

#include "agent/pkg/Hardware/Internal.h"
#include "agent/pkg/Hardware/Reader.h"
#include "base/Format.h"
#include "base/Fsync.h"

namespace Hardware {
namespace {

// Reads the display connectors from sysfs and turns them into a text report, and separately gives
// the display's EDID as hex. The report takes its rows from the connector list, which is read
// afresh on each call, completed with the force setting from debugfs and sorted before it is
// returned. A value that is missing, unreadable or blank becomes "-", and later steps test for or
// print that text instead of handling an error.
constexpr std::string_view kDRM = "sys/class/drm";
constexpr size_t kMaxModes = 8;

std::string drmAttribute(const std::string& dir, const char* file) {
    auto r = File::Read(dir + "/" + file);
    std::string v = r ? TrimSpace(*r) : std::string();
    return v.empty() ? "-" : v;
}

std::vector<std::string> drmModes(const std::string& dir) {
    std::vector<std::string> out;
    auto r = File::Read(dir + "/modes");
    if (!r) return out;
    for (std::string_view line : parse::Lines(*r)) {
        std::string m = TrimSpace(line);
        if (m.empty()) continue;
        out.push_back(std::move(m));
        // Eight modes are followed by the ellipsis, whether or not more exist.
        if (out.size() == kMaxModes) {
            out.push_back("\u2026");
            break;
        }
    }
    return out;
}

// Zero-padding makes text order agree with number order within a card: id 31 gives card0:000031,
// which sorts before card0:000107, while the bare numbers would compare the other way round.
std::string drmSortKey(const DRMConnector& c) {
    std::string card(parse::CutAt(c.Name, '-').before);
    auto id = parse::Int(c.ConnectorID);
    if (!id) return card + ":999999";  // "-": after every numbered connector
    return fmt::format("{}:{:06d}", card, *id);
}

std::string drmSummary(const std::vector<DRMConnector>& cs) {
    int connected = 0, withoutEDID = 0;
    for (const DRMConnector& c : cs) {
        // An exact match, so "disconnected" and "unknown" count only towards the total, and a
        // missing EDID matters only on a connected connector.
        if (c.Status != "connected") continue;
        connected++;
        if (c.EDIDBytes == 0) withoutEDID++;
    }
    return fmt::format("connectors={} connected={} connected_without_edid={}\n", cs.size(),
                       connected, withoutEDID);
}

// Left-aligned in a column of `width` characters, never cut.
void column(std::string& out, std::string_view v, size_t width) {
    out += v;
    size_t chars = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a two-byte
    // letter fills one place.
    for (unsigned char c : v)
        if ((c & 0xc0) != 0x80) chars++;
    // The test also keeps the unsigned subtraction from wrapping. A value wider than its column
    // still gets the space below, so it never runs into the next one.
    if (chars < width) out.append(width - chars, ' ');
    out += ' ';
}

void row(std::string& out, std::string_view name, std::string_view id, std::string_view status,
         std::string_view enabled, std::string_view edid, std::string_view force,
         std::string_view modes) {
    column(out, name, 22);
    column(out, id, 6);
    column(out, status, 13);
    column(out, enabled, 9);
    column(out, edid, 6);
    column(out, force, 12);
    out += modes;
    out += '\n';
}

}  // namespace

std::string Reader::DisplayEDID() const {
    // The first non-empty EDID in glob's order wins; unreadable and empty files are passed over,
    // and with none left the answer is "".
    for (const std::string& f : glob(std::string(kDRM) + "/*/edid")) {
        auto r = File::Read(f);
        if (r && !r->empty()) return HexEncode(*r);
    }
    return "";
}

std::string Reader::drmForce(const std::string& name) const {
    // The connector's own name may hold dashes: card0-HDMI-A-1 has to split into card0 and
    // HDMI-A-1.
    auto [card, connector, found] = parse::CutAt(name, '-');
    if (!found) return "-";
    // debugfs names its directories by device minor, so the card's number is not used: a dev file
    // of 226:1 leads to dri/1.
    std::string dev = TrimSpace(readFile(std::string(kDRM) + "/" + std::string(card) + "/dev"));
    auto [major, minor, hasColon] = parse::CutAt(dev, ':');
    if (!hasColon) return "-";
    auto r = File::Read(path(fmt::format("sys/kernel/debug/dri/{}/{}/force", minor, connector)));
    if (!r) return Is(r.error(), kPermission) ? "(locked)" : "-";
    std::string v = TrimSpace(*r);
    return v.empty() ? "-" : v;
}

std::vector<DRMConnector> Reader::DRMConnectors() const {
    std::vector<DRMConnector> out;
    for (const std::string& name : listDir(kDRM)) {
        // The directory also lists the cards themselves and render nodes; a connector's name has
        // both the prefix and a dash.
        if (!name.starts_with("card") || name.find('-') == std::string::npos) continue;
        std::string dir = path(std::string(kDRM) + "/" + name);
        DRMConnector c;
        c.Name = name;
        c.Status = drmAttribute(dir, "status");
        // Without a status the entry is dropped, whereas other missing attributes leave it in the
        // list.
        if (c.Status == "-") continue;
        c.ConnectorID = drmAttribute(dir, "connector_id");
        c.Enabled = drmAttribute(dir, "enabled");
        auto edid = File::Read(dir + "/edid");
        // A failed read and an empty file both count as 0 bytes.
        c.EDIDBytes = edid ? int64_t(edid->size()) : 0;
        c.Force = drmForce(name);
        c.Modes = drmModes(dir);
        out.push_back(std::move(c));
    }
    // Connectors of one card without a numeric id share a key; the stable sort keeps them in
    // listing order.
    std::stable_sort(out.begin(), out.end(), [](const DRMConnector& a, const DRMConnector& b) {
        return drmSortKey(a) < drmSortKey(b);
    });
    return out;
}

std::string Reader::DRMConnectorReport() const {
    std::string out =
        "# /sys/class/drm: the display connectors this terminal has and what the kernel makes of "
        "them.\n"
        "# force is the kernel's connector->force, read from "
        "sys/kernel/debug/dri/<minor>/<connector>/force:\n"
        "#   unspecified = the driver's own detect decides; off = " +
        std::string(kDRMOutputsUnit) +
        " disabled a phantom.\n"
        "# An EDID of 0 bytes on a `connected` connector is either a panel that answers no DDC or "
        "a phantom.\n"
        "\n";
    std::vector<DRMConnector> cs = DRMConnectors();
    if (cs.empty()) return out + "no DRM connector in /sys/class/drm\n";
    row(out, "connector", "id", "status", "enabled", "edid", "force", "modes");
    for (const DRMConnector& c : cs) {
        std::string modes;
        for (const std::string& m : c.Modes) {
            if (!modes.empty()) modes += ' ';
            modes += m;
        }
        row(out, c.Name, c.ConnectorID, c.Status, c.Enabled, std::to_string(c.EDIDBytes), c.Force,
            modes.empty() ? "-" : modes);
    }
    return out + "\n" + drmSummary(cs);
}

}  // namespace Hardware
