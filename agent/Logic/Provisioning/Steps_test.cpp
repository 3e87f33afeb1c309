/*
 * Checks the payload hash against python's hashlib, the state words against hand-made rows, and
 * the command helpers against a fake runner and one real program. The hash cases start from full()
 * or a small payload, change it and compare; pythonHash() works the digest out a second time
 * outside the code under test, so a mistake in the C++ rules cannot confirm itself. The cases
 * share no state, but python3 and sleep must be there to be run.
 */
#include "agent/Logic/Provisioning/Steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "agent/Logic/Commands.h"
#include "agent/pkg/ManagementServer/Converters.h"
#include "base/Json.h"
#include "tests/support/FakeRunner.h"
#include "tests/support/Testing.h"

namespace Logic {
namespace {

using DataStructures::Provisioning;

// Fills the fields so that mistakes in the hash show: SiteName alone among the hashed texts is
// empty, and AptURI and TeleportToken are set although they must not count.
Provisioning full() {
    Provisioning p;
    p.Hostname = "till-7";
    p.Wave = "canary";
    p.AptURI = "https://apt.example.com/kestova";
    p.TeleportInstallScriptURL = "https://tp.example.com/install.sh";
    p.TeleportToken = "join-secret";
    p.TeleportProxyAddr = "tp.example.com:443";
    p.TeleportCAPin = "sha256:abc";
    // In byte order the keys are "Zone", "a", "site" and the accented one, as capitals come before
    // small letters and bytes above 0x7f last. An empty value and a value with "=" in it are there
    // to be hashed as they are.
    p.TeleportLabels = {{"site", "Graz"}, {"Zone", ""}, {"\xc3\xa9t\xc3\xa9", "x=y"}, {"a", "1"}};
    p.TeleportVersion = "15.4.2";
    p.PoSDownloadURL = "https://dl.example.com/pos.tar.gz";
    p.PoSVersion = "3.1.0";
    p.PoSChecksum = std::string(64, 'a');
    p.RustDeskPassword = "rd-secret";
    // The blanks around the second key are deliberate input: keys are hashed as given, without
    // trimming.
    p.SSHAuthorizedKeys = {"ssh-ed25519 AAAA one", " ssh-ed25519 BBBB two "};
    p.MaintenanceUITOTPSecret = "JBFHX9CSUMMI2IFV";
    p.ClientName = "Caf\xc3\xa9 Kestova";
    p.SiteName = "";
    return p;
}

// The digest as python's hashlib gives it for the same items, built by the
// rules on its side: texts, keys as given, labels sorted by their UTF-8 bytes.
std::string pythonHash(const Provisioning& p) {
    TestSupport::TempDir dir;
    Json::Value v;
    v["texts"] = {p.Hostname,
                  p.Wave,
                  p.TeleportInstallScriptURL,
                  p.TeleportProxyAddr,
                  p.TeleportCAPin,
                  p.TeleportVersion,
                  p.PoSDownloadURL,
                  p.PoSVersion,
                  p.PoSChecksum,
                  p.RustDeskPassword,
                  p.MaintenanceUITOTPSecret,
                  p.ClientName,
                  p.SiteName};
    v["keys"] = p.SSHAuthorizedKeys;
    // Made an object even without labels, because the script calls items() on it and a null would
    // end it with an error for the empty payload.
    v["labels"] = Json::Value::object();
    for (const auto& [k, val] : p.TeleportLabels) v["labels"][k] = val;
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before python opens it. Passing the payload in a file also keeps its text out of the shell's
    // quoting.
    std::ofstream(dir.Join("p.json")) << v.dump();
    std::string cmd =
        "python3 -c 'import hashlib,json,sys\n"
        "p=json.load(open(sys.argv[1]))\n"
        "items=p[\"texts\"]+p[\"keys\"]+[k+\"=\"+v for k,v in "
        "sorted(p[\"labels\"].items(),key=lambda kv:kv[0].encode())]\n"
        "print(hashlib.sha256(b\"\".join(i.encode()+b\"\\0\" for i in items)).hexdigest())' " +
        dir.Join("p.json");
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    char buf[256];
    while (f && std::fgets(buf, sizeof buf, f)) out += buf;
    if (f) ::pclose(f);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Empty when python could not be run, which equals no digest, so the comparison fails and does
    // not pass by accident.
    return out;
}

TEST(PayloadHash, EqualsHashlibOverTheSameItems) {
    Provisioning p = full();
    std::string h = provisioningPayloadHash(p);
    EXPECT_EQ(h.size(), 64u);
    EXPECT_EQ(h, pythonHash(p));
    // Every field empty still gives each text its NUL.
    EXPECT_EQ(provisioningPayloadHash({}), pythonHash({}));
}

TEST(PayloadHash, WhatRestartsProvisioningAndWhatDoesNot) {
    const std::string base = provisioningPayloadHash(full());
    struct Case {
        const char* what;
        void (*change)(Provisioning&);
        // True when the change must leave the hash alone, so that a running or finished
        // provisioning is not started again for it.
        bool same;
    } cases[] = {
        {"apt uri", [](Provisioning& p) { p.AptURI = "https://other"; }, true},
        {"teleport token", [](Provisioning& p) { p.TeleportToken = "other"; }, true},
        {"re-adopted", [](Provisioning& p) { p.ReAdopted = true; }, true},
        {"issued at", [](Provisioning& p) { p.IssuedAt = Time::FromUnix(1); }, true},
        {"key white space",
         [](Provisioning& p) { p.SSHAuthorizedKeys[1] = "ssh-ed25519 BBBB two"; }, false},
        {"key order",
         [](Provisioning& p) { std::swap(p.SSHAuthorizedKeys[0], p.SSHAuthorizedKeys[1]); }, false},
        {"label value", [](Provisioning& p) { p.TeleportLabels["Zone"] = "1"; }, false},
        {"rustdesk password", [](Provisioning& p) { p.RustDeskPassword = "new"; }, false},
        {"totp secret", [](Provisioning& p) { p.MaintenanceUITOTPSecret = "new"; }, false},
        {"pos checksum", [](Provisioning& p) { p.PoSChecksum = std::string(64, 'b'); }, false},
        // A text moved from one field to its neighbour is another payload.
        {"text moved",
         [](Provisioning& p) {
             // Without separators both payloads would give the same bytes. With them the name is
             // followed by two NULs before the move, and stands between two NULs after it.
             p.SiteName = p.ClientName;
             p.ClientName = "";
         },
         false},
    };
    for (const auto& c : cases) {
        // A fresh payload for each case keeps the changes from adding up.
        Provisioning p = full();
        c.change(p);
        EXPECT_EQ(provisioningPayloadHash(p) == base, c.same) << c.what;
    }
}

// The labels as the payload's readers deliver them: a JSON object and a
// protocol map, each filled in two orders, hash as one payload.
TEST(PayloadHash, LabelsHashAlikeInWhateverOrderTheyArrive) {
    const std::vector<std::pair<std::string, std::string>> labels = {
        {"site", "Graz"}, {"Zone", ""}, {"\xc3\xa9t\xc3\xa9", "x=y"}, {"a", "1"}};
    // Two orders through two readers give four digests, and all must equal the one of the payload
    // built by hand at the end.
    std::vector<std::string> hashes;
    for (bool reversed : {false, true}) {
        auto order = labels;
        if (reversed) std::reverse(order.begin(), order.end());

        std::string text = "{\"hostname\":\"till-7\",\"teleport_labels\":{";
        for (size_t i = 0; i < order.size(); i++)
            text += (i ? "," : "") + Json::Value(order[i].first).dump() + ":" +
                    Json::Value(order[i].second).dump();
        text += "}}";
        auto parsed = Json::Parse(text);
        ASSERT_TRUE(parsed) << text;
        // Makes sure that the parsed object still has the labels in the order of the text. If the
        // parser sorted them, both rounds would test the same input.
        ASSERT_EQ(parsed->at("teleport_labels").begin().key(), order[0].first) << "order kept";
        Provisioning fromJSON;
        ASSERT_FALSE(Json::FromValue(*parsed, fromJSON));
        hashes.push_back(provisioningPayloadHash(fromJSON));

        device::ProvisioningPayload msg;
        msg.set_hostname("till-7");
        // A protocol map promises no order when it is read, so the order has to come from the
        // sorted map that the conversion fills.
        for (const auto& [k, v] : order) (*msg.mutable_teleport()->mutable_labels())[k] = v;
        hashes.push_back(provisioningPayloadHash(ManagementServer::FromGRPC(msg)));
    }
    Provisioning want;
    want.Hostname = "till-7";
    for (const auto& [k, v] : labels) want.TeleportLabels[k] = v;
    for (const auto& h : hashes) EXPECT_EQ(h, pythonHash(want));
}

TEST(StepState, FromTheStoredRow) {
    DataStructures::ProvisioningStep running{.Name = "pos", .StartedAt = Time::FromUnix(5)};
    // Takes the row by value, so each change is made to a copy and `running` stays as it is for
    // the next check.
    auto with = [](DataStructures::ProvisioningStep r, auto f) {
        f(r);
        return r;
    };
    EXPECT_EQ(stepState(false, {}), "pending");
    EXPECT_EQ(stepState(true, running), "running");
    EXPECT_EQ(stepState(true, with(running, [](auto& r) { r.LastError = "boom"; })), "failed");
    EXPECT_EQ(stepState(true, with(running, [](auto& r) { r.CompletedAt = Time::FromUnix(9); })),
              "done");
    // Skipped is looked at only once there is a completion time, so both have to be set.
    EXPECT_EQ(stepState(true, with(running,
                                   [](auto& r) {
                                       r.CompletedAt = Time::FromUnix(9);
                                       r.Skipped = true;
                                   })),
              "skipped");
    // The start time is not consulted.
    EXPECT_EQ(stepState(true, DataStructures::ProvisioningStep{.Name = "pos"}), "running");
}

// runCommandIn and runCommand report success or an error that includes what the program printed,
// while commandOutput hands back the trimmed output.
TEST(Commands, RunInTheAgentsLocaleWithTheirOutputInTheError) {
    TestSupport::FakeRunner fake;
    fake.On("KestovaPoS install", "registered\n")
        .Fails("tar -xzf a.tgz", 2, "tar: a.tgz: Cannot open\n")
        .On("teleport version", "  Teleport v15.4.2 \n")
        .Fails("rustdesk --get-id", 1, "no id\n");
    Exec::Runner run = fake.Runner();
    auto [ctx, cancel] = WithTimeout(Context::Background(), kMinute);

    EXPECT_FALSE(runCommandIn(run, ctx, "/opt/kestova/pos", "KestovaPoS", {"install"}));
    Error err = runCommand(run, ctx, "tar", {"-xzf", "a.tgz"});
    // The error is built from the program's name, its exit status and its output without the final
    // line end.
    EXPECT_EQ(err.Text(), "tar: exit status 2: tar: a.tgz: Cannot open");
    EXPECT_TRUE(Is(err, Exec::kExitError));

    auto out = commandOutput(run, ctx, "teleport", {"version"});
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*out, "Teleport v15.4.2");
    auto failed = commandOutput(run, ctx, "rustdesk", {"--get-id"});
    ASSERT_FALSE(failed);
    // The printed "no id" is missing here: commandOutput does not merge the streams and leaves the
    // output out of its error.
    EXPECT_EQ(failed.error().Text(), "rustdesk: exit status 1");

