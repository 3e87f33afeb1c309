// A throwaway root directory for readers that take one: lays out sysfs,
// procfs, /etc and debugfs files in a few lines per case, removed at the end.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace TestSupport {

// Makes a unique directory on construction, fills it through chainable calls that each return the
// object, and deletes the tree in the destructor. Callers give paths relative to the root; Abs
// maps them below it, and a reader under test is handed Path() as its root. File, Dir and Link do
// the writing and throw std::runtime_error when a path cannot be made, while the device helpers
// only compose them into sysfs layouts. The object must outlive every reader of its tree.
class FakeRoot {
  public:
    FakeRoot() {
        const char* tmp = std::getenv("TMPDIR");
        // An unset and an empty TMPDIR both fall back to /tmp. mkdtemp overwrites the six X
        // characters in place, so the template must be a writable string, and root_ is copied from
        // it only afterwards.
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestova-root-XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl);
        root_ = tmpl;
    }
    ~FakeRoot() {
        std::error_code ec;
        // Undo modes that would stop the removal.
        for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            // The mode is widened before the iterator steps on, since stepping is what opens the
            // directory: one left at 0000 could not be listed otherwise. is_directory follows
            // links, so the symlink test keeps a link from changing the mode of a directory
            // outside the root.
            if (it->is_directory(ec) && !it->is_symlink(ec))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ec);
        }
        std::filesystem::remove_all(root_, ec);
    }
    // One object owns the directory; a copy's destructor would delete the tree under the other.
    // This also rules out moves.
    FakeRoot(const FakeRoot&) = delete;
    FakeRoot& operator=(const FakeRoot&) = delete;

    const std::string& Path() const { return root_; }
    // Leading slashes are dropped, so "/etc/hosts" and "etc/hosts" both give root_ + "/etc/hosts".
    // An empty rel gives the root with a trailing slash.
    std::string Abs(std::string_view rel) const {
        while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
        return root_ + "/" + std::string(rel);
    }

    // A file with its parents.
    FakeRoot& File(std::string_view rel, std::string_view content, mode_t mode = 0644) {
        std::string p = Abs(rel);
        mkparents(p);
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f.write(content.data(), std::streamsize(content.size()));
        if (!f) throw std::runtime_error("write " + p);
        // The mode is set after writing, so a read-only or 0000 file can still be filled, and
        // chmod applies it regardless of the umask that governed creation.
        f.close();
        ::chmod(p.c_str(), mode);
        return *this;
    }
    // Creates missing parents too; a directory that already exists is not an error.
    FakeRoot& Dir(std::string_view rel) {
        std::error_code ec;
        std::filesystem::create_directories(Abs(rel), ec);
        if (ec) throw std::runtime_error("mkdir " + Abs(rel) + ": " + ec.message());
        return *this;
    }
    // A symbolic link at rel pointing at target (taken as written).
    FakeRoot& Link(std::string_view rel, std::string_view target) {
        std::string p = Abs(rel);
        mkparents(p);
        std::error_code ec;
        // create_symlink fails on an existing name, so an earlier file or link at this path is
        // cleared first. A directory with entries stays, and the call then throws.
        std::filesystem::remove(p, ec);
        std::filesystem::create_symlink(std::string(target), p, ec);
        if (ec) throw std::runtime_error("symlink " + p + ": " + ec.message());
        return *this;
    }
    // Takes a file or a whole tree; a missing path is no error, and a link is removed without
    // touching its target.
    FakeRoot& Remove(std::string_view rel) {
        std::error_code ec;
        std::filesystem::remove_all(Abs(rel), ec);
        return *this;
    }

    // sys/class/net/<name> with its address; onDevice adds the "device" link
    // that physical interfaces have.
    FakeRoot& NetInterface(std::string_view name, std::string_view address, bool onDevice = true) {
        std::string dir = "sys/class/net/" + std::string(name);
        File(dir + "/address", std::string(address) + "\n");
        // The link resolves from its own directory: for eth0, three steps up from
        // sys/class/net/eth0 is sys, giving sys/devices/pci0000:00/eth0. That directory is made
        // first so the link does not dangle.
        if (onDevice)
            Dir("sys/devices/pci0000:00/" + std::string(name))
                .Link(dir + "/device", "../../../devices/pci0000:00/" + std::string(name));
        return *this;
    }

    // sys/block/<name> with device/model and device/serial when given.
    FakeRoot& BlockDevice(std::string_view name, std::string_view model = "",
                          std::string_view serial = "") {
        std::string dir = "sys/block/" + std::string(name);
        // Made explicitly so that a device with neither model nor serial still shows up in a
        // listing of sys/block.
        Dir(dir);
        if (!model.empty()) File(dir + "/device/model", std::string(model) + "\n");
        if (!serial.empty()) File(dir + "/device/serial", std::string(serial) + "\n");
        return *this;
    }

    struct USBEndpointSpec {
        std::string address{};  // "02", "81"
        std::string direction{};
        std::string type{};
        std::string maxPacketSize = "0040";
    };
    struct USBInterfaceSpec {
        std::string cls{};  // "07", "ff"
        std::vector<USBEndpointSpec> endpoints{};
        std::string number = "00";
        std::string alternate = "00";
        std::string subClass = "01";
        std::string protocol = "02";
    };
    struct USBDeviceSpec {
        std::string vendor{}, product{};
        // model is written to the sysfs file "product"; the product field above goes to
        // "idProduct".
        std::string serial{}, model{}, manufacturer{};
        std::vector<USBInterfaceSpec> interfaces{};
    };
    // sys/bus/usb/devices/<name> and its interfaces <name>:1.<n>.
    FakeRoot& USBDevice(std::string_view name, const USBDeviceSpec& d) {
        std::string dir = "sys/bus/usb/devices/" + std::string(name);
        Dir(dir);
        // An empty field leaves its file out altogether, which lets a case describe a device
        // lacking that attribute.
        auto put = [&](const std::string& file, const std::string& v) {
            if (!v.empty()) File(file, v + "\n");
        };
        put(dir + "/idVendor", d.vendor);
        put(dir + "/idProduct", d.product);
        put(dir + "/serial", d.serial);
        put(dir + "/product", d.model);
        put(dir + "/manufacturer", d.manufacturer);
        for (size_t i = 0; i < d.interfaces.size(); i++) {
            const USBInterfaceSpec& in = d.interfaces[i];
            // The directory suffix comes from the position in the vector, not from in.number: two
            // interfaces with defaults under 1-2 become 1-2:1.0 and 1-2:1.1, and both hold "00"
            // unless the case sets number.
            std::string idir = dir + ":1." + std::to_string(i);
            put(idir + "/bInterfaceNumber", in.number);
            put(idir + "/bAlternateSetting", in.alternate);
            put(idir + "/bInterfaceClass", in.cls);
            put(idir + "/bInterfaceSubClass", in.subClass);
            put(idir + "/bInterfaceProtocol", in.protocol);
            // Keeps the interface directory present even when every field is empty.
            Dir(idir);
            for (const USBEndpointSpec& e : in.endpoints) {
                std::string edir = idir + "/ep_" + e.address;
                put(edir + "/bEndpointAddress", e.address);
                put(edir + "/direction", e.direction);
                put(edir + "/type", e.type);
                put(edir + "/wMaxPacketSize", e.maxPacketSize);
            }
        }
        return *this;
    }

    struct DRMConnectorSpec {
        std::string status = "connected";
        std::string id{};  // connector_id; empty leaves the file out
        std::string enabled = "enabled";
        std::string edid{};  // bytes
        std::vector<std::string> modes{};
    };
    // sys/class/drm/<name> (such as card0-HDMI-A-1) with its files.
    FakeRoot& DRMConnector(std::string_view name, const DRMConnectorSpec& c) {
        std::string dir = "sys/class/drm/" + std::string(name);
        Dir(dir);
        File(dir + "/status", c.status + "\n");
        if (!c.id.empty()) File(dir + "/connector_id", c.id + "\n");
        if (!c.enabled.empty()) File(dir + "/enabled", c.enabled + "\n");
        // Raw bytes, so no newline is added; an empty edid still creates the file, with no
        // content.
        File(dir + "/edid", c.edid);
        std::string modes;
        // One mode per line, in the given order; no modes leaves an empty file.
        for (const auto& m : c.modes) modes += m + "\n";
        File(dir + "/modes", modes);
        return *this;
    }

  private:
    // Creates every directory above p but not p itself; those already there are left as they are.
    static void mkparents(const std::string& p) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(p).parent_path(), ec);
        if (ec) throw std::runtime_error("mkdir " + p + ": " + ec.message());
    }

    std::string root_;
};

}  // namespace TestSupport
