// Configuration pushes as the heartbeat brings them: the built controller
// against the fake management server, with a real state store, a real
// package sources file and the managed authorized_keys file checked by
// ssh-keygen.
#include <gtest/gtest.h>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Provisioning.h"
#include "agent/Logic/Controller.h"
#include "agent/pkg/SSHKeys/SSHKeys.h"
#include "agent/pkg/Systemd/Client.h"
#include "base/Format.h"
#include "base/Fsync.h"
#include "tests/support/ControllerOptions.h"
#include "tests/support/FakeManagementServer.h"
#include "tests/support/FakeRoot.h"
#include "tests/support/FakeRunner.h"
#include "tests/support/TestPaths.h"
#include "tests/support/Testing.h"

namespace Logic {
namespace {

// The starting sources file names one suite, the same "stable" that push() sends by default, so
// only a test that passes another suite asks for a different Suites line.
const char* kSources =
    "Types: deb\nURIs: https://apt.example/debian\nSuites: stable\nComponents: main\n";

// EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT: a failed
// command marks the test as failed, yet the caller still gets whatever was printed.
std::string run(const std::vector<std::string>& argv) {
    Exec::Output o = Exec::Run(Context::Background(), {.argv = argv});
    EXPECT_FALSE(o.error) << argv[0] << ": " << o.error.Text() << o.err;
    return o.out;
}

// Member order matters here. The paths and the store are built from dir, so dir comes first; the
// controller comes after the fakes and the store, so it is destroyed before them. The key pairs
// are shared by the whole suite, while everything else is fresh for each test.
struct Pushes : ::testing::Test {
    static inline TestSupport::TempDir* keyDir = nullptr;
    // Tests pick keys by index: 0 is ed25519, 1 rsa, 2 ecdsa, and 3 is key 0 again behind an
    // options prefix. Keys 0 and 3 therefore share a fingerprint although their lines differ.
    static inline std::vector<std::string> keys;

    static void SetUpTestSuite() {
        keyDir = new TestSupport::TempDir("kestova-keys");
        int i = 0;
        for (const char* type : {"ed25519", "rsa", "ecdsa"}) {
            const std::string path = keyDir->Join(type);
            // The empty -N passphrase keeps ssh-keygen from prompting. The comment, such as "key
            // 0", holds a space, so cutting key 0 at its last space drops just the "0" and the
            // fourth entry ends in "key restricted".
            run({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "key " + std::to_string(i++), "-f",
                 path});
            // Trimmed because ssh-keygen ends the .pub file with a newline, and an entry holding a
            // line break is refused.
            keys.push_back(TrimSpace(File::Read(path + ".pub").value_or("")));
        }
        // One with options, as the server may send it.
        keys.push_back("restrict,from=\"10.0.0.0/8\" " + keys[0].substr(0, keys[0].rfind(' ')) +
                       " restricted");
    }
    static void TearDownTestSuite() {
        delete keyDir;
        keyDir = nullptr;
    }

    TestSupport::FakeManagementServer fake;
    TestSupport::TempDir dir;
    TestSupport::FakeRoot root;
    TestSupport::FakeRunner tools;
    std::shared_ptr<StateStore::FileStore> store =
        std::make_shared<StateStore::FileStore>(dir.Join("state"));
    std::string sourcesPath = dir.Join("kestova.sources");
    std::string keysPath = dir.Join("root/.ssh/authorized_keys");
    std::unique_ptr<Controller> c;
    Context ctx = Context::Background();

