/*
 * Checks the naming rules through literal tables, from cleaning text up to allocating free names
 * and finding queues of the earlier scheme. Expected names are written out in full rather than
 * built with the helpers under test. They therefore also pin the spelling that existing queues
 * depend on, and a changed expectation here means printers would get different queue names.
 */
#include "agent/pkg/CUPS/Naming.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace CUPS {
namespace {

// In the first row the two-byte letter becomes one "_", which is trimmed from the front, and the
// two blanks merge into one "_". Some literals are split in two because a hex escape would
// otherwise swallow a following "b" or "E" as another digit.
TEST(Sanitise, Table) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"\xC3\x89pson  TM/T88", "pson_tm_t88"},
        {"__A__", "a"},
        {"a--b", "a--b"},
        {"-a-", "-a-"},
        {"Kitchen Printer", "kitchen_printer"},
        {"TM.T20III", "tm_t20iii"},
        {"a\xff"
         "b",
         "a_b"},  // an invalid byte is one "_"
        {"\xE2\x84\xAA"
         "ELVIN",
         "kelvin"},  // the Kelvin sign lowers to "k"
        {"!!!", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Sanitise(c.in), c.want) << c.in;
}

// The rows go down the order of preference: model with serial, ids with serial, ids alone, and
// last the socket. Only the socket rows expect portBound. The "___" row shows a serial that cleans
// to nothing being treated as missing.
TEST(QueueName, Table) {
    struct Case {
        std::string model, serial, vendor, product, device, want;
        bool portBound;
    } cases[] = {
        {"TM-T88V", "J3FK012345", "04b8", "0202", "1-1.2", "tm-t88v-k012345", false},
        {"", "ABC", "04b8", "0e28", "1-2", "usb_04b8_0e28-abc", false},
        {"", "___", "04b8", "0e28", "1-2", "usb_04b8_0e28", false},
        {"", "ABC", "", "", "1-2", "usb_printer-abc", false},
        {"TM-T20III", "", "04b8", "0e28", "1-4", "usb_04b8_0e28", false},
        {"TM T20III", "", "", "", "/sys/bus/usb/devices/3-1.4:1.0", "tm_t20iii-port_3-1_4", true},
        {"", "", "", "", "/sys/bus/usb/devices/3-1.4:1.0", "usb_printer-port_3-1_4", true},
    };
    for (const auto& c : cases) {
        auto got = QueueName(c.model, c.serial, c.vendor, c.product, c.device);
        EXPECT_EQ(got.name, c.want) << c.model << "/" << c.serial;
        EXPECT_EQ(got.portBound, c.portBound) << c.want;
    }
}

// The limit applies to the joined name: 150 letters, a dash and seven serial characters make 158
// bytes, of which the first 100 remain.
TEST(QueueName, CutsAtOneHundredBytes) {
    auto got = QueueName(std::string(150, 'a'), "SERIAL1", "04b8", "0202", "1-1");
    EXPECT_EQ(got.name.size(), 100u);
    EXPECT_EQ(got.name, std::string(100, 'a'));
}

TEST(AllocateQueueName, Table) {
    auto takenOf = [](std::set<std::string> taken) {
        // The set is captured by value, because the returned predicate outlives the parameter it
        // was made from.
        return [taken](const std::string& n) { return taken.contains(n); };
    };
    EXPECT_EQ(AllocateQueueName("q", takenOf({})), "q");
    EXPECT_EQ(AllocateQueueName("q", takenOf({"q"})), "q-2");
    EXPECT_EQ(AllocateQueueName("q", takenOf({"q", "q-2", "q-3"})), "q-4");
    // "q" and "q-2" to "q-99" are 99 names, exactly the ones that are tried, so nothing is left.
    std::set<std::string> all = {"q"};
    for (int n = 2; n <= 99; n++) all.insert("q-" + std::to_string(n));
    EXPECT_EQ(AllocateQueueName("q", takenOf(all)), "");
    EXPECT_EQ(AllocateQueueName("", takenOf({})), "");
    // A base at the full 100 bytes keeps all of them and grows to 102 with the suffix.
    std::string longBase(100, 'x');
    EXPECT_EQ(AllocateQueueName(longBase, takenOf({longBase})), longBase + "-2");
}

TEST(Certified, Table) {
    EXPECT_TRUE(Certified("04B8", "0202"));
    EXPECT_TRUE(Certified("04b8", "0E28"));
    EXPECT_FALSE(Certified("04b8", ""));
    EXPECT_FALSE(Certified("", "0202"));
    EXPECT_FALSE(Certified("0fe6", "811e"));
}

// The first three names are the same and only the URI differs; the last has a USB URI but no
// socket in its name.
TEST(PortBound, NeedsAUSBURI) {
    EXPECT_TRUE(portBound("usb_printer-port_1-2", "usb://EPSON/TM?serial=1"));
    EXPECT_TRUE(portBound("usb_printer-port_1-2", "kestova-usb://04b8/0202?port=1-2"));
    EXPECT_FALSE(portBound("usb_printer-port_1-2", "serial:/dev/ttyS0?baud=9600"));
    EXPECT_FALSE(portBound("usb_04b8_0202", "usb://EPSON/TM"));
}

TEST(LegacyPortQueues, PresentSocketFirstAndOnlyUSBQueues) {
    auto q = [](std::string name, std::string uri) {
        DataStructures::Printer p;
        p.Name = std::move(name);
        p.DeviceURI = std::move(uri);
        return p;
    };
    // The fourth queue has a fitting name but a serial URI, and the fifth a USB URI but a foreign
    // prefix, so both must be left out.
    std::vector<DataStructures::Printer> queues = {
        q("usb_04b8_0202-port_1-1", "usb://EPSON/TM-T88V"),
        q("tm-t88v-port_1-3", "kestova-usb://04b8/0202?port=1-3"),
        q("usb_04b8_0202-port_1-2", "usb://EPSON/TM-T88V"),
        q("usb_04b8_0202-port_1-4", "serial:/dev/ttyS0?baud=9600"),
        q("other-port_1-2", "usb://EPSON/TM-T88V"),
    };
    // The queue on 1-2 leads although it sorts last by name; the other two follow alphabetically.
    EXPECT_THAT(LegacyPortQueues(queues, "TM-T88V", "04b8", "0202", "/sys/bus/usb/devices/1-2"),
                testing::ElementsAre("usb_04b8_0202-port_1-2", "tm-t88v-port_1-3",
                                     "usb_04b8_0202-port_1-1"));
    EXPECT_THAT(LegacyPortQueuePrefixes("usb 04b8 0202", "04b8", "0202"),
                testing::ElementsAre("usb_04b8_0202-port_"));
    EXPECT_THAT(LegacyPortQueuePrefixes("TM-T88V", "", ""), testing::ElementsAre("tm-t88v-port_"));
}

// The accented name must pass, as bytes above 0x7F are allowed. The 128-byte name is one over the
// limit.
TEST(ValidQueueName, SpoolerRules) {
    for (const char* good : {"kitchen_printer", "usb_04b8_0202-2", "Q1", "caf\xC3\xA9"})
        EXPECT_TRUE(ValidQueueName(good)) << good;
    for (std::string bad : {std::string(), std::string("-x"), std::string("a b"),
                            std::string("a/b"), std::string("a#b"), std::string("a\tb"),
                            std::string("q@host"), std::string("a'b"), std::string(128, 'a')})
        EXPECT_FALSE(ValidQueueName(bad)) << bad;
}

}  // namespace
}  // namespace CUPS
