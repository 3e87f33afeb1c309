/*
 * Tests how a pushed configuration is merged, saved and carried out, and how the stored one is
 * reconciled, against a real file store in a temporary directory. The merge and the set comparison
 * are called directly. The other tests go through a Configuration whose three areas are one
 * recorder, so a test sets the answers first, makes the call, and then compares the recorded
 * effects, the record read back from the store and the captured log. A record saved straight
 * through the store skips the merge and its checks, which is how the tests set up a starting
 * state.
 */
#include "agent/Logic/Configuration/Configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Provisioning.h"
#include "agent/pkg/enums/error.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StubAreas.h"
#include "tests/support/Testing.h"

namespace Logic {
namespace {

using DataStructures::AgentConfig;

// Records every effect and answers what the test sets.
struct FakeEffects : TestSupport::StubAreas {
    // The three lists grow by one entry for each call and are never cleared here. A test that
    // makes several calls on one fixture therefore expects running totals, and an empty list means
    // that the effect was not asked for.
    std::vector<std::vector<std::string>> keyWrites;
    std::vector<std::pair<std::string, std::string>> sources;
    std::vector<std::string> passwords;
    Error keysError, passwordError;
    // By default the sources count as rewritten. Tests that need a quiet or failing answer replace
    // this before the call.
    ApplyAptSourcesResult sourcesAnswer{.changed = true};
    bool keysMatch = true;

    // The keys are recorded before the answer is given, so a failing write still shows in the
    // list.
    Error ApplySSHKeys(const Context&, const std::vector<std::string>& keys) override {
        keyWrites.push_back(keys);
        return keysError;
    }
    // Answers the flag without looking at the keys. A test decides by it whether the
    // reconciliation sees a file that lost its keys, while the keys it then writes show up in
    // keyWrites.
    bool SSHKeysMatch(const Context&, const std::vector<std::string>&) override {
        return keysMatch;
    }
    ApplyAptSourcesResult ApplyAptSources(const Context&, const std::string& uri,
                                          const std::string& suite) override {
        sources.emplace_back(uri, suite);
        return sourcesAnswer;
    }
    Error SetRustDeskPassword(const Context&, const std::string& password) override {
        passwords.push_back(password);
        return passwordError;
    }
};

// The order of the members matters, as they are built from top to bottom and destroyed in reverse.
// The store needs the directory, and the configuration holds references to the effects and takes
// the runtime and the store, so it has to come after all of them and go first.
struct Fixture {
    TestSupport::TempDir dir;
    std::shared_ptr<StateStore::FileStore> store =
        std::make_shared<StateStore::FileStore>(dir.Join("state"));
    FakeEffects effects;
    Runtime runtime{{}, {}};
    Configuration config{runtime,
                         {.remoteAccess = effects, .updates = effects, .remoteDesktop = effects},
                         {.stateStore = store}};
    Context ctx = Context::Background();

