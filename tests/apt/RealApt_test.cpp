// The foreground queries against real apt-get, apt-mark, dpkg and dpkg-query
// in a throwaway root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/pkg/Apt/Apt.h"
#include "base/Fsync.h"
#include "tests/apt/AptRoot.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using TestSupport::AptRoot;

class RealAptTest : public ::testing::Test {
  protected:
    // The fixture is constructed before SetUp runs, so the root is built and apt-get update has
    // run even when the test is then skipped.
    RealAptTest() : client(root.Client()) {}
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "dpkg unpacks as root only (files owned by root)";
    }

    // Must stay declared before client, which is initialised from it.
    AptRoot root;
    Apt::Client client;
    Context ctx = Context::Background();
};

TEST_F(RealAptTest, PendingFromTheSimulation) {
    auto empty = client.Pending(ctx);
    ASSERT_TRUE(empty) << empty.error().Text();
    EXPECT_THAT(*empty, IsEmpty()) << "nothing installed, nothing to upgrade";

    // The explicit versions hold kbar and kold back, as apt would otherwise pick the newest. knew
    // is already at its only version, so two packages remain pending.
    ASSERT_FALSE(root.Sh("apt-get -y install kbar=1:2.0-1 kold=1.0 knew").error);
    auto pending = client.Pending(ctx);
    ASSERT_TRUE(pending) << pending.error().Text();
    ASSERT_EQ(pending->size(), 2u);
    // The order of the pending list is not assumed, so the two entries are told apart by name.
    const auto& bar = (*pending)[0].Name == "kbar" ? (*pending)[0] : (*pending)[1];
    const auto& old = (*pending)[0].Name == "kbar" ? (*pending)[1] : (*pending)[0];
    EXPECT_EQ(bar.CurrentVersion, "1:2.0-1");
    EXPECT_EQ(bar.CandidateVersion, "1:2.30-1");
    EXPECT_EQ(bar.Origin, "Debian:12.5/stable");
    EXPECT_FALSE(bar.Security);
    EXPECT_FALSE(bar.Downloaded);
    EXPECT_EQ(old.CandidateVersion, "2.0");
    EXPECT_TRUE(old.Security);

    // apt names the epoch's colon %3a in the archive cache.
    ASSERT_FALSE(root.Sh("apt-get -d -y dist-upgrade").error);
    ASSERT_TRUE(File::Exists(root.ArchivesDir() + "/kbar_1%3a2.30-1_amd64.deb"));
    // The -d option downloads without installing, so the upgrades are still pending and only their
    // Downloaded flag changes.
    pending = client.Pending(ctx);
    ASSERT_TRUE(pending);
    for (const auto& p : *pending) EXPECT_TRUE(p.Downloaded) << p.Name;
}

TEST_F(RealAptTest, SimulationFailureIsAnError) {
    // The unclosed brace is a syntax error in a directory that apt reads on each run. It is
    // written after the constructor, whose own apt-get update would fail on it.
    ASSERT_FALSE(File::WriteAtomic(root.Join("etc/apt/apt.conf.d/broken"), "this is { not\n"));
    auto pending = client.Pending(ctx);
    EXPECT_FALSE(pending);
}

TEST_F(RealAptTest, VersionsAndInstalledPackages) {
    // Taken as an option, "--version" would make dpkg-query print its own version and succeed,
    // which would look like an installed package.
    for (const char* name : {"knew", "--version"}) {
        auto absent = client.InstalledVersion(ctx, name);
        ASSERT_FALSE(absent) << name << " never read as an option";
        EXPECT_TRUE(Is(absent.error(), Apt::kNotInstalled)) << absent.error().Text();
    }
    ASSERT_FALSE(root.Sh("apt-get -y install knew kbar=1:2.0-1").error);
    EXPECT_EQ(client.InstalledVersion(ctx, "knew").value_or(""), "1.0");
    EXPECT_EQ(client.InstalledVersion(ctx, "kbar").value_or(""), "1:2.0-1");
    std::string listing = client.InstalledPackages(ctx);
    // In dpkg's listing "ii" means wanted and fully installed.
    EXPECT_THAT(listing, HasSubstr("ii  knew"));
    EXPECT_THAT(listing, HasSubstr("1:2.0-1"));
}

TEST_F(RealAptTest, HoldsAndRelease) {
    // The holds are set as kold, knew but expected back as knew, kold, so the order of the request
    // does not carry over.
    ASSERT_FALSE(root.Sh("apt-get -y install knew kold=1.0 && apt-mark hold kold knew").error);
    Apt::HeldResult held = client.HeldPackages(ctx);
    EXPECT_TRUE(held.ok);
    EXPECT_THAT(held.names, ElementsAre("knew", "kold"));
    ASSERT_FALSE(client.ReleaseHold(ctx, "kold"));
    EXPECT_THAT(client.HeldPackages(ctx).names, ElementsAre("knew"));
    EXPECT_TRUE(client.ReleaseHold(ctx, "nosuchpackage")) << "apt-mark's failure comes back";
}

TEST_F(RealAptTest, RefreshIndex) {
    EXPECT_FALSE(client.RefreshIndex(ctx));
    // The first refresh has to pass before this source is added. Its directory does not exist, and
    // one such source is enough to make the refresh an error although the two archives are still
    // there.
    ASSERT_FALSE(File::WriteAtomic(
        root.Join("etc/apt/sources.list.d/broken.sources"),
        "Types: deb\nURIs: copy:" + root.Join("nowhere") + "/\nSuites: ./\nTrusted: yes\n"));
    EXPECT_TRUE(client.RefreshIndex(ctx));
}

}  // namespace
