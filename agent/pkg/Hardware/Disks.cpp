// Disk usage, SMART health, eMMC wear and the root disk's identity.
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>

#include "agent/pkg/Hardware/Internal.h"
#include "agent/pkg/Hardware/Reader.h"
#include "base/Format.h"
#include "base/Fsync.h"
#include "base/Json.h"

namespace Hardware {
namespace {

// The match is at the start of the name only, so "loop" covers loop0 and loop17.
bool hasAnyPrefix(std::string_view name, std::initializer_list<std::string_view> prefixes) {
    for (auto p : prefixes)
        if (name.starts_with(p)) return true;
    return false;
}

// Tells a bare numeric id such as "0x0015" from a readable name such as "ATA". Case is folded
// first, so "0X" counts too, and "0x" without digits does not.
bool isHexId(std::string_view text) {
    std::string s = ToLower(text);
    if (!s.starts_with("0x") || s.size() == 2) return false;
    for (size_t i = 2; i < s.size(); i++) {
        char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// smartctl's JSON: a member of the wrong type makes the whole output unusable.
bool parseSMART(std::string_view out, SMARTReading& r) {
    auto v = Json::Parse(out);
    if (!v || !v->is_object()) return false;
    // Findings gather in a local and reach r only at the end, so a failed parse leaves the
    // caller's value as it was.
    SMARTReading res;
    // A null member counts as absent throughout. Without smart_status the health stays empty, but
    // a smart_status that lacks "passed" reads as FAILED.
    if (auto it = v->find("smart_status"); it != v->end() && !it->is_null()) {
        if (!it->is_object()) return false;
        bool passed = false;
        if (auto p = it->find("passed"); p != it->end() && !p->is_null()) {
            if (!p->is_boolean()) return false;
            passed = p->get<bool>();
        }
        res.health = passed ? "PASSED" : "FAILED";
    }
    // Unsigned values above INT64_MAX do not fit the int64_t they are read into.
    // 9223372036854775808 is therefore refused like a wrong type.
    auto isInt = [](const Json::Value& j) {
        return j.is_number_integer() &&
               !(j.is_number_unsigned() && j.get<uint64_t>() > uint64_t(INT64_MAX));
    };
    if (auto a = v->find("ata_smart_attributes"); a != v->end() && !a->is_null()) {
        if (!a->is_object()) return false;
        auto t = a->find("table");
        if (t != a->end() && !t->is_null()) {
            if (!t->is_array()) return false;
            // The first matching attribute wins, but the loop runs on so that a malformed entry
            // further down still rejects the output.
            bool found = false;
            for (const auto& attr : *t) {
                if (attr.is_null()) continue;
                if (!attr.is_object()) return false;
                // The defaults are set anew for each entry. A match without a raw value thus
                // reports 0 and still ends the search.
                int64_t id = 0, raw = 0;
                std::string name;
                if (auto i = attr.find("id"); i != attr.end() && !i->is_null()) {
                    if (!isInt(*i)) return false;
                    id = i->get<int64_t>();
                }
                if (auto n = attr.find("name"); n != attr.end() && !n->is_null()) {
                    if (!n->is_string()) return false;
                    name = n->get<std::string>();
                }
                if (auto rw = attr.find("raw"); rw != attr.end() && !rw->is_null()) {
                    if (!rw->is_object()) return false;
                    if (auto rv = rw->find("value"); rv != rw->end() && !rv->is_null()) {
                        if (!isInt(*rv)) return false;
                        raw = rv->get<int64_t>();
                    }
                }
                // Either the id or the name is enough. If id 7 named "x_reallocated_sector_x" with
                // raw 4 stands before id 5 with raw 8, the answer is 4.
                if (!found &&
                    (id == 5 || ToLower(name).find("reallocated_sector") != std::string::npos)) {
                    res.reallocatedSectors = raw;
                    found = true;
                }
            }
        }
    }
    r = res;
    return true;
}

}  // namespace

ByteUsage Reader::DiskUsage() const {
    struct statvfs st {};
    // A path that cannot be queried gives a total and a used size of 0.
    if (::statvfs(root_.c_str(), &st) != 0) return {};
    // Block counts are in units of f_frsize. The factor is widened before the multiplication so
    // that the product is computed in 64 bits.
    uint64_t total = uint64_t(st.f_frsize) * st.f_blocks;
    uint64_t avail = uint64_t(st.f_frsize) * st.f_bavail;
    // f_bavail leaves out the blocks reserved for root, so the reserve counts as used: of 100
    // blocks with 25 available, 75 are used. The comparison keeps the unsigned difference from
    // wrapping.
    return {total, avail < total ? total - avail : 0};
}

// The answer is the first entry that no prefix rules out, whatever is mounted from it. Mapper
// devices are passed over here, while rootDisk() lets them answer.
std::string Reader::rootDiskNode() const {
    for (const std::string& name : listDir("sys/block")) {
        if (hasAnyPrefix(name, {"loop", "ram", "sr", "dm-"})) continue;
        return "/dev/" + name;
    }
    return "";
}

SMARTReading Reader::SMART(const Context& ctx) const {
    std::string node = rootDiskNode();
    if (node.empty()) return {};
    Exec::Output r = run(ctx, {"smartctl", "-j", "-H", "-A", node});
    // smartctl's exit status is a bit mask of findings; its JSON still holds.
    if (r.error && r.out.empty()) return {};
    SMARTReading res;
    if (!parseSMART(r.out, res)) return {};
    return res;
}

// The highest estimate over all files and all words in them wins: "0x01 0x02" gives 20.
int64_t Reader::DiskWearPercent() const {
    int64_t best = 0;
    for (const std::string& f : glob("sys/class/mmc_host/*/*/life_time")) {
        auto text = File::Read(f);
        if (!text) continue;
        for (const std::string& w : Fields(*text)) {
            std::string s = ToLower(w);
            // parse::Hex takes digits alone, so the prefix has to go first.
            if (s.starts_with("0x")) s.erase(0, 2);
            auto v = parse::Hex(s);
            // A word that does not parse is skipped without spoiling its neighbours, and 0 adds
            // nothing.
            if (!v || *v == 0) continue;
            // Estimates count in steps of 10 %; 0x0B means past the end of life.
            if (*v > 10) return 100;
            // The value is 1 to 10 at this point, so the product stays within 100.
            best = std::max(best, int64_t(*v) * 10);
        }
    }
    return best;
}

// A device answers as soon as it has a model or a serial. One with neither, often a mapper device,
// hands over to the next name.
std::pair<std::string, std::string> Reader::rootDisk() const {
    for (const std::string& name : listDir("sys/block")) {
        if (hasAnyPrefix(name, {"loop", "ram", "sr"})) continue;
        std::string dir = "sys/block/" + name;
        std::string model = TrimSpace(readFile(dir + "/device/model"));
        std::string serial = TrimSpace(readFile(dir + "/device/serial"));
        // The fallback may start lsblk, so each disk without a model file can cost one process
        // run.
        if (model.empty()) model = diskModelFallback(name);
        if (!model.empty() || !serial.empty()) return {model, serial};
    }
    return {};
}

// The sources are tried from the most to the least telling: the lsblk model, the vendor text, then
// the driver's name. A vendor that is only a hex id is treated like a missing one.
std::string Reader::diskModelFallback(const std::string& name) const {
    if (std::string m = lsblkModel(name); !m.empty()) return m;
    std::string vendor = TrimSpace(readFile("sys/block/" + name + "/device/vendor"));
    if (vendor.empty() || isHexId(vendor)) return blockDriver(name);
    return vendor;
}

std::string Reader::lsblkModel(const std::string& name) const {
    // No caller's context reaches this point, so kLsblkTimeout is the limit on the run. Output of
    // a failed run is dropped, unlike that of smartctl.
    Exec::Output r =
        run(Context::Background(), {"lsblk", "-ndo", "MODEL", "/dev/" + name}, kLsblkTimeout);
    return r.error ? std::string() : TrimSpace(r.out);
}

std::string Reader::blockDriver(const std::string& name) const {
    std::string link = path("sys/block/" + name + "/device/driver");
    char buf[PATH_MAX];
    // readlink adds no terminating NUL, so the view below takes its length from n.
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0) return "";
    std::string_view target(buf, size_t(n));
    while (target.size() > 1 && target.back() == '/') target.remove_suffix(1);
    // The last path component is the driver: "../../../bus/mmc/drivers/mmcblk" gives "mmcblk". A
    // target without a slash is taken whole.
    size_t slash = target.rfind('/');
    return std::string(slash == std::string_view::npos ? target : target.substr(slash + 1));
}

}  // namespace Hardware