    // EXPECT is used because a fatal ASSERT returns from its function, which a constructor does
    // not allow. The state directory has to exist after this call, since one test creates a
    // directory inside it.
    Fixture() { EXPECT_FALSE(store->Init(ctx)); }
    // Reads through the store and not through the configuration under test, so the tests see what
    // was saved.
    AgentConfig stored() {
        auto [c, err] = store->Get(ctx, StateStore::records::kConfig);
        EXPECT_FALSE(err) << err.Text();
        return c;
    }
    // Writes the record as given, with no merge, version check or validation, so even a bad key
    // entry can be stored. A failed ASSERT leaves only this method; the calling test goes on.
    void save(const AgentConfig& c) { ASSERT_FALSE(store->SaveConfig(ctx, c)); }
};

// Key lines whose blobs name their type, as the key writer checks them.
std::string key(int n, const std::string& comment) {
    // The number n picks the blob and has to be 1 to 4, as it is used as n - 1 without a check.
    // Equal arguments give equal lines, so tests can compare whole lines.
    const char* blobs[] = {"AAAAC3NzaC1lZDI1NTE5AAAAIAEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB",
                           "AAAAC3NzaC1lZDI1NTE5AAAAIAICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgIC",
                           "AAAAC3NzaC1lZDI1NTE5AAAAIAMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMD",
                           "AAAAC3NzaC1lZDI1NTE5AAAAIAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE"};
    return "ssh-ed25519 " + std::string(blobs[n - 1]) + " " + comment;
}
// Key 4 is left out so that tests have a valid key that is not stored yet.
const std::vector<std::string> kThreeKeys = {key(1, "a"), key(2, "b"), key(3, "c")};

// A stored record with nearly every field filled, so that a value lost in a merge shows up.
// AptSuite is left unset on purpose of the source tests: with no suite, the wave "stable" is what
// the sources get. UpdatedAt and PrinterRegistryReported are unset too, so a push copied from this
// record leaves the stored registry alone until a test sets the flag.
AgentConfig storedBase() {
    AgentConfig c;
    c.ConfigVersion = 5;
    c.MaintenanceWindow = "02:00-04:00";
    c.Wave = "stable";
    c.AptURI = "https://apt.example/debian";
    c.PortalOrigin = "https://portal.example";
    c.TOTPSecret = "OLDSECRETAAAAAAA";
    c.PreviousTOTPSecret = "OLDERSECRETAAAAA";
    c.SSHAuthorizedKeys = kThreeKeys;
    c.RustDeskPassword = "rd-old";
    c.HeartbeatIntervalSeconds = 60;
    c.DiskFullPercentThreshold = 90;
    c.TemperatureThresholdC = 80;
    c.PrinterRegistry = {{.VendorId = "04b8", .ProductId = "0e15", .Name = "TM-T20"}};
    return c;
}

// Each case edits a copy of the stored record, so only the edited fields can differ. The names in
// wantChanged are compared in order, which fixes the order in which the merge reports them.
TEST(MergeConfig, FieldRulesAndChangedNames) {
    struct Case {
        const char* name;
        std::function<void(AgentConfig&)> push;  // edits a copy of the stored record
        std::vector<std::string> wantChanged;
        std::function<void(const AgentConfig&)> check;
    };
    const AgentConfig old = storedBase();
    for (const auto& tc : std::vector<Case>{
             {"the same again", [](AgentConfig&) {}, {}, nullptr},
             {"empty texts and keys keep the stored ones",
              [](AgentConfig& p) {
                  // The previous secret is emptied together with the secret, and both stay. This
                  // differs from the later case where the secret is sent unchanged: there an empty
                  // previous secret is taken and clears the stored one.
                  p.AptURI = p.PortalOrigin = p.TOTPSecret = p.PreviousTOTPSecret = "";
                  p.RustDeskPassword = "";
                  p.SSHAuthorizedKeys.clear();
              },
              {},
              [&](const AgentConfig& m) {
                  EXPECT_EQ(m.AptURI, old.AptURI);
                  EXPECT_EQ(m.PortalOrigin, old.PortalOrigin);
                  EXPECT_EQ(m.TOTPSecret, "OLDSECRETAAAAAAA");
                  EXPECT_EQ(m.PreviousTOTPSecret, "OLDERSECRETAAAAA");
                  EXPECT_EQ(m.RustDeskPassword, "rd-old");
                  EXPECT_EQ(m.SSHAuthorizedKeys, kThreeKeys);
              }},
             {"an empty window and wave are taken",
              [](AgentConfig& p) { p.MaintenanceWindow = p.Wave = ""; },
              {"maintenance_window", "wave"},
              [](const AgentConfig& m) { EXPECT_EQ(m.MaintenanceWindow + m.Wave, ""); }},
             {"a suite change counts as the wave",
              [](AgentConfig& p) { p.AptSuite = "canary"; },
              {"wave"},
              nullptr},
             {"new secret without a previous one",
              [](AgentConfig& p) {
                  // When a new secret comes without a previous one, the stored secret moves into
                  // that place: "OLDSECRETAAAAAAA" becomes the previous one and "OLDERSECRETAAAAA"
                  // is dropped.
                  p.TOTPSecret = "NEWSECRET";
                  p.PreviousTOTPSecret = "";
              },
              {"totp_secret"},
              [](const AgentConfig& m) {
                  EXPECT_EQ(m.TOTPSecret, "NEWSECRET");
                  EXPECT_EQ(m.PreviousTOTPSecret, "OLDSECRETAAAAAAA");
              }},
             {"new secret with its own previous one",
              [](AgentConfig& p) {
                  // A previous secret sent along with a new one wins over the stored secret, which
                  // is then not kept at all.
                  p.TOTPSecret = "NEWSECRET";
                  p.PreviousTOTPSecret = "GIVEN";
              },
              {"totp_secret"},
              [](const AgentConfig& m) { EXPECT_EQ(m.PreviousTOTPSecret, "GIVEN"); }},
             {"same secret takes the pushed previous one",
              [](AgentConfig& p) { p.PreviousTOTPSecret = ""; },
              {},
              [](const AgentConfig& m) { EXPECT_EQ(m.PreviousTOTPSecret, ""); }},
             {"the stored keys in another order",
              [](AgentConfig& p) { std::swap(p.SSHAuthorizedKeys[0], p.SSHAuthorizedKeys[2]); },
              {},
              nullptr},
             {"one key more",
              [](AgentConfig& p) { p.SSHAuthorizedKeys.push_back(key(4, "d")); },
              {"ssh_authorized_keys"},
              nullptr},
             {"uri, origin and password replaced",
              [](AgentConfig& p) {
                  p.AptURI = "https://mirror.example/";
                  p.PortalOrigin = "https://p2.example";
                  p.RustDeskPassword = "rd-new";
              },
              {"apt_uri", "portal_origin", "rustdesk_password"},
              nullptr},
             {"interval and one threshold",
              [](AgentConfig& p) {
                  // The interval has a name of its own, while the thresholds share one. Changing
                  // the temperature from 80 to 75 and leaving the disk limit at 90 is enough to
                  // report "alert_thresholds".
                  p.HeartbeatIntervalSeconds = 30;
                  p.TemperatureThresholdC = 75;
              },
              {"heartbeat_interval_s", "alert_thresholds"},
              nullptr},
             {"a registry not reported keeps the stored one",
              [](AgentConfig& p) {
                  // An empty registry alone says nothing; the reported flag decides. Without it
                  // the stored printers stay, and with it the empty list replaces them, as the
                  // next case shows.
                  p.PrinterRegistry.clear();
                  p.PrinterRegistryReported = false;
              },
              {},
              [&](const AgentConfig& m) { EXPECT_EQ(m.PrinterRegistry, old.PrinterRegistry); }},
             {"a reported empty registry replaces it",
              [](AgentConfig& p) {
                  p.PrinterRegistry.clear();
                  p.PrinterRegistryReported = true;
              },
              {"printer_registry"},
              [](const AgentConfig& m) { EXPECT_TRUE(m.PrinterRegistry.empty()); }},
             {"the same registry reported again",
              [](AgentConfig& p) { p.PrinterRegistryReported = true; },
              {},
              nullptr},
             {"targets and version have no name",
              [](AgentConfig& p) {
                  // Both values are merged, yet neither adds a name, so an empty list of changed
                  // names does not mean that nothing was changed.
                  p.NetworkTestTargets = {"1.1.1.1"};
                  p.ConfigVersion = 9;
              },
              {},
              [](const AgentConfig& m) {
                  EXPECT_EQ(m.NetworkTestTargets, std::vector<std::string>{"1.1.1.1"});
                  EXPECT_EQ(m.ConfigVersion, 9);
              }},
         }) {
        AgentConfig pushed = old;
        // The version is raised before the edit, so the last case can set its own version 9 over
        // it.
        pushed.ConfigVersion = 6;
        tc.push(pushed);
        std::vector<std::string> changed;
        AgentConfig merged = mergeConfig(changed, old, pushed);
        EXPECT_EQ(changed, tc.wantChanged) << tc.name;
        // Cases without a check are fully described by their changed names.
        if (tc.check) tc.check(merged);
    }
}

TEST(MergeConfig, AnEmptyKeySetIsKeptWithAWarning) {
    TestSupport::LogCapture logs;
    std::vector<std::string> changed;
    // Only the version is set, so the push has no keys at all. The merge treats this as a push
    // without a key set rather than as an order to remove the three stored keys.
    AgentConfig pushed;
    pushed.ConfigVersion = 6;
    AgentConfig merged = mergeConfig(changed, storedBase(), pushed);
    EXPECT_EQ(merged.SSHAuthorizedKeys, kThreeKeys);
    EXPECT_EQ(logs.Count("config push carried an empty ssh key set, keeping the current one"), 1);
    EXPECT_EQ(logs.Count("keys=3"), 1);
    // The merge appends to this list, so it is emptied before it is used again.
    changed.clear();
    (void)mergeConfig(changed, AgentConfig{}, pushed);
    // The capture still holds the line from the first merge, so a count of 1 means that the second
    // merge, with no stored keys to keep, added none.
    EXPECT_EQ(logs.Count("empty ssh key set"), 1) << "no warning when nothing was kept";
}

// A refused entry never keeps the keys the push removed: the valid entries
// are the set, and the refused ones are logged by their place alone.
TEST(MergeConfig, ARefusedKeyEntryLeavesTheValidOnes) {
    // The NUL is added as a string of length 1, because a C string literal would end at it and the
    // entry would lose the byte under test.
    const std::string nul = key(2, "b") + std::string(1, '\0') + "x";
    struct Case {
        const char* what;
        std::vector<std::string> pushed;
        std::vector<std::string> want;
        // The logged index counts from 1, unlike the names in a push's answer, which count from 0.
        // The second entry is "index=2" here and would be "ssh_authorized_keys[1]" there.
        std::vector<std::string> refused;  // "index=N error=..." as logged
    } cases[] = {
        {"a line break",
         {key(1, "a"), key(2, "b") + "\n" + key(4, "d")},
         {key(1, "a")},
         {"index=2 error=\"invalid authorized key: entry 2 holds a line break\""}},
        {"a NUL",
         {nul, key(3, "c")},
         {key(3, "c")},
         {"index=1 error=\"invalid authorized key: entry 1 holds a control character\""}},
        {"no key line",
         {key(1, "a"), "ssh-ed25519 AAAA2 b", " "},
         {key(1, "a")},
         {"index=2 error=\"invalid authorized key: entry 2 is not a key line\""}},
        {"all refused", {"ssh-ed25519 AAAA2 b"}, {}, {"index=1"}},
    };
    for (const auto& c : cases) {
        TestSupport::LogCapture logs;
        std::vector<std::string> changed;
        AgentConfig pushed = storedBase();
        // The stored record serves as both sides, so the key set is the only difference and the
        // one changed name.
        pushed.ConfigVersion = 6;
        pushed.SSHAuthorizedKeys = c.pushed;
        AgentConfig merged = mergeConfig(changed, storedBase(), pushed);
        EXPECT_EQ(merged.SSHAuthorizedKeys, c.want) << c.what;
        EXPECT_EQ(changed, std::vector<std::string>{"ssh_authorized_keys"}) << c.what;
        // One refusal line per case also shows that the blank entry " " in the third case is
        // dropped without being logged, as only its second entry is refused there.
        EXPECT_EQ(logs.Count("a pushed ssh key was refused"), 1) << c.what << logs.Text();
        for (const auto& r : c.refused) EXPECT_EQ(logs.Count(r), 1) << c.what << logs.Text();
        // "AAAA2" occurs only in the refused entries, so any hit would mean that the text of an
        // entry reached the log.
        EXPECT_EQ(logs.Count("AAAA2"), 0) << c.what << ": the entry's text was logged";
    }
}

TEST(ApplyConfig, ARefusedKeyEntryStillRemovesTheKeysThePushLeftOut) {
    Fixture f;
    AgentConfig c;
    c.ConfigVersion = 1;
    c.SSHAuthorizedKeys = kThreeKeys;
    f.save(c);
    AgentConfig pushed;
    pushed.ConfigVersion = 2;
    // The second entry joins two valid keys with a carriage return. It is refused as a whole, so
    // neither half lands, and key 3, which the push left out, goes as well.
    pushed.SSHAuthorizedKeys = {key(1, "a"), key(2, "b") + "\r" + key(4, "d")};
    ASSERT_TRUE(f.config.ApplyConfig(f.ctx, pushed).value_or(Logic::ConfigPushOutcome{}).applied);
    ASSERT_EQ(f.effects.keyWrites.size(), 1u);
    EXPECT_EQ(f.effects.keyWrites[0], std::vector<std::string>{key(1, "a")});
    EXPECT_EQ(f.stored().SSHAuthorizedKeys, std::vector<std::string>{key(1, "a")});

    // Every entry refused: no key of the old set stays.
    pushed.ConfigVersion = 3;
    // A list with entries that are all refused is not the same as an empty list. It gives an empty
    // set that is written out, while an empty list would keep the stored keys. The version has to
    // rise to 3, or the push would be ignored as not newer.
    pushed.SSHAuthorizedKeys = {"ssh-ed25519 AAAA2 b"};
    ASSERT_TRUE(f.config.ApplyConfig(f.ctx, pushed).value_or(Logic::ConfigPushOutcome{}).applied);
    ASSERT_EQ(f.effects.keyWrites.size(), 2u);
    EXPECT_TRUE(f.effects.keyWrites[1].empty());

    // A set stored with a bad entry applies its valid ones.
    c.SSHAuthorizedKeys = {key(1, "a"), "bad"};
    // The record is saved past the merge, so "bad" is really stored and the reconciliation has to
    // filter it itself. The flag set next makes the file count as changed; otherwise nothing would
    // be written.
    f.save(c);
    f.effects.keysMatch = false;
    f.config.ReconcileSSHKeys(f.ctx);
    ASSERT_EQ(f.effects.keyWrites.size(), 3u);
    EXPECT_EQ(f.effects.keyWrites[2], std::vector<std::string>{key(1, "a")});
}

// A registry entry is judged by what the backend reads from its queue's
// device URI: one it would refuse stays out, named by its place and field,
// and the others land with their endpoints written as the backend writes
// them.
TEST(ApplyConfig, OnlyTheRegistryEntriesTheBackendWouldRefuseStayOut) {
    using Entry = DataStructures::PrinterRegistryEntry;
    // The accepted entry sits near the edges: an alternate setting of 255, a name of 71 letters, a
    // vendor id in capitals and an endpoint with a capital X. Only the endpoint is rewritten when
    // stored, so the capitals of the vendor id stay.
    const Entry good{.VendorId = "0FE6",
                     .ProductId = "811e",
                     .Name = std::string(71, 'm'),
                     .Transport = "kestova-usb",
                     .OutEndpoint = "0X02",
                     .InterfaceNumber = "0",
                     .AlternateSetting = "255"};
    // An entry with few fields set, which shows that the unset ones, the transport among them, are
    // no reason to refuse it.
    const Entry other{.VendorId = "04b8", .ProductId = "0202", .OutEndpoint = "81"};
    Entry goodStored = good, otherStored = other;
    goodStored.OutEndpoint = "0x02";
    otherStored.OutEndpoint = "0x81";
    struct Case {
        const char* field;
        std::function<void(Entry&)> edit;  // applied to a copy of good
    };
    // Each edit breaks one field. Endpoints are read as hexadecimal with or without a prefix, so
    // "100" means 256, which is more than a byte holds, just as "0x1ff" is 511. A prefix needs
    // digits after it, and blanks are not trimmed. The interface number "256" is one past the 255
    // accepted above, and the ids need exactly four digits, so "4b8" and "0e15 " both fail.
    for (const auto& c : std::vector<Case>{
             {"out_endpoint", [](Entry& e) { e.OutEndpoint = "0x1ff"; }},
             {"out_endpoint", [](Entry& e) { e.OutEndpoint = "100"; }},
             {"out_endpoint", [](Entry& e) { e.OutEndpoint = "0x"; }},
             {"out_endpoint", [](Entry& e) { e.OutEndpoint = "0xZZ"; }},
             {"out_endpoint", [](Entry& e) { e.OutEndpoint = " 0x02"; }},
             {"interface_number", [](Entry& e) { e.InterfaceNumber = "256"; }},
             {"alternate_setting", [](Entry& e) { e.AlternateSetting = "-1"; }},
             {"vendor_id", [](Entry& e) { e.VendorId = "4b8"; }},
             {"product_id", [](Entry& e) { e.ProductId = "0e15 "; }},
             {"transport", [](Entry& e) { e.Transport = "lpd"; }},
             {"queue_name_template", [](Entry& e) { e.QueueNameTemplate = std::string(65, 'q'); }},
             {"interface_class", [](Entry& e) { e.InterfaceClass = "f\tf"; }},
             {"name", [](Entry& e) { e.Name = "a\rb"; }},
         }) {
        SCOPED_TRACE(c.field);
        Fixture f;
        f.save(storedBase());
        AgentConfig pushed = storedBase();
        pushed.ConfigVersion = 6;
        // Without this flag the merge would keep the stored registry, and none of the pushed
        // entries would land.
        pushed.PrinterRegistryReported = true;
        Entry wrong = good;
        c.edit(wrong);
        // The wrong entry stands in the middle, so its name has to carry its place in the pushed
        // list, 1, while the entry after it closes the gap in the stored list.
        pushed.PrinterRegistry = {good, wrong, other};
        auto r = f.config.ApplyConfig(f.ctx, pushed);
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        EXPECT_EQ(r->refused,
                  std::vector<std::string>{std::string("printer_registry[1].") + c.field});
        // The printer stored before is gone: a refused entry is left out, not replaced by an old
        // one.
        EXPECT_EQ(f.stored().PrinterRegistry, (std::vector<Entry>{goodStored, otherStored}));
    }

    // Every form the backend reads is kept, written "0x" and two digits.
    for (const auto& [given, stored] :
         std::vector<std::pair<std::string, std::string>>{{"0X81", "0x81"},
                                                          {"81", "0x81"},
                                                          {"02", "0x02"},
                                                          {"2", "0x02"},
                                                          {"0x81", "0x81"},
                                                          {"0xAB", "0xab"},
                                                          {"", ""}}) {
        Fixture f;
        f.save(storedBase());
        AgentConfig pushed = storedBase();
        pushed.ConfigVersion = 6;
        pushed.PrinterRegistryReported = true;
        pushed.PrinterRegistry = {other};
        pushed.PrinterRegistry[0].OutEndpoint = given;
        auto r = f.config.ApplyConfig(f.ctx, pushed);
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        // The message calls front() on a list that is empty when the check passes. That works
        // because the streamed part is evaluated only when the check fails.
        EXPECT_TRUE(r->refused.empty()) << given << ": " << r->refused.front();
        ASSERT_EQ(f.stored().PrinterRegistry.size(), 1u) << given;
        EXPECT_EQ(f.stored().PrinterRegistry[0].OutEndpoint, stored) << given;
    }
}

// Refused key entries are named in the answer by their place, also when
// every entry was refused and nothing else was.
TEST(ApplyConfig, RefusedKeyEntriesAreNamed) {
    Fixture f;
    f.save(storedBase());
    AgentConfig pushed = storedBase();
    pushed.ConfigVersion = 6;
    // The answer names places 0 and 2. The empty entry at place 1 is skipped without being named,
    // yet it still counts, so the third entry stays number 2. That entry is refused although both
    // of its lines are valid keys.
    pushed.SSHAuthorizedKeys = {"ssh-ed25519 AAAA2 b", "", key(1, "a") + "\n" + key(2, "b")};
    auto r = f.config.ApplyConfig(f.ctx, pushed);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_TRUE(r->applied);
    EXPECT_EQ(r->refused,
              (std::vector<std::string>{"ssh_authorized_keys[0]", "ssh_authorized_keys[2]"}));
    EXPECT_TRUE(f.stored().SSHAuthorizedKeys.empty());
}

TEST(SameSet, CountsDuplicatesAndIgnoresOrder) {
    const std::vector<std::string> ab = {"a", "b"};
    EXPECT_TRUE(sameSet(ab, {"b", "a"}));
    EXPECT_TRUE(sameSet({}, {}));
    EXPECT_FALSE(sameSet(ab, {"a", "b", "b"}));
    // Both lists have three entries and the same distinct values, so comparing sizes and
    // membership alone would call them equal. Only counting each value tells two "a" from one.
    EXPECT_FALSE(sameSet({"a", "a", "b"}, {"a", "b", "b"}));
    EXPECT_FALSE(sameSet(ab, {"a", "c"}));
}

TEST(ApplyConfig, OnlyANewerVersionIsApplied) {
    Fixture f;
    f.save(storedBase());
    const Time before = f.stored().UpdatedAt;
    AgentConfig pushed = storedBase();
    pushed.MaintenanceWindow = "01:00-03:00";
    // The stored version is 5, so these are an unset-like 0, an older one and the same one. An
    // equal version is not newer, and skipping it is a normal answer without an error.
    for (int64_t version : {0, 4, 5}) {
        pushed.ConfigVersion = version;
        auto r = f.config.ApplyConfig(f.ctx, pushed);
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        EXPECT_FALSE(r->applied) << version;
    }
    EXPECT_EQ(f.stored().MaintenanceWindow, "02:00-04:00");
    EXPECT_EQ(f.stored().UpdatedAt, before);
    // Every applied push sets the sources, even one that changes nothing, so an empty list shows
    // that the effects were not run.
    EXPECT_TRUE(f.effects.sources.empty());

    pushed.ConfigVersion = 6;
    TestSupport::LogCapture logs;
    auto r = f.config.ApplyConfig(f.ctx, pushed);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->applied);
    EXPECT_EQ(f.stored().MaintenanceWindow, "01:00-03:00");
    EXPECT_EQ(f.stored().ConfigVersion, 6);
    EXPECT_EQ(logs.Count("agent config applied config_version=6 changed=maintenance_window"), 1)
        << logs.Text();
}

TEST(ApplyConfig, APushThatChangesNothingNamedStillSavesAndSetsTheSources) {
    Fixture f;
    f.save(storedBase());
    const Time before = f.stored().UpdatedAt;
    // With this answer the push still asks for the sources, but must not log them as rewritten.
    f.effects.sourcesAnswer = {.changed = false};
    AgentConfig pushed = storedBase();
    pushed.ConfigVersion = 6;
    TestSupport::LogCapture logs;
    ASSERT_TRUE(f.config.ApplyConfig(f.ctx, pushed).value_or(Logic::ConfigPushOutcome{}).applied);
    EXPECT_GE(f.stored().UpdatedAt, before);
    // The pushed record has no time of its own, so a set time here shows that saving stamps the
    // record instead of taking over the pushed value. The comparison above it allows equal times,
    // as two saves may fall in the same clock tick.
    EXPECT_NE(f.stored().UpdatedAt, Time{});
    // The suite is "stable" because the record has no suite and the wave stands in for it.
    EXPECT_EQ(f.effects.sources,
              (std::vector<std::pair<std::string, std::string>>{{pushed.AptURI, "stable"}}));
    EXPECT_TRUE(f.effects.keyWrites.empty());
    EXPECT_TRUE(f.effects.passwords.empty());
    EXPECT_EQ(logs.Count("agent config applied config_version=6 changed=\"\""), 1) << logs.Text();
    EXPECT_EQ(logs.Count("apt sources rewritten"), 0);
}

// Keys are written only when the set differs, and the password is rotated only when it is new,
// whereas the sources are set exactly once in every case.
TEST(ApplyConfig, EffectsFollowWhatChanged) {
    struct Case {
        const char* name;
        std::function<void(AgentConfig&)> push;
        size_t keyWrites;
        std::string suite;  // the suite the sources get
        size_t passwords;
    };
    for (const auto& tc : std::vector<Case>{
             {"no keys over three", [](AgentConfig& p) { p.SSHAuthorizedKeys.clear(); }, 0,
              "stable", 0},
             {"keys reordered",
              [](AgentConfig& p) { std::swap(p.SSHAuthorizedKeys[0], p.SSHAuthorizedKeys[1]); }, 0,
              "stable", 0},
             {"a key removed", [](AgentConfig& p) { p.SSHAuthorizedKeys.pop_back(); }, 1, "stable",
              0},
             {"the suite wins over the wave",
              [](AgentConfig& p) {
                  // Both fields are set, so the result "canary" can only come from the suite
                  // taking precedence over the wave.
                  p.AptSuite = "canary";
                  p.Wave = "stable";
              },
              0, "canary", 0},
             {"a new password is rotated", [](AgentConfig& p) { p.RustDeskPassword = "rd-new"; }, 0,
              "stable", 1},
         }) {
        Fixture f;
        f.save(storedBase());
        AgentConfig pushed = storedBase();
        pushed.ConfigVersion = 6;
        tc.push(pushed);
        ASSERT_TRUE(
            f.config.ApplyConfig(f.ctx, pushed).value_or(Logic::ConfigPushOutcome{}).applied)
            << tc.name;
        EXPECT_EQ(f.effects.keyWrites.size(), tc.keyWrites) << tc.name;
        ASSERT_EQ(f.effects.sources.size(), 1u) << tc.name;
        EXPECT_EQ(f.effects.sources[0].second, tc.suite) << tc.name;
        EXPECT_EQ(f.effects.passwords.size(), tc.passwords) << tc.name;
    }
}

TEST(ApplyConfig, FailedEffectsAreLoggedAndThePushStaysApplied) {
    Fixture f;
    // All three effects fail at once, so the three log lines below also show that one failure does
    // not stop the effects after it.
    f.effects.keysError = Error::New("disk full");
    f.effects.passwordError = Error::New("no client");
    f.effects.sourcesAnswer = {.error = Error::New("no sources file")};
    AgentConfig pushed;
    pushed.ConfigVersion = 1;
    pushed.SSHAuthorizedKeys = kThreeKeys;
    pushed.RustDeskPassword = "rd-secret-7";
    pushed.AptURI = "https://apt.example/";
    TestSupport::LogCapture logs;
    auto r = f.config.ApplyConfig(f.ctx, pushed);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->applied);
    // The push is saved although its effects failed. The same version sent again is then no longer
    // newer and does not repeat them; for the keys and the sources that is left to the
    // reconciliation.
    EXPECT_EQ(f.stored().ConfigVersion, 1);
    EXPECT_EQ(logs.Count("applying the ssh key set failed error=\"disk full\""), 1);
    EXPECT_EQ(logs.Count("rotating the rustdesk password failed"), 1);
    EXPECT_EQ(
        logs.Count("rewriting the apt sources file failed uri=https://apt.example/ suite=\"\""), 1)
        << logs.Text();
    EXPECT_EQ(logs.Count("rd-secret-7"), 0) << "the password is never logged";
}