    // The store and the sources file must exist before the controller is built on them.
    // StartBackgroundTasks is not called, so no heartbeat loop runs and heartbeats happen just
    // when a test sends one.
    void SetUp() override {
        ASSERT_FALSE(store->Init(ctx));
        ASSERT_FALSE(File::WriteAtomic(sourcesPath, kSources, {.mode = 0644}));
        root.File("proc/sys/kernel/random/boot_id", "boot-1\n");
        // The boot update unit reads as inactive and other commands exit with 0, so no real
        // systemctl or apt is run; the runner keeps the command lines for refreshes() to count.
        tools.On("systemctl is-active kestova-boot-update.service", "inactive\n")
            .Otherwise(TestSupport::FakeRunner::Exited(0));
        auto systemd =
            std::make_shared<Systemd::Client>(Systemd::Client::Options{.runner = tools.Runner()});
        ManagementServer::Client::Settings s;
        s.callTimeout = 5 * kSecond;
        std::shared_ptr<ManagementServer::Client> client =
            ManagementServer::Client::New(fake.Address(), true, s);
        ASSERT_FALSE(client->Connect(ctx));
        config::Paths paths = TestSupport::PathsUnder(root.Path());
        // These three paths leave the fake root for the temporary directory, where the test reads
        // and edits the same files as the controller.
        paths.StateDir = dir.Join("state");
        paths.AptSourcesPath = sourcesPath;
        paths.AuthorizedKeysPath = keysPath;
        Options o = TestSupport::ControllerOptions(store, paths, systemd, dir.Path());
        o.managementServer = client;
        // No interfaces and a resolver that fails keep the readings independent of the machine and
        // network the test runs on.
        o.hardware = std::make_shared<Hardware::Reader>(Hardware::Reader::Options{
            .root = root.Path(),
            .runner = tools.Runner(),
            .interfaces = [] { return std::vector<Hardware::OSInterface>{}; },
            .resolver = [](const std::string&) -> Result<std::vector<std::string>> {
                return std::unexpected(Error::New("no lookups in tests"));
            }});
        // The apt client must get the same sources path as paths.AptSourcesPath, or the controller
        // and its client would work on different files.
        o.apt = std::make_shared<Apt::Client>(Apt::Client::Options{
            .runner = tools.Runner(), .systemd = systemd, .sourcesPath = sourcesPath});
        c = Logic::New(std::move(o));
    }