    auto calls = fake.Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].dir, "/opt/kestova/pos");
    EXPECT_EQ(calls[1].dir, "");
    for (size_t i = 0; i < calls.size(); i++) {
        EXPECT_TRUE(calls[i].env.empty()) << i;  // the inherited locale
        // Calls 0 and 1 are the ones whose output may end up in an error, so they merge both
        // streams. Calls 2 and 3 keep them apart, so that a warning cannot mix with the value that
        // is read.
        EXPECT_EQ(calls[i].mergeOutput, i < 2) << i;
        EXPECT_EQ(calls[i].timeout, kCommandLimit) << i;  // and the caller's context
    }
    // The deadline comes from the one-minute context above; a helper that dropped the caller's
    // context would leave it unset.
    for (const auto& d : fake.Deadlines()) EXPECT_TRUE(d.has_value());
}

TEST(Commands, ARealProgramIsKilledWhenTheContextEnds) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kSecond / 5);
    auto start = std::chrono::steady_clock::now();
    Error err = runCommand(Exec::DefaultRunner(), ctx, "sleep", {"300"});
    // The killed program must be reported as a passed deadline and not as a mere failed exit, so
    // that callers can tell the two apart.
    EXPECT_TRUE(Is(err, kDeadlineExceeded)) << err.Text();
    // The context ends after a fifth of a second and the program would sleep for 300. A limit of
    // 60 leaves room for a slow machine and still shows that nobody waited for the program to
    // finish.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

}  // namespace
}  // namespace Logic