TEST(ApplyConfig, UnreadableOrUnsavableConfigurationFailsThePush) {
    Fixture f;
    AgentConfig pushed;
    pushed.ConfigVersion = 1;
    // The keys are there so that an effect run in spite of the failure would be recorded.
    pushed.SSHAuthorizedKeys = kThreeKeys;
    // A directory where the file should be: neither read nor written.
    ASSERT_EQ(::mkdir(f.dir.Join("state/config.json").c_str(), 0700), 0);
    auto r = f.config.ApplyConfig(f.ctx, pushed);
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(f.effects.keyWrites.empty()) << "nothing is carried out";
}

TEST(ReconcileAptSources, FollowsTheStoredConfiguration) {
    struct Case {
        const char* name;
        AgentConfig stored;
        bool changed;
        const char* error;  // the answer of the sources file, none when null
        std::vector<std::pair<std::string, std::string>> want;
        const char* wantLog;
    };
    AgentConfig waveOnly, suiteAndURI;
    waveOnly.Wave = "canary";
    suiteAndURI.Wave = "stable";
    suiteAndURI.AptSuite = "bookworm canary";
    suiteAndURI.AptURI = "https://apt.example/";
    // A suite of two words is handed on as one string, and it takes precedence over the wave
    // "stable".
    const std::pair<std::string, std::string> both{"https://apt.example/", "bookworm canary"};
    for (const auto& tc : std::vector<Case>{
             {"nothing pushed", AgentConfig{}, false, nullptr, {}, nullptr},
             {"the wave as suite",
              waveOnly,
              true,
              nullptr,
              {{"", "canary"}},
              "the apt sources file did not match the pushed configuration and was rewritten"},
             {"unchanged", suiteAndURI, false, nullptr, {both}, nullptr},
             {"failed", suiteAndURI, false, "gone", {both}, nullptr},
         }) {
        Fixture f;
        f.save(tc.stored);
        f.effects.sourcesAnswer.changed = tc.changed;
        // The flag and the error are set separately, so the failing case answers an error with
        // changed still false.
        if (tc.error) f.effects.sourcesAnswer.error = Error::New(tc.error);
        TestSupport::LogCapture logs;
        f.config.ReconcileAptSources(f.ctx);
        EXPECT_EQ(f.effects.sources, tc.want) << tc.name;
        // The text is counted in every case, so the unchanged and the failed case must not log it.
        // An empty record must not even ask for the sources.
        EXPECT_EQ(logs.Count("apt sources file"), tc.wantLog ? 1 : 0) << tc.name;
        if (tc.wantLog) {
            EXPECT_EQ(logs.Count(tc.wantLog), 1) << tc.name;
        }
    }
}