    // One heartbeat whose reply carries this configuration.
    Error heartbeat(const device::AgentConfig& cfg) {
        // The reply is queued before the heartbeat goes out, so the configuration is there when
        // the server answers. The returned error is the one from SendHeartbeat.
        device::HeartbeatResponse reply;
        *reply.mutable_config() = cfg;
        fake.heartbeat.Push(reply);
        return c->Areas().link->SendHeartbeat(ctx);
    }
    DataStructures::AgentConfig stored() {
        auto [cfg, err] = store->Get(ctx, StateStore::records::kConfig);
        EXPECT_FALSE(err);
        return cfg;
    }
    // Counts the recorded commands that name the refresh unit, over the whole test; later checks
    // therefore expect running totals.
    int refreshes() {
        int n = 0;
        for (const auto& line : tools.Lines())
            if (line.find("--unit=kestova-apt-update.service") != std::string::npos) n++;
        return n;
    }
    std::string suitesLine() {
        for (const auto& line : Split(File::Read(sourcesPath).value_or(""), "\n"))
            if (StartsWith(line, "Suites:")) return line;
        return "";
    }
    // The fingerprints ssh-keygen reads from the managed file.
    std::vector<std::string> keygenFingerprints() {
        // ssh-keygen -l prints the key size, the fingerprint, the comment and the type, so field 1
        // is the fingerprint. It is an independent reading of the file, taken without the agent's
        // own parser.
        std::vector<std::string> out;
        for (const auto& line : Split(run({"ssh-keygen", "-lf", keysPath}), "\n"))
            if (!line.empty()) out.push_back(Fields(line).at(1));
        return out;
    }
};

device::AgentConfig push(int64_t version, std::vector<std::string> keys,
                         const std::string& suite = "stable") {
    device::AgentConfig cfg;
    cfg.set_config_version(version);
    cfg.set_apt_suite(suite);
    cfg.set_maintenance_window("02:00-04:00");
    for (auto& k : keys) cfg.add_ssh_authorized_keys(k);
    return cfg;
}

TEST_F(Pushes, OnlyNewerVersionsAreAppliedAndTheirKeysWritten) {
    // Three entries but two distinct keys: keys[3] repeats keys[0] with options. Both lines are
    // kept, hence three fingerprints below, compared in file order.
    ASSERT_FALSE(heartbeat(push(2, {keys[0], keys[1], keys[3]})));
    auto applied = stored();
    EXPECT_EQ(applied.ConfigVersion, 2);
    EXPECT_EQ(applied.MaintenanceWindow, "02:00-04:00");
    auto fps = c->Areas().remoteAccess->AppliedSSHKeyFingerprints(ctx);
    ASSERT_TRUE(fps) << fps.error().Text();
    EXPECT_EQ(*fps, keygenFingerprints());
    EXPECT_EQ(fps->size(), 3u);
    struct stat st {};
    ASSERT_EQ(::stat(keysPath.c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits too, so the mode must be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The same version again, and an older one, change nothing.
    ASSERT_FALSE(heartbeat(push(2, {keys[2]})));
    // Both stale pushes carry keys[2], which was not applied before, so a wrongly accepted one
    // would show in the fingerprints.
    ASSERT_FALSE(heartbeat(push(1, {keys[2]})));
    // An equal timestamp also rules out a second save of the same values.
    EXPECT_EQ(stored().UpdatedAt, applied.UpdatedAt);
    EXPECT_EQ(c->Areas().remoteAccess->AppliedSSHKeyFingerprints(ctx).value_or(
                  std::vector<std::string>{}),
              *fps);

    // A newer push without the second key removes its line.
    ASSERT_FALSE(heartbeat(push(3, {keys[0], keys[3]})));
    const std::string text = File::Read(keysPath).value_or("");
    EXPECT_EQ(text.find(keys[1]), std::string::npos);
    // The search includes the newline, so the entry must be kept whole, from its options to the
    // end of its comment.
    EXPECT_NE(text.find(keys[3] + "\n"), std::string::npos);
    EXPECT_EQ(keygenFingerprints().size(), 2u);
}

// A refused entry is left out and logged by its place; the rest of the push
// is the key set, so the keys it removed lose their access at once.
TEST_F(Pushes, ARefusedKeyEntryIsLeftOutAndTheRemovedKeysGo) {
    ASSERT_FALSE(heartbeat(push(2, {keys[0], keys[1]})));
    TestSupport::LogCapture logs;
    // The second line would be a root key of its own; a NUL would go into
    // the file as it stands.
    ASSERT_FALSE(heartbeat(
        push(3, {keys[1] + "\n" + keys[2], keys[2], keys[0] + std::string(1, '\0') + "x"})));
    EXPECT_EQ(stored().ConfigVersion, 3) << "the push itself stays applied";
    // Just the middle entry survives. The first is refused as a whole, not split at its line break
    // into two keys.
    EXPECT_EQ(stored().SSHAuthorizedKeys, std::vector<std::string>{keys[2]});
    const std::string text = File::Read(keysPath).value_or("");
    EXPECT_EQ(text, std::string(SSHKeys::kHeader) + "\n" + keys[2] + "\n");
    EXPECT_EQ(keygenFingerprints().size(), 1u);
    EXPECT_EQ(logs.Count("a pushed ssh key was refused"), 2) << logs.Text();
    EXPECT_EQ(logs.Count("index=1 error=\"invalid authorized key: entry 1 holds a line break\""),
              1);
    EXPECT_EQ(logs.Count("entry 3 holds a control character"), 1);
    EXPECT_EQ(logs.Count("applying the ssh key set failed"), 0) << logs.Text();
    // For an ed25519 line, 12 skips "ssh-ed25519 " and the slice is the first 20 characters of the
    // key data. A slice also catches a line that was logged in part.
    for (const auto& k : keys) EXPECT_EQ(logs.Count(k.substr(12, 20)), 0) << "a key was logged";

    // Nothing is left to retry on the heartbeats that follow.
    const int lines = logs.Count("ssh key");
    // Version 3 is already applied, so this empty key list is ignored and the file must keep its
    // one key.
    ASSERT_FALSE(heartbeat(push(3, {})));
    EXPECT_EQ(logs.Count("ssh key"), lines) << logs.Text();
    EXPECT_EQ(File::Read(keysPath).value_or(""), text);
}

// A key apply that failed or a file changed behind the agent's back: the next
// heartbeat writes the pushed keys again, so a revoked key does not stay.
TEST_F(Pushes, TheNextHeartbeatRestoresThePushedKeys) {
    ASSERT_FALSE(heartbeat(push(2, {keys[0], keys[1]})));
    ASSERT_EQ(::unlink(keysPath.c_str()), 0);
    TestSupport::LogCapture logs;
    // The reply repeats version 2 with no keys, so the two restored keys can come just from the
    // stored configuration.
    ASSERT_FALSE(heartbeat(push(2, {})));
    EXPECT_EQ(keygenFingerprints().size(), 2u);
    EXPECT_EQ(logs.Count("the managed ssh keys did not match"), 1);

    ASSERT_FALSE(File::WriteAtomic(keysPath, File::Read(keysPath).value_or("") + keys[2] + "\n",
                                   {.mode = 0600}));
    ASSERT_FALSE(heartbeat(push(2, {})));
    // The first of the two heartbeats removes the added key; the second finds a match and logs
    // nothing, which keeps the total at 2.
    ASSERT_FALSE(heartbeat(push(2, {})));
    EXPECT_EQ(logs.Count("the managed ssh keys did not match"), 2) << "a matching file stays";
    EXPECT_EQ(File::Read(keysPath).value_or("").find(keys[2]), std::string::npos);
    EXPECT_EQ(keygenFingerprints().size(), 2u);
}

TEST_F(Pushes, SeveralSuitesAreWrittenOnceAndThenLeftAlone) {
    TestSupport::LogCapture logs;
    ASSERT_FALSE(heartbeat(push(2, {keys[0]}, "stable stable-security")));
    EXPECT_EQ(suitesLine(), "Suites: stable stable-security");
    EXPECT_EQ(refreshes(), 1);
    EXPECT_EQ(logs.Count("apt sources rewritten"), 1);
    ASSERT_FALSE(heartbeat(push(2, {keys[0]}, "stable stable-security")));
    // A newer version is applied, but its suites equal those in the file, so neither a rewrite nor
    // a refresh follows.
    ASSERT_FALSE(heartbeat(push(3, {keys[0]}, "stable stable-security")));
    EXPECT_EQ(refreshes(), 1) << "equal sources start no refresh";
    EXPECT_EQ(logs.Count("apt sources"), 1) << logs.Text();

    // Someone edits the suite: the next heartbeat puts it back, once.
    std::string text = File::Read(sourcesPath).value_or("");
    // 30 is the length of "Suites: stable stable-security", so the whole line is swapped and the
    // rest of the file stays.
    text.replace(text.find("Suites: stable stable-security"), 30, "Suites: sid");
    ASSERT_FALSE(File::WriteAtomic(sourcesPath, text, {.mode = 0644}));
    ASSERT_FALSE(heartbeat(push(3, {})));
    ASSERT_FALSE(heartbeat(push(3, {})));
    EXPECT_EQ(suitesLine(), "Suites: stable stable-security");
    EXPECT_EQ(logs.Count("the apt sources file did not match the pushed configuration"), 1);
    // One refresh from the first push and one from the repair; the second heartbeat after the edit
    // adds none.
    EXPECT_EQ(refreshes(), 2);
}

}  // namespace
}  // namespace Logic
