/*
 * Pins the URI text, the identity rules and the choice of queue with literal inputs and results.
 * The queue tests build small printer lists whose order matters, because one path sorts by name
 * and the other keeps list order. The round-trip test joins writer and matcher, so a change to the
 * escaping on one side alone shows up there.
 */
#include "agent/pkg/CUPS/DeviceURI.h"

#include <gtest/gtest.h>

namespace CUPS {
namespace {

// The first two rows differ only in the serial: without it the port is written, with it the port
// is dropped. Empty values leave no parameter behind. In the fourth row "+" must become %2B, since
// a bare "+" stands for a blank in this format, and "%" must become %25 so that it does not start
// an escape.
TEST(KestovaUSBURI, Writer) {
    struct Case {
        std::string vendor, product, serial, port, iface, alt, ep, want;
    } cases[] = {
        {"04B8", "0202", "", "/sys/bus/usb/devices/1-1.2", "0", "", "0x01",
         "kestova-usb://04b8/0202?port=1-1.2&iface=0&ep=0x01"},
        {"04B8", "0202", "AB 12", "/sys/bus/usb/devices/1-1.2", "0", "", "0x01",
         "kestova-usb://04b8/0202?serial=AB+12&iface=0&ep=0x01"},
        {"0fe6", "811e", "", "", "", "", "", "kestova-usb://0fe6/811e"},
        {"0fe6", "811e", "a/b&c=d+%~", "", "1", "2", "",
         "kestova-usb://0fe6/811e?serial=a%2Fb%26c%3Dd%2B%25~&iface=1&alt=2"},
        {"0fe6", "811e", "", "3-2.4.1:1.0", "", "", "", "kestova-usb://0fe6/811e?port=3-2.4.1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KestovaUSBURI(c.vendor, c.product, c.serial, c.port, c.iface, c.alt, c.ep),
                  c.want);
}

// Each serial would change if it were written raw or decoded wrongly: "x%20y" would turn into "x
// y", and "Z&serial=Q" would split into two parameters of which the first, "Z", would count.
TEST(KestovaUSBURI, WrittenSerialReadsBackExactly) {
    for (std::string serial : {"AB 12", "a+b", "x%20y", "Z&serial=Q", "\xC3\xA9t\xC3\xA9"}) {
        std::string uri = KestovaUSBURI("04b8", "0202", serial, "", "", "", "");
        EXPECT_TRUE(KestovaUSBURIIdentifies(uri, "04b8", "0202", serial)) << uri;
    }
}

// An empty "serial=" counts as no serial, a blank may be written as "+" or %20, and the first of
// two serials decides. The last two rows are refused for the scheme and for the raw blank,
// although the ids agree.
TEST(KestovaUSBURIIdentifies, Table) {
    struct Case {
        std::string uri, vendor, product, serial;
        bool want;
    } cases[] = {
        {"kestova-usb://04B8/0202?port=1-1", "04b8", "0202", "", true},
        {"kestova-usb://04B8/0202?port=1-1", "04b8", "0202", "X", false},
        {"kestova-usb://04b8/0202?serial=X", "04b8", "0202", "", false},
        {"kestova-usb://04b8/0202?serial=", "04b8", "0202", "", true},
        {"kestova-usb://04b8/0202?serial=A+B", "04b8", "0202", "A B", true},
        {"kestova-usb://04b8/0202?serial=A%20B", "04b8", "0202", "A B", true},
        // exact, never a prefix of a longer serial
        {"kestova-usb://04b8/0202?serial=J3FK0123", "04b8", "0202", "J3FK012", false},
        {"kestova-usb://04b8/0202?serial=J3FK012", "04b8", "0202", "J3FK0123", false},
        {"kestova-usb://04b8/0202?serial=x&serial=y", "04b8", "0202", "x", true},
        {"kestova-usb://04b8/0e28", "04b8", "0202", "", false},
        {"kestova-usb://0fe6/0202", "04b8", "0202", "", false},
        {"usb://04b8/0202", "04b8", "0202", "", false},
        {"kestova-usb://04b8/0202 bad", "04b8", "0202", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KestovaUSBURIIdentifies(c.uri, c.vendor, c.product, c.serial), c.want) << c.uri;
}

// A missing port and a URI of another scheme give the same empty hint, so callers cannot tell them
// apart by it.
TEST(KestovaUSBPortHint, FirstPortOfAParsingURI) {
    EXPECT_EQ(KestovaUSBPortHint("kestova-usb://04b8/0202?port=1-1.2&port=1-3"), "1-1.2");
    EXPECT_EQ(KestovaUSBPortHint("kestova-usb://04b8/0202?serial=X"), "");
    EXPECT_EQ(KestovaUSBPortHint("usb://04b8/0202?port=1-1"), "");
}

// Fills just the two fields that KestovaUSBQueueFor reads.
DataStructures::Printer queue(std::string name, std::string uri) {
    DataStructures::Printer p;
    p.Name = std::move(name);
    p.DeviceURI = std::move(uri);
    return p;
}

// "b" is listed before "a" so that the first case fails if the candidates are not sorted by name.
// "s" carries a serial and "u" has another scheme, so neither may ever be chosen for a device
// without a serial.
TEST(KestovaUSBQueueFor, WithoutSerialPassesOverQueuesOfSiblings) {
    std::vector<DataStructures::Printer> queues = {
        queue("b", "kestova-usb://04b8/0202?port=1-2"),
        queue("a", "kestova-usb://04b8/0202?port=1-1"),
        queue("s", "kestova-usb://04b8/0202?serial=S1"),
        queue("u", "usb://EPSON/TM-T88V"),
    };
    // In the first case no queue hints at 1-3 and nobody holds 1-1, so "a" is taken. In the second
    // 1-1 is held, which leaves "b". In the third both hints are held and there is no match.
    struct Case {
        std::vector<std::string> siblings;
        std::string device;
        QueueMatch want;
    } cases[] = {
        {{"1-2", "1-3"}, "1-3", {"a", true}},
        {{"1-1", "1-3"}, "1-3", {"b", true}},
        {{"1-1", "1-2", "1-3"}, "1-3", {"", false}},
        {{"1-1", "1-2"}, "/sys/bus/usb/devices/1-2:1.0", {"b", true}},  // its own socket wins
    };
    for (const auto& c : cases) {
        auto got = KestovaUSBQueueFor(queues, "04b8", "0202", "", c.device, c.siblings);
        EXPECT_EQ(got.found, c.want.found) << c.device;
        EXPECT_EQ(got.name, c.want.name) << c.device;
    }
}

// "long" comes first and its serial S10 begins with S1, so a prefix comparison would return it.
// "one" and "two" both match exactly, and list order decides for "one".
TEST(KestovaUSBQueueFor, WithSerialFirstExactMatchInListOrder) {
    std::vector<DataStructures::Printer> queues = {
        queue("long", "kestova-usb://04b8/0202?serial=S10"),
        queue("one", "kestova-usb://04b8/0202?serial=S1"),
        queue("two", "kestova-usb://04b8/0202?serial=S1&port=1-1"),
    };
    auto got = KestovaUSBQueueFor(queues, "04b8", "0202", "S1", "1-9", {});
    EXPECT_TRUE(got.found);
    EXPECT_EQ(got.name, "one");
    // An unknown serial finds nothing, even though the ids agree with all three queues.
    EXPECT_FALSE(KestovaUSBQueueFor(queues, "04b8", "0202", "S2", "1-9", {}).found);
}

TEST(TransportForURI, Table) {
    EXPECT_EQ(TransportForURI("kestova-usb://04b8/0202"), "kestova-usb");
    EXPECT_EQ(TransportForURI("usb://EPSON/TM-T88V"), "cups-usb");
    EXPECT_EQ(TransportForURI("serial:/dev/ttyS0?baud=9600"), "serial");
    EXPECT_EQ(TransportForURI("socket://10.0.0.5"), "");
    EXPECT_EQ(SerialURI("/dev/ttyS0", 9600), "serial:/dev/ttyS0?baud=9600");
}

TEST(URISerial, DecodedAndExact) {
    EXPECT_EQ(URISerial("usb://EPSON/TM-T88V?serial=J3FK012345&interface=1"), "J3FK012345");
    EXPECT_EQ(URISerial("usb://EPSON/TM-T88V?serial=AB%2012"), "AB 12");
    EXPECT_EQ(URISerial("usb://EPSON/TM-T88V?serial=a+b"), "a+b");
    EXPECT_EQ(URISerial("usb://EPSON/TM-T88V"), std::nullopt);
}

}  // namespace
}  // namespace CUPS