TEST(ReconcileSSHKeys, RewritesTheStoredKeysOnlyWhenTheFileLostThem) {
    Fixture f;
    f.config.ReconcileSSHKeys(f.ctx);
    EXPECT_TRUE(f.effects.keyWrites.empty()) << "no keys pushed yet";
    AgentConfig c;
    c.SSHAuthorizedKeys = kThreeKeys;
    f.save(c);
    f.config.ReconcileSSHKeys(f.ctx);
    EXPECT_TRUE(f.effects.keyWrites.empty()) << "the file matches";
    // Only now does the file count as changed. The keys written are the stored ones, all three in
    // their stored order.
    f.effects.keysMatch = false;
    TestSupport::LogCapture logs;
    f.config.ReconcileSSHKeys(f.ctx);
    ASSERT_EQ(f.effects.keyWrites.size(), 1u);
    EXPECT_EQ(f.effects.keyWrites[0], kThreeKeys);
    EXPECT_EQ(logs.Count("the managed ssh keys did not match"), 1);
}

TEST(StoreTOTPSecret, KeepsThePreviousSecretAndWritesNothingForTheSameOne) {
    Fixture f;
    AgentConfig c;
    c.TOTPSecret = "FIRSTAAA";
    c.ConfigVersion = 3;
    f.save(c);
    // An empty secret is accepted and ignored. Had it been stored, the next call would have moved
    // an empty value, not "FIRSTAAA", into the previous place.
    ASSERT_FALSE(f.config.StoreTOTPSecret(f.ctx, ""));
    ASSERT_FALSE(f.config.StoreTOTPSecret(f.ctx, "SECONDAA"));
    EXPECT_EQ(f.stored().TOTPSecret, "SECONDAA");
    EXPECT_EQ(f.stored().PreviousTOTPSecret, "FIRSTAAA");
    // Storing a secret leaves the version alone, so a push numbered 4 still counts as newer
    // afterwards.
    EXPECT_EQ(f.stored().ConfigVersion, 3);
    const Time at = f.stored().UpdatedAt;
    ASSERT_FALSE(f.config.StoreTOTPSecret(f.ctx, "SECONDAA"));
    // Treating the same secret as a new one would copy "SECONDAA" into the previous place and lose
    // "FIRSTAAA".
    EXPECT_EQ(f.stored().PreviousTOTPSecret, "FIRSTAAA");
    EXPECT_EQ(f.stored().UpdatedAt, at);
    // One the login cannot decode is refused and changes nothing.
    for (const char* bad : {"not base32 at all !!", "SECOND", "S0", "   "}) {
        // Base32 has neither "0" nor "!" in its alphabet, and six characters are a length that no
        // whole number of bytes encodes to. A blank string is refused as well, unlike the empty
        // one, which is ignored.
        Error err = f.config.StoreTOTPSecret(f.ctx, bad);
        EXPECT_TRUE(Is(err, error::kInvalidData)) << bad;
        EXPECT_EQ(f.stored().TOTPSecret, "SECONDAA") << bad;
        EXPECT_EQ(f.stored().UpdatedAt, at) << bad;
    }
    struct stat st {};
    ASSERT_EQ(::stat(f.dir.Join("state/config.json").c_str(), &st), 0);
    // The file holds the login secrets, so only its owner may read or write it, and the same goes
    // for its directory. The mask drops the file type bits from the mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(f.dir.Join("state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // No secret writes no file.
    Fixture empty;
    // A fresh fixture is needed, as the first one already has a configuration file.
    ASSERT_FALSE(empty.config.StoreTOTPSecret(empty.ctx, ""));
    EXPECT_FALSE(File::Exists(empty.dir.Join("state/config.json")));
}

