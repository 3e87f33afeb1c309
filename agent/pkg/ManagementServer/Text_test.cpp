/*
 * Checks that Sendable returns a valid message itself, without a copy, and otherwise a copy with
 * bad bytes replaced by U+FFFD. The bad text sits in plain, repeated and nested fields.
 */
#include "agent/pkg/ManagementServer/Text.h"

#include <gtest/gtest.h>

#include "proto/device.pb.h"

using namespace ManagementServer;

TEST(SendableText, BadBytesBecomeReplacementCharacters) {
    device::HeartbeatRequest clean;
    clean.set_boot_id("b00t");
    clean.add_printers()->set_name("EPSON TM-T20");
    std::optional<device::HeartbeatRequest> copy;
    // Compares addresses, as an equal copy would not prove that none was made.
    EXPECT_EQ(&Sendable(clean, copy), &clean);  // nothing to do, no copy
    EXPECT_FALSE(copy.has_value());

    device::HeartbeatRequest bad = clean;
    bad.mutable_printers(0)->set_name("TM\xff-T20");
    bad.mutable_printers(0)->add_state_reasons("ok");
    // \xc3 opens a two-byte sequence that never continues; the \x80 below continues one that never
    // began. Each becomes a single U+FFFD, written EF BF BD.
    bad.mutable_printers(0)->add_state_reasons("cut\xc3");
    bad.add_pending_updates("libfoo\x80");
    bad.set_agent_version("1.0\xed\xa0\x80");  // an encoded surrogate
    ASSERT_TRUE(HasInvalidUTF8(bad));
    const auto& out = Sendable(bad, copy);
    ASSERT_TRUE(copy.has_value());
    EXPECT_FALSE(HasInvalidUTF8(out));
    EXPECT_EQ(out.printers(0).name(), "TM\xEF\xBF\xBD-T20");
    EXPECT_EQ(out.printers(0).state_reasons(0), "ok");
    EXPECT_EQ(out.printers(0).state_reasons(1), "cut\xEF\xBF\xBD");
    EXPECT_EQ(out.pending_updates(0), "libfoo\xEF\xBF\xBD");
    EXPECT_EQ(out.boot_id(), "b00t");
    // The caller's message is left as it was; the scrubbed copy serialises.
    EXPECT_EQ(bad.printers(0).name(), "TM\xff-T20");
    std::string wire;
    ASSERT_TRUE(out.SerializeToString(&wire));
    device::HeartbeatRequest back;
    EXPECT_TRUE(back.ParseFromString(wire));
}
