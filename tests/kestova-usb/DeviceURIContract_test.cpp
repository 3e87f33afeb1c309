// The device URI between the agent and the backend: what the agent writes into
// a queue, the backend reads as the same device, and what the backend lists,
// the agent reads back as the same device. Both sides are driven through
// their own entry points.
#include <gtest/gtest.h>

#include "agent/pkg/CUPS/DeviceURI.h"
#include "base/Format.h"
#include "kestova-usb/Backend.h"
#include "kestova-usb/URI.h"

namespace {

TEST(DeviceURIContract, WhatTheAgentWritesTheBackendReads) {
    struct Case {
        std::string vendor, product, serial, port, iface, alt, ep;
        // what the backend must read
        std::string wantPort;
        int wantIface, wantAlt;  // -1: not given
        uint8_t wantEp;
    } cases[] = {
        {"04B8", "0202", "", "/sys/bus/usb/devices/1-1.2", "0", "", "0x01", "1-1.2", 0, -1, 0x01},
        {"04b8", "0E28", "AB 12", "/sys/bus/usb/devices/1-1.2", "0", "", "0x01", "", 0, -1, 0x01},
        {"0fe6", "811e", "a+b %20 &serial=x;y", "", "", "", "", "", -1, -1, 0},
        {"0fe6", "811e", "\xC3\xA9t\xC3\xA9\x01", "", "255", "1", "81", "", 255, 1, 0x81},
        {"0fe6", "811e", "", "3-2.4.1:1.0", "007", "0", "0X82", "3-2.4.1", 7, 0, 0x82},
        {"0fe6", "811e", "", "", "", "", "", "", -1, -1, 0},
    };
    for (const auto& c : cases) {
        const std::string uri =
            CUPS::KestovaUSBURI(c.vendor, c.product, c.serial, c.port, c.iface, c.alt, c.ep);
        auto got = KestovaUSB::ParseURI(uri);
        ASSERT_TRUE(got) << uri << ": " << got.error().Text();
        EXPECT_EQ(got->VendorId, ToLower(c.vendor)) << uri;
        EXPECT_EQ(got->ProductId, ToLower(c.product)) << uri;
        EXPECT_EQ(got->Serial, c.serial) << uri;
        EXPECT_EQ(got->Port, c.wantPort) << uri;
        EXPECT_EQ(got->HasInterface, c.wantIface >= 0) << uri;
        if (c.wantIface >= 0) {
            EXPECT_EQ(got->Interface, c.wantIface) << uri;
        }
        EXPECT_EQ(got->HasAlternate, c.wantAlt >= 0) << uri;
        if (c.wantAlt >= 0) {
            EXPECT_EQ(got->AlternateSetting, c.wantAlt) << uri;
        }
        EXPECT_EQ(got->Endpoint, c.wantEp) << uri;
        // The backend's own form of it names the same device for the agent.
        const std::string canonical = got->String();
        EXPECT_TRUE(CUPS::KestovaUSBURIIdentifies(canonical, c.vendor, c.product, c.serial))
            << canonical;
        EXPECT_EQ(CUPS::KestovaUSBPortHint(canonical), c.wantPort) << canonical;
        EXPECT_EQ(CUPS::TransportForURI(uri), "kestova-usb");
    }
}

TEST(DeviceURIContract, TheDiscoveredURIIdentifiesItsDevice) {
    for (const auto& [serial, name] :
         {std::pair{"X7C4 A", "1-1.2"}, std::pair{"", "3-2.4.1"}, std::pair{"a+b%c", "1-1"}}) {
        SysFS::Device d;
        d.Name = name;
        d.VendorId = "04b8";
        d.ProductId = "0202";
        d.Serial = serial;
        const std::string uri = KestovaUSB::URIForDevice(d).String();
        EXPECT_TRUE(CUPS::KestovaUSBURIIdentifies(uri, "04B8", "0202", serial)) << uri;
        EXPECT_EQ(CUPS::KestovaUSBPortHint(uri), *serial ? "" : name) << uri;
    }
}

// Texts that one side might read and the other refuse: both must agree.
TEST(DeviceURIContract, BothSidesAcceptAndRefuseAlike) {
    struct Case {
        std::string uri;
        bool usable;
    } cases[] = {
        {"kestova-usb://04b8/0202?serial=S", true},
        {"KESTOVA-USB://04B8/0202?serial=S", true},
        {"Kestova-Usb://04b8/0202?serial=S", true},
        {"  kestova-usb://04b8/0202?serial=S\n", true},
        {"\tkestova-usb://04b8/0202?serial=S \r\n", true},
        {"kestova-usb://04b8/0202?serial=S%00", false},
        {"kestova-usb://04b8/0202?serial=S&port=%00", false},
        {std::string("kestova-usb://04b8/0202?serial=S\0", 33), false},
        {"kestova-usb://04b8/0202?serial=S&iface=x", false},
        {"kestova-usb://04b8/0202?serial=S&ep=0x100", false},
        {"kestova-usb://04b8/0202?serial=S;x", false},
        {"kestova-usb://04b8/0202?serial=%zz", false},
        {"kestova-usb://04b8:1/0202?serial=S", false},
        {"usb://04b8/0202?serial=S", false},
    };
    for (const auto& c : cases) {
        auto backend = KestovaUSB::ParseURI(c.uri);
        EXPECT_EQ(bool(backend), c.usable) << c.uri;
        if (backend) {
            EXPECT_EQ(backend->Serial, "S") << c.uri;
        }
        EXPECT_EQ(CUPS::KestovaUSBURIIdentifies(c.uri, "04b8", "0202", "S"), c.usable) << c.uri;
    }
}

}  // namespace