// Pushes and secret stores from several tasks at once: no push or secret is
// lost and the version never goes back.
TEST(ApplyConfig, ConcurrentPushesAndSecretStoresDoNotInterleave) {
    Fixture f;
    std::vector<std::thread> tasks;
    // Each task needs its own copy of t, as the loop goes on changing it, while the fixture is
    // shared by reference and outlives the tasks, which are joined below.
    for (int t = 0; t < 4; t++)
        tasks.emplace_back([&, t] {
            for (int i = 1; i <= 10; i++) {
                AgentConfig p;
                // The versions never repeat: task 0 sends 4, 8 up to 40 and task 3 sends 7, 11 up
                // to 43. Many pushes arrive after a higher one and are skipped, which is why their
                // results are ignored.
                p.ConfigVersion = i * 4 + t;
                p.Wave = "stable";
                (void)f.config.ApplyConfig(f.ctx, p);
            }
        });
    tasks.emplace_back([&] {
        for (int i = 0; i < 20; i++)
            EXPECT_FALSE(f.config.StoreTOTPSecret(f.ctx, std::string("S") + char('A' + i)));
    });
    for (auto& t : tasks) t.join();
    AgentConfig c = f.stored();
    // 43 is 10 * 4 + 3, the highest version sent. It is newer than any other, so it is applied in
    // whatever order the tasks run, and nothing may replace it later.
    EXPECT_EQ(c.ConfigVersion, 43);
    // One task stores the secrets in order, so the last is "S" and 'A' + 19, which is 'T'. The
    // pushes carry no secret and keep the stored one; a push that read the record before a secret
    // was stored and saved it afterwards would bring an older secret back.
    EXPECT_EQ(c.TOTPSecret, "ST");
}

