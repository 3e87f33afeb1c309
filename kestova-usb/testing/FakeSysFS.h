// A fake sysfs root in a temporary directory, laid out as the kernel does:
// sys/bus/usb/devices/<name>/ with attributes, interface directories
// <name>:<config>.<n> with ep_XX directories, and a binary "descriptors" file.
#pragma once

#include <fmt/format.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace FakeSysFS {

struct Endpoint {
    uint8_t address = 0x01;
    std::string type = "Bulk";  // as the kernel writes it
    int maxPacket = 64;
};

struct Interface {
    uint8_t number = 0;
    uint8_t alt = 0;
    uint8_t cls = 0xff;
    std::string deviceId;  // ieee1284_id, written only when set
    std::vector<Endpoint> endpoints;
};

struct Device {
    std::string name = "1-1";
    std::string vid = "0fe6";
    std::string pid = "811e";
    std::string serial, product, manufacturer;
    int bus = 1, dev = 2;
    // Written as sysfs interface directories.
    std::vector<Interface> interfaces;
    // Raw "descriptors" content; none when absent.
    std::optional<std::string> descriptors;
    // bConfigurationValue, written only when set; also names the interface
    // directories (<name>:<configuration>.<n>).
    std::optional<int> configuration;
};

// The binary descriptors of a device with these configurations (numbered 1,
// 2, ...), with a class-specific descriptor after each interface descriptor
// (to be skipped).
inline std::string Configurations(const std::vector<std::vector<Interface>>& configurations) {
    std::string out = {18, 1, 0, 2, 0, 0, 0, 64, 0,
                       0,  0, 0, 0, 0, 1, 2, 3,  char(configurations.size())};
    for (size_t n = 0; n < configurations.size(); n++) {
        std::string body;
        for (const auto& i : configurations[n]) {
            body += std::string{
                9, 4, char(i.number), char(i.alt), char(i.endpoints.size()), char(i.cls), 0, 0, 0};
            body += std::string{5, 0x24, 1, 2, 3};
            for (const auto& e : i.endpoints) {
                int type = e.type == "Bulk"        ? 2
                           : e.type == "Interrupt" ? 3
                           : e.type == "Isoc"      ? 1
                                                   : 0;
                body += std::string{7,
                                    5,
                                    char(e.address),
                                    char(type),
                                    char(e.maxPacket & 0xff),
                                    char(e.maxPacket >> 8),
                                    0};
            }
        }
        int total = 9 + int(body.size());
        out += std::string{9,          2, char(total & 0xff), char(total >> 8), 1, char(n + 1), 0,
                           char(0x80), 50};
        out += body;
    }
    return out;
}

// The binary descriptors of a device with one configuration.
inline std::string Descriptors(const std::vector<Interface>& interfaces) {
    return Configurations({interfaces});
}

class Root {
  public:
    Root() {
        char tmpl[] = "/tmp/kestova-sysfs-XXXXXX";
        path_ = ::mkdtemp(tmpl);
        std::filesystem::create_directories(devices());
    }
    ~Root() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;

    const std::string& Path() const { return path_; }
    std::string devices() const { return path_ + "/sys/bus/usb/devices"; }

    static void Write(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }

    void Add(const Device& d) {
        std::string dir = devices() + "/" + d.name;
        std::filesystem::create_directories(dir);
        Write(dir + "/idVendor", d.vid + "\n");
        Write(dir + "/idProduct", d.pid + "\n");
        if (!d.serial.empty()) Write(dir + "/serial", d.serial + "\n");
        if (!d.product.empty()) Write(dir + "/product", d.product + "\n");
        if (!d.manufacturer.empty()) Write(dir + "/manufacturer", d.manufacturer + "\n");
        Write(dir + "/busnum", fmt::format("{}\n", d.bus));
        Write(dir + "/devnum", fmt::format("{}\n", d.dev));
        if (d.descriptors) Write(dir + "/descriptors", *d.descriptors);
        if (d.configuration)
            Write(dir + "/bConfigurationValue", fmt::format("{}\n", *d.configuration));
        // The device's control endpoint sits beside the interfaces.
        std::filesystem::create_directories(dir + "/ep_00");
        Write(dir + "/ep_00/bEndpointAddress", "00\n");
        for (const auto& i : d.interfaces) {
            std::string name =
                fmt::format("{}:{}.{}", d.name, d.configuration.value_or(1), i.number);
            std::string idir = dir + "/" + name;
            std::filesystem::create_directories(idir);
            Write(idir + "/bInterfaceNumber", fmt::format("{:02x}\n", i.number));
            Write(idir + "/bAlternateSetting", fmt::format("{:2d}\n", i.alt));
            Write(idir + "/bInterfaceClass", fmt::format("{:02x}\n", i.cls));
            Write(idir + "/bInterfaceSubClass", "00\n");
            Write(idir + "/bInterfaceProtocol", "00\n");
            if (!i.deviceId.empty()) Write(idir + "/ieee1284_id", i.deviceId + "\n");
            for (const auto& e : i.endpoints) {
                std::string edir = fmt::format("{}/ep_{:02x}", idir, e.address);
                std::filesystem::create_directories(edir);
                Write(edir + "/bEndpointAddress", fmt::format("{:02x}\n", e.address));
                Write(edir + "/wMaxPacketSize", fmt::format("{:04x}\n", e.maxPacket));
                Write(edir + "/direction", (e.address & 0x80) ? "in\n" : "out\n");
                Write(edir + "/type", e.type + "\n");
            }
            // The kernel also lists each interface among the devices.
            std::error_code ec;
            std::filesystem::create_directory_symlink(idir, devices() + "/" + name, ec);
        }
    }

    // A root hub, which is never a device of ours.
    void AddRootHub(int bus) {
        std::string dir = fmt::format("{}/usb{}", devices(), bus);
        std::filesystem::create_directories(dir);
        Write(dir + "/idVendor", "1d6b\n");
        Write(dir + "/idProduct", "0002\n");
    }

  private:
    std::string path_;
};

// A typical receipt printer: interface 0 with bulk OUT 0x01 and bulk IN 0x82.
inline Device Printer(std::string name = "1-1") {
    Device d;
    d.name = std::move(name);
    d.interfaces = {Interface{0, 0, 0xff, "", {{0x01, "Bulk", 64}, {0x82, "Bulk", 64}}}};
    return d;
}

}  // namespace FakeSysFS