// Every pushed value is checked by the rule of the place that uses it: a
// refused one keeps the stored value and is named by its field, the rest
// of the push applies.
TEST(ApplyConfig, ValuesThatTheirUsersWouldRefuseAreNotApplied) {
    struct Case {
        std::string field;
        std::function<void(AgentConfig&)> push;
    };
    // Each row breaks one rule: an origin may not hold a line break, path, user name, port 0 or
    // foreign scheme; a suite may not begin like an option; and a window needs two different
    // times. The secret "JBSWY3DPEHPK3P" has 14 characters, a length Base32 cannot produce, and
    // "JBSWY3DP==" has padding after a full group of eight.
    std::vector<Case> refused = {
        {"portal_origin", [](AgentConfig& c) { c.PortalOrigin = "http://a\r\nX-Injected: 1"; }},
        {"portal_origin", [](AgentConfig& c) { c.PortalOrigin = "https://portal.example/path"; }},
        {"portal_origin", [](AgentConfig& c) { c.PortalOrigin = "https://u@portal.example"; }},
        {"portal_origin", [](AgentConfig& c) { c.PortalOrigin = "https://portal.example:0"; }},
        {"portal_origin", [](AgentConfig& c) { c.PortalOrigin = "javascript://x"; }},
        {"apt_suite", [](AgentConfig& c) { c.AptSuite = "-oAPT::x=y"; }},
        {"wave", [](AgentConfig& c) { c.Wave = "stable\nSigned-By: /x"; }},
        {"apt_uri", [](AgentConfig& c) { c.AptURI = "ftp://mirror.example/debian"; }},
        {"apt_uri", [](AgentConfig& c) { c.AptURI = "https://u:p@mirror.example/"; }},
        {"maintenance_window", [](AgentConfig& c) { c.MaintenanceWindow = "-1"; }},
        {"maintenance_window", [](AgentConfig& c) { c.MaintenanceWindow = "02:00-02:00"; }},
        {"network_test_targets", [](AgentConfig& c) { c.NetworkTestTargets = {"-c99999"}; }},
        {"network_test_targets",
         [](AgentConfig& c) {
             // One bad target refuses the whole list, and the valid "example.org" is not kept
             // either. Registry and key lists differ here, as they lose only the bad entries. The
             // name in the answer therefore has no place number.
             c.NetworkTestTargets = {"example.org", "x;id"};
         }},
        {"network_test_targets",
         [](AgentConfig& c) { c.NetworkTestTargets = std::vector<std::string>(17, "a.example"); }},
        {"heartbeat_interval_s", [](AgentConfig& c) { c.HeartbeatIntervalSeconds = INT64_MAX; }},
        {"heartbeat_interval_s", [](AgentConfig& c) { c.HeartbeatIntervalSeconds = -1; }},
        {"totp_secret", [](AgentConfig& c) { c.TOTPSecret = "NEW\x01SECRET"; }},
        {"totp_secret", [](AgentConfig& c) { c.TOTPSecret = "not base32 at all !!"; }},
        {"totp_secret", [](AgentConfig& c) { c.TOTPSecret = "JBSWY3DPEHPK3P"; }},
        {"previous_totp_secret", [](AgentConfig& c) { c.PreviousTOTPSecret = "JBSWY3DP=="; }},
        {"rustdesk_password", [](AgentConfig& c) { c.RustDeskPassword = "pw\n"; }},
    };
    for (const auto& tc : refused) {
        SCOPED_TRACE(tc.field);
        Fixture f;
        AgentConfig old = storedBase();
        // A stored target makes the difference visible between keeping the old list and emptying
        // it. The push below carries the same list, so that the row's own edit is the only one
        // refused.
        old.NetworkTestTargets = {"1.1.1.1"};
        old.HeartbeatIntervalSeconds = 60;
        f.save(old);
        AgentConfig pushed = storedBase();
        pushed.ConfigVersion = 6;
        pushed.NetworkTestTargets = old.NetworkTestTargets;
        pushed.HeartbeatIntervalSeconds = 60;
        pushed.DiskFullPercentThreshold = 91;  // applies beside the refusal
        tc.push(pushed);
        TestSupport::LogCapture logs;
        auto r = f.config.ApplyConfig(f.ctx, pushed);
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        EXPECT_TRUE(r->applied);
        // The comparison is with the full list, so a refusal must not drag other fields along.
        EXPECT_EQ(r->refused, std::vector<std::string>{tc.field});
        AgentConfig now = f.stored();
        EXPECT_EQ(now.ConfigVersion, 6);
        EXPECT_EQ(now.DiskFullPercentThreshold, 91);
        EXPECT_EQ(now.PortalOrigin, old.PortalOrigin);
        EXPECT_EQ(now.AptSuite, old.AptSuite);
        EXPECT_EQ(now.Wave, old.Wave);
        EXPECT_EQ(now.AptURI, old.AptURI);
        EXPECT_EQ(now.MaintenanceWindow, old.MaintenanceWindow);
        EXPECT_EQ(now.NetworkTestTargets, old.NetworkTestTargets);
        EXPECT_EQ(now.HeartbeatIntervalSeconds, old.HeartbeatIntervalSeconds);
        EXPECT_EQ(now.TOTPSecret, old.TOTPSecret);
        // A refused new secret must not move the stored one into the previous place, so both
        // secrets have to be unchanged.
        EXPECT_EQ(now.PreviousTOTPSecret, old.PreviousTOTPSecret);
        EXPECT_EQ(now.RustDeskPassword, old.RustDeskPassword);
        EXPECT_EQ(now.PrinterRegistry, old.PrinterRegistry);
        EXPECT_EQ(logs.Count("a pushed configuration value was refused field=" + tc.field), 1)
            << logs.Text();
        // The sources keep the stored values; no password rotation runs.
        ASSERT_EQ(f.effects.sources.size(), 1u);
        EXPECT_EQ(f.effects.sources[0], std::make_pair(old.AptURI, old.Wave));
        EXPECT_TRUE(f.effects.passwords.empty());
    }

    // What their users take passes: origins with a port or an IPv6 host, a
    // file archive, a window over midnight, names and addresses, no value.
    Fixture f;
    f.save(storedBase());
    AgentConfig good = storedBase();
    good.ConfigVersion = 6;
    good.PortalOrigin = "http://[fd00::1]:8443";
    good.AptURI = "file:///srv/mirror";
    good.AptSuite = "bookworm bookworm-updates";
    good.MaintenanceWindow = "23:00-01:00";
    // Blanks around a target and an empty entry are accepted, and so are names next to IPv4 and
    // IPv6 addresses.
    good.NetworkTestTargets = {" 10.0.0.1 ", "", "fd00::2", "mirror.example"};
    // 86400 is 24 * 3600, exactly kMaxHeartbeatIntervalSeconds, so the limit itself is still
    // allowed.
    good.HeartbeatIntervalSeconds = 86400;
    // Small letters and surrounding blanks do not make a secret invalid. It is stored just as it
    // was sent, not in a cleaned form, as the check below shows.
    good.TOTPSecret = " jbswy3dpehpk3pxp ";
    auto r = f.config.ApplyConfig(f.ctx, good);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->refused.empty()) << r->refused.front();
    EXPECT_EQ(f.stored().PortalOrigin, "http://[fd00::1]:8443");
    EXPECT_EQ(f.stored().TOTPSecret, " jbswy3dpehpk3pxp ");
    // The version has to rise again for the second push to be looked at. It covers the default
    // port written out and an empty window, which is taken and clears the stored one.
    good.ConfigVersion = 7;
    good.PortalOrigin = "https://portal.example:443";
    good.MaintenanceWindow = "";
    r = f.config.ApplyConfig(f.ctx, good);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->refused.empty()) << r->refused.front();
    EXPECT_EQ(f.stored().MaintenanceWindow, "");
}

}  // namespace
}  // namespace Logic
