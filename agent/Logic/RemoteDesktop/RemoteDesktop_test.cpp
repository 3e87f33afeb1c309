/*
 * Tests the remote desktop area on real files in a temporary root, with the service manager and
 * the client program replaced by a scripted runner. A typical test configures the area once,
 * changes the client's files behind its back, runs a drift check and compares the commands run,
 * the events sent, the file contents and the stored record. The changes must follow the
 * configuration, which writes the file and marks where later commands are counted from. Time
 * stands still unless a test moves the fixture's clock, and the confirmation wait is a hook, not a
 * sleep.
 */
#include "agent/Logic/RemoteDesktop/RemoteDesktop.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Provisioning.h"
#include "agent/pkg/enums/error.h"
#include "base/Format.h"
#include "base/Fsync.h"
#include "tests/support/FakeBin.h"
#include "tests/support/FakeRunner.h"
#include "tests/support/FileMode.h"
#include "tests/support/StubAreas.h"
#include "tests/support/Testing.h"

namespace Logic {
namespace {

using TestSupport::FakeRunner;
using Lines = std::vector<std::string>;

const std::string kPassword = "Till#2024-support";
// The fixture writes this id to the machine-id file and storedFor encodes with it directly. The
// two must agree, or a password planted by a test could not be read back by the store.
const std::string kMachineId = "3f9a1c0e5b7d4e2a8c6f1b0d9e7a5c3b";
// The command lines are compared as whole strings, both in the fixture's handler and in the
// expected call lists, so they must match the joined arguments exactly, unit name included.
const std::string kStop = "systemctl stop kestova-rustdesk.service";
const std::string kStart = "systemctl start kestova-rustdesk.service";
const std::string kUnmask = "systemctl unmask kestova-rustdesk.service";
const std::string kEnable = "systemctl enable --now kestova-rustdesk.service";
const std::string kGetId = "kestova-rustdesk --get-id";

// Events as text, and a switch to refuse them.
struct RecordingEvents : TestSupport::StubLink {
    std::vector<std::string> sent;
    Error refuse;
    // Counts refused reports too, while sent holds the accepted ones; the difference shows a
    // delivery that was tried and failed.
    int attempts = 0;
    Error ReportEvent(const Context&, std::string_view name,
                      const google::protobuf::Message* payload) override {
        attempts++;
        if (refuse) return refuse;
        std::string text;
        google::protobuf::TextFormat::Printer printer;
        // Single-line mode leaves a space after the last field, which TrimSpace removes, so an
        // expected event can be written as one plain string.
        printer.SetSingleLineMode(true);
        printer.PrintToString(*payload, &text);
        sent.push_back(std::string(name) + ": " + TrimSpace(text));
        return {};
    }
};

// The real store of the client's files with one operation overridden.
struct ForgetfulStore : RustDeskConfig::RustDeskPasswordStore {
    // Must be set before the area uses the store, since the overrides forward to it without a
    // check.
    std::shared_ptr<RustDeskConfig::Store> real;
    bool lieOnMatch = false;      // the written password never reads back
    bool ignoreRestores = false;  // restores "succeed" and change nothing
    Result<bool> PermanentPasswordMatches(const std::string& p) const override {
        // A successful answer of false, not an error, so the caller takes the path for a password
        // that did not apply rather than the one for an unreadable file. Read stays truthful.
        if (lieOnMatch) return false;
        return real->PermanentPasswordMatches(p);
    }
    Result<RustDeskConfig::Reading> Read(const std::string& p) const override {
        return real->Read(p);
    }
    Result<bool> RemoveProxy() const override { return real->RemoveProxy(); }
    Error RestorePermanentPassword(const std::string& p, const std::string& s) const override {
        // Reports success with the file untouched. Read still goes to the real file, so the drift
        // is found again when the repair is read back.
        if (ignoreRestores) return {};
        return real->RestorePermanentPassword(p, s);
    }
    Error SetPermanentPassword(const std::string& p) const override {
        return real->SetPermanentPassword(p);
    }
};

// The area over a real state store, the real store of the client's files
// under a temporary root, and the service manager and the client behind a
// fake runner that keeps the unit's state.
struct Fixture {
    // Members are initialised in the order they are declared: dir, main, second, machineId and
    // state are built from tmp, and main and second from dir, so this order must be kept.
    TestSupport::TempDir tmp;
    std::string dir = tmp.Join("root/.config/kestova-rustdesk");
    std::string main = dir + "/kestova-rustdesk.toml";
    std::string second = dir + "/kestova-rustdesk2.toml";
    std::string machineId = tmp.Join("etc/machine-id");
    std::shared_ptr<StateStore::FileStore> state =
        std::make_shared<StateStore::FileStore>(tmp.Join("state"));
    std::shared_ptr<ForgetfulStore> files = std::make_shared<ForgetfulStore>();
    FakeRunner runner;
    // The runtime's clock reads this member at each call, so a test moves time by assigning to it.
    Time now = Time::FromUnix(1'800'000'000, 0);
    Runtime runtime{[this] { return now; }, {}};
    RecordingEvents events;
    bool installed = true;
    bool running = true;
    std::string clientId = "123456789";
    std::vector<Duration> waits;
    // Runs during the confirmation wait.
    std::function<void()> duringWait;
    // The main file as the client saw it when it was started again.
    std::string atStart;
    // Declared after the runtime, the events and the state its callbacks use, so that it is
    // destroyed before them; the area keeps references to the runtime and the link.
    std::unique_ptr<RemoteDesktop> area;
    Context ctx = Context::Background();

    Fixture() {
        // An Error is true when it carries a failure, so EXPECT_FALSE means the call succeeded; a
        // Result is the other way round. EXPECT is used here because the ASSERT macros return from
        // the function, which a constructor does not allow.
        EXPECT_FALSE(state->Init(ctx));
        EXPECT_FALSE(File::MkdirAll(tmp.Join("etc"), 0700));
        EXPECT_FALSE(File::WriteAtomic(machineId, kMachineId + "\n"));
        files->real = std::make_shared<RustDeskConfig::Store>(main, std::vector{machineId});
        // The handler is asked before the table of failing commands. Returning nullopt passes the
        // command on to that table and then to the default answer, so running follows the commands
        // issued, not their exit status.
        runner.Handle([this](const Exec::Command& cmd) -> std::optional<Exec::Output> {
            const std::string line = FakeRunner::Line(cmd.argv);
            if (line == kStop) running = false;
            if (line == kStart) {
                running = true;
                // A missing file gives an empty string here but "<missing>" in content(), so a
                // test comparing the two cannot pass just because the file was absent both times.
                atStart = File::Read(main).value_or("");
            }
            if (line == kGetId) return FakeRunner::Exited(0, clientId + "\n");
            return std::nullopt;
        });
        // Commands that nothing else answers succeed, so a test names just the one it wants to
        // fail.
        runner.Otherwise(FakeRunner::Exited(0));
        // The id reader is left empty, so the id is read by running the client and shows up as a
        // command in the call lists. The confirmation time keeps its default of 2 s.
        area = std::make_unique<RemoteDesktop>(
            runtime, RemoteDesktopAreas{.link = events},
            RemoteDesktopOptions{
                .stateStore = state,
                .systemd = std::make_shared<Systemd::Client>(
                    Systemd::Client::Options{.runner = runner.Runner()}),
                .rustDeskConfig = files,
                .runner = runner.Runner(),
                .rustDeskPresent = [this] { return installed; },
                .confirmWait =
                    [this](Duration d) {
                        // The wait is noted before the hook runs, and the clock does not advance.
                        // Whatever the hook writes is what the second reading finds.
                        waits.push_back(d);
                        if (duringWait) duringWait();
                    },
            });
    }

    // An enrolled terminal configured with the password, the client's file
    // written by the agent and recorded.
    void configured(const std::string& password = kPassword) {
        // Enrolment and the saved password are both needed: without either one a drift check
        // returns before it reads anything.
        ASSERT_FALSE(state->SetEnrolled(ctx, true));
        ASSERT_FALSE(state->SaveConfig(ctx, {.RustDeskPassword = password}));
        DataStructures::Provisioning p;
        p.RustDeskPassword = password;
        // The result is true when the step was skipped, so a configured terminal needs a success
        // holding false.
        auto skipped = area->ConfigureRustDesk(ctx, p);
        ASSERT_TRUE(skipped) << skipped.error().Text();
        ASSERT_FALSE(*skipped);
        // The first configuration runs five commands (unmask, stop, start, enable, get-id), so
        // this becomes 5 and calls() begins with the sixth.
        calls0 = runner.Lines().size();
    }
    // The calls since the terminal was configured.
    size_t calls0 = 0;
    Lines calls() const {
        Lines all = runner.Lines();
        return Lines(all.begin() + long(calls0), all.end());
    }
    DataStructures::RustDeskRecord record() {
        // With nothing saved the record's fields are empty, which the failure cases use to show
        // that nothing was recorded.
        return state->Get(ctx, StateStore::records::kRustDesk).value;
    }
    std::string content(const std::string& p) { return File::Read(p).value_or("<missing>"); }
    void put(const std::string& p, const std::string& text) {
        ASSERT_FALSE(File::MkdirAll(dir, 0700));
        ASSERT_FALSE(File::WriteAtomic(p, text));
    }
    // Rewrites the main file's top-level keys as somebody else would; keys
    // other than the password and the salt go on a new first line.
    void tamper(RustDeskConfig::TopLevel fields) {
        // Keys other than the password and the salt are moved out of the map into new lines at the
        // top, because in TOML a key placed after a table header would belong to that table. For
        // {"id", "987654321"} the line is id = '987654321' and the map is left empty. Values are
        // quoted without escaping, so they must not contain a single quote.
        std::string added;
        for (auto it = fields.begin(); it != fields.end();) {
            if (it->first == "password" || it->first == "salt") {
                ++it;
                continue;
            }
            added += it->first + " = '" + it->second + "'\n";
            // erase returns the next element, so the loop must not advance again or it would skip
            // one.
            it = fields.erase(it);
        }
        put(main, added + RustDeskConfig::setTopLevelFields(content(main), fields));
    }
    // Gives a well-formed stored password for this machine, so a tampered file holds a genuinely
    // different password or salt and not unreadable text.
    std::string storedFor(const std::string& password, const std::string& salt) {
        return RustDeskConfig::EncodeStorage(password, salt, kMachineId).value();
    }
};

using TestSupport::ModeOf;

// An empty recorded salt or id means nothing is known yet and is not compared. On the reading's
// side the two differ: a missing id is no drift, but a missing salt is, as with "s" recorded
// against "" in the fourth case.
TEST(RustDeskDrift, ComparesInItsOrder) {
    using R = RustDeskConfig::Reading;
    struct Case {
        // Filled by position, salt first and then id: {"s", "1"} is salt "s" and id "1".
        DataStructures::RustDeskRecord rec;
        R reading;
        Lines fields;
    } cases[] = {
        {{"s", "1"}, {.Id = "1", .Salt = "s", .PasswordMatches = true}, {}},
        {{}, {.Id = "1", .Salt = "s", .PasswordMatches = true}, {}},         // nothing recorded yet
        {{"s", "1"}, {.Id = "", .Salt = "s", .PasswordMatches = true}, {}},  // id unknown
        {{"s", "1"},
         {.Id = "2", .Salt = "", .PasswordMatches = false, .Proxy = true},
         {"password", "salt", "id", "proxy"}},
        {{"s", ""}, {.Id = "2", .Salt = "t", .PasswordMatches = true}, {"salt"}},
    };
    for (const auto& c : cases) EXPECT_EQ(rustDeskDrift(c.rec, c.reading), c.fields);
}

TEST(RustDeskClient, IdAndPresenceFromTheProgram) {
    TestSupport::FakeBin bin({"kestova-rustdesk"});
    // Answers once; the second call falls to the next rule. Trimming removes the outer spaces and
    // the newline but keeps the spaces inside the id.
    bin.On("kestova-rustdesk", {"--get-id"}, {.out = "  123 456 789 \n", .times = 1});
    bin.On("kestova-rustdesk", {"--get-id"}, {.err = "no id yet", .exit = 2});
    const auto ctx = Context::Background();
    EXPECT_EQ(getRustDeskId(ctx, bin.Runner()).value_or("?"), "123 456 789");
    auto failed = getRustDeskId(ctx, bin.Runner());
    ASSERT_FALSE(failed);
    // The error carries the program and its exit status, not what it printed on stderr.
    EXPECT_EQ(failed.error().Text(), "kestova-rustdesk: exit status 2");
    EXPECT_EQ(bin.Calls("kestova-rustdesk").size(), 2u);

    // The runner reaches the fake program without the search path, so the presence check stays
    // false until the program is activated.
    EXPECT_FALSE(rustDeskOnPath());
    auto onPath = bin.Activate();
    EXPECT_TRUE(rustDeskOnPath());
}

TEST(RustDeskProvisioning, SetsThePasswordStartsTheClientAndRecords) {
    Fixture f;
    TestSupport::LogCapture logs;
    DataStructures::Provisioning p;
    p.RustDeskPassword = kPassword;
    auto skipped = f.area->ConfigureRustDesk(f.ctx, p);
    ASSERT_TRUE(skipped) << skipped.error().Text();
    EXPECT_FALSE(*skipped);
    // The unmask has to come first because systemd refuses to start a masked unit. Stop and start
    // enclose the write, and the id is asked last, when the client is running again.
    EXPECT_EQ(f.runner.Lines(), (Lines{kUnmask, kStop, kStart, kEnable, kGetId}));
    EXPECT_TRUE(f.running);

    // Written while the client was stopped, private, and readable with the key.
    EXPECT_EQ(f.atStart, f.content(f.main));
    EXPECT_EQ(ModeOf(f.dir), 0700u);
    EXPECT_EQ(ModeOf(f.main), 0600u);
    auto reading = f.files->Read(kPassword);
    ASSERT_TRUE(reading);
    EXPECT_TRUE(reading->PasswordMatches);
    // The record takes the salt that is actually in the file; later drift checks compare against
    // it.
    EXPECT_EQ(f.record().Salt, reading->Salt);
    EXPECT_EQ(f.record().Id, "123456789");
    EXPECT_EQ(f.area->LastRustDeskId(), "123456789");
    EXPECT_EQ(logs.Count("rustdesk permanent password applied and verified"), 1);
    EXPECT_EQ(logs.Text().find(kPassword), std::string::npos) << "the password is never logged";
}

TEST(RustDeskProvisioning, SkipsWithoutAPasswordOrAClient) {
    Fixture f;
    TestSupport::LogCapture logs;
    DataStructures::Provisioning p;
    // True means skipped, and value_or(false) makes an error fail the check too. A missing
    // password is skipped silently, while a missing client below leaves one log line.
    EXPECT_TRUE(f.area->ConfigureRustDesk(f.ctx, p).value_or(false));
    EXPECT_EQ(logs.Lines().size(), 0u);

    f.installed = false;
    p.RustDeskPassword = kPassword;
    EXPECT_TRUE(f.area->ConfigureRustDesk(f.ctx, p).value_or(false));
    EXPECT_EQ(logs.Count("no rustdesk client on this terminal, remote support not configured"), 1);
    EXPECT_TRUE(f.runner.Lines().empty());
    EXPECT_FALSE(File::Exists(f.main));
}

// Each case breaks one step and lists the commands that still run. A failed unmask or stop ends
// the run at once, a failed write still starts the client again so that it is not left stopped,
// and a password that does not read back ends it before the enable and the id query.
TEST(RustDeskProvisioning, Failures) {
    struct Case {
        std::string name;
        std::string failing;  // this command exits 1
        bool noMachineId = false, lie = false;
        Lines lines;
        std::string error;
    } cases[] = {
        {"unmask", kUnmask, false, false, {kUnmask}, "exit status 1"},
        {"stop: nothing written", kStop, false, false, {kUnmask, kStop}, "systemctl stop"},
        {"start after the write",
         kStart,
         false,
         false,
         {kUnmask, kStop, kStart},
         "systemctl start"},
        {"write: the client is started again",
         "",
         true,
         false,
         {kUnmask, kStop, kStart},
         "writing the rustdesk permanent password: no machine id"},
        {"read back",
         "",
         false,
         true,
         {kUnmask, kStop, kStart},
         "the rustdesk permanent password did not apply"},
        {"enable", kEnable, false, false, {kUnmask, kStop, kStart, kEnable}, "exit status 1"},
        {"id",
         kGetId,
         false,
         false,
         {kUnmask, kStop, kStart, kEnable, kGetId},
         "kestova-rustdesk: exit status 1"},
    };
    for (const auto& c : cases) {
        Fixture f;
        if (!c.failing.empty()) f.runner.Fails(c.failing, 1);
        if (c.noMachineId) {
            // Without the machine id the password cannot be encoded, which makes the write itself
            // fail while the client is stopped.
            ASSERT_FALSE(File::Remove(f.machineId));
        }
        f.files->lieOnMatch = c.lie;
        if (c.failing == kGetId)  // the handler answers the id; let the table fail it
            f.runner.Handle([](const Exec::Command&) { return std::nullopt; });
        DataStructures::Provisioning p;
        p.RustDeskPassword = kPassword;
        auto got = f.area->ConfigureRustDesk(f.ctx, p);
        ASSERT_FALSE(got) << c.name;
        EXPECT_NE(got.error().Text().find(c.error), std::string::npos)
            << c.name << ": " << got.error().Text();
        EXPECT_EQ(f.runner.Lines(), c.lines) << c.name;
        if (c.failing == kStop) {
            EXPECT_FALSE(File::Exists(f.main)) << c.name;
        }
        // This holds for the id case as well, where the password is already in the file:
        // provisioning records after the id was read. A rotation, in contrast, goes on with the
        // last known id.
        EXPECT_EQ(f.record().Salt, "") << c.name << ": nothing recorded";
    }
}

// A rotation uses the same stop, write and start as provisioning, but leaves out the unmask and
// the enable, and a failed id query is logged instead of failing it.
TEST(RustDeskRotation, RotatesWithoutUnmaskingOrEnabling) {
    Fixture f;
    f.configured();
    const auto before = f.record();
    TestSupport::LogCapture logs;
    // The client cannot say its id now.
    f.runner.Handle([&f](const Exec::Command& cmd) -> std::optional<Exec::Output> {
        if (FakeRunner::Line(cmd.argv) == kGetId) return FakeRunner::Exited(3);
        if (FakeRunner::Line(cmd.argv) == kStart) f.atStart = f.content(f.main);
        return std::nullopt;
    });
    ASSERT_FALSE(f.area->SetRustDeskPassword(f.ctx, "rotated-password"));
    EXPECT_EQ(f.calls(), (Lines{kStop, kStart, kGetId}));
    // The fallbacks here and on the next check are the wrong answers, so a store error fails the
    // test instead of passing for a match or a mismatch.
    EXPECT_TRUE(f.files->PermanentPasswordMatches("rotated-password").value_or(false));
    EXPECT_FALSE(f.files->PermanentPasswordMatches(kPassword).value_or(true));
    // The new password is encoded under the salt already in the file, so the recorded salt stays
    // valid and the next drift check sees no salt drift.
    EXPECT_EQ(f.record().Salt, before.Salt) << "the file's salt is kept";
    EXPECT_EQ(f.record().Id, "123456789") << "the last known id stays";
    EXPECT_EQ(logs.Count("the rustdesk id could not be read back after a rotation"), 1);
    EXPECT_EQ(logs.Text().find("rotated-password"), std::string::npos);

    // An empty password is an error here, while provisioning treats it as nothing to configure.
    EXPECT_TRUE(Is(f.area->SetRustDeskPassword(f.ctx, ""), error::kInvalidData));
    f.installed = false;
    const size_t n = f.runner.Lines().size();
    // A missing client makes the rotation succeed without running a command.
    EXPECT_FALSE(f.area->SetRustDeskPassword(f.ctx, "third"));
    EXPECT_EQ(f.runner.Lines().size(), n) << "nothing to apply without the client";
    EXPECT_EQ(logs.Count("rustdesk is not installed, the password rotation has nothing to apply"),
              1);
}

TEST(RustDeskDriftCheck, DoesNothingWhereThereIsNothingToCompare) {
    struct Case {
        std::string name;
        std::function<void(Fixture&)> setup;
    } cases[] = {
        {"not enrolled", [](Fixture& f) { ASSERT_FALSE(f.state->SetEnrolled(f.ctx, false)); }},
        {"no password configured",
         [](Fixture& f) { ASSERT_FALSE(f.state->SaveConfig(f.ctx, {})); }},
        {"no client", [](Fixture& f) { f.installed = false; }},
        {"no configuration file", [](Fixture& f) { ASSERT_FALSE(File::Remove(f.main)); }},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.configured();
        // Plants a real drift first, so the quiet result comes from the condition under test and
        // not from matching files.
        f.tamper({{"password", f.storedFor("someone else's", "x")}});
        // Must follow the tampering, which writes the main file: the case that removes this file
        // would otherwise get it back.
        c.setup(f);
        EXPECT_FALSE(f.area->CheckRustDeskDrift(f.ctx)) << c.name;
        EXPECT_TRUE(f.calls().empty()) << c.name;
        EXPECT_TRUE(f.events.sent.empty()) << c.name;
        EXPECT_TRUE(f.waits.empty()) << c.name;
    }
}

TEST(RustDeskDriftCheck, CompletesAnEmptyRecordWithoutAReport) {
    Fixture f;
    f.configured();
    // The id is taken from the file, which is why the record is completed without running the
    // client.
    f.tamper({{"id", "555 666"}});
    ASSERT_FALSE(f.state->Save(f.ctx, StateStore::records::kRustDesk, {}));
    ASSERT_FALSE(f.area->CheckRustDeskDrift(f.ctx));
    EXPECT_EQ(f.record().Id, "555 666");
    EXPECT_EQ(f.record().Salt, f.files->Read(kPassword).value().Salt);
    EXPECT_TRUE(f.calls().empty());
    EXPECT_TRUE(f.events.sent.empty());
    EXPECT_TRUE(f.waits.empty());
}

// Each case goes through a reading that drifts, one wait, a second reading that still drifts, then
// stop, restore and start. Whatever was changed, both the password and the recorded salt must be
// back afterwards.
TEST(RustDeskDriftCheck, RepairsAChangedPasswordOrSaltAndReportsOnce) {
    struct Case {
        std::string name;
        std::function<RustDeskConfig::TopLevel(Fixture&)> tampered;
        std::string fields;
    } cases[] = {
        {"password",
         [](Fixture& f) {
             // Encoded under the recorded salt, so the password is the one item that differs.
             return RustDeskConfig::TopLevel{
                 {"password", f.storedFor("chosen by someone", f.record().Salt)}};
         },
         R"(fields: "password")"},
        {"salt",
         [](Fixture&) {
             // The emptied password no longer matches and the salt is another one, so both items
             // are reported.
             return RustDeskConfig::TopLevel{{"password", ""}, {"salt", "AnotherSalt"}};
         },
         R"(fields: "password" fields: "salt")"},
        {"salt with the password under it",
         [](Fixture& f) {
             // The right password under a new salt still matches, so the salt alone drifts. It is
             // repaired all the same, because the recorded salt is the reference.
             return RustDeskConfig::TopLevel{{"password", f.storedFor(kPassword, "OwnSalt")},
                                             {"salt", "OwnSalt"}};
         },
         R"(fields: "salt")"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.configured();
        const auto rec = f.record();
        // Lines before the keys and a table after them show that the repair changes the top-level
        // password and salt and leaves the rest of the file as it was.
        f.put(f.main, "# the client's own lines\n" + f.content(f.main) + "[options]\nk = 'v'\n");
        f.tamper(c.tampered(f));
        TestSupport::LogCapture logs;

        ASSERT_FALSE(f.area->CheckRustDeskDrift(f.ctx)) << c.name;
        EXPECT_EQ(f.waits, std::vector<Duration>{2 * kSecond}) << c.name;
        // There is no id query in this list: the report names the id without asking the client
        // again.
        EXPECT_EQ(f.calls(), (Lines{kStop, kStart})) << c.name;
        EXPECT_EQ(f.atStart, f.content(f.main)) << c.name << ": restored while stopped";
        auto now = f.files->Read(kPassword).value();
        EXPECT_TRUE(now.PasswordMatches) << c.name;
        EXPECT_EQ(now.Salt, rec.Salt) << c.name;
        EXPECT_TRUE(StartsWith(f.content(f.main), "# the client's own lines\n")) << c.name;
        EXPECT_TRUE(EndsWith(f.content(f.main), "[options]\nk = 'v'\n")) << c.name;
        ASSERT_EQ(f.events.sent.size(), 1u) << c.name;
        EXPECT_EQ(f.events.sent[0],
                  "rustdesk_drift: " + c.fields + " restored: true rustdesk_id: \"123456789\"")
            << c.name;
        EXPECT_EQ(f.record().Salt, rec.Salt) << c.name;
        EXPECT_EQ(f.record().Id, rec.Id) << c.name;
        EXPECT_EQ(logs.Count("rustdesk config drift"), 1) << c.name;
        EXPECT_EQ(logs.Text().find(kPassword), std::string::npos) << c.name;

        // Repaired: the next heartbeat finds nothing.
        ASSERT_FALSE(f.area->CheckRustDeskDrift(f.ctx)) << c.name;
        EXPECT_EQ(f.events.sent.size(), 1u) << c.name;
        // Still the stop and start of the first repair, so the second check ran no command.
        EXPECT_EQ(f.calls().size(), 2u) << c.name;
    }
}

TEST(RustDeskDriftCheck, AChangedIdIsRecordedNotRestored) {
    Fixture f;
    f.configured();
    const auto rec = f.record();
    f.tamper({{"id", "987654321"}});
    // The client must give the new id as well, since an id drift makes the check run the id query.
    // Password and salt still match, so there is nothing to write back and no reason to stop the
    // client.
    f.clientId = "987654321";
    ASSERT_FALSE(f.area->CheckRustDeskDrift(f.ctx));
    EXPECT_EQ(f.calls(), (Lines{kGetId})) << "the client is not stopped";
    ASSERT_EQ(f.events.sent.size(), 1u);
    EXPECT_EQ(f.events.sent[0],
              R"(rustdesk_drift: fields: "id" restored: true rustdesk_id: "987654321" )"
              R"(previous_rustdesk_id: "123456789")");
    EXPECT_EQ(f.record().Id, "987654321");
    EXPECT_EQ(f.record().Salt, rec.Salt);
    EXPECT_EQ(f.area->LastRustDeskId(), "987654321");
}

TEST(RustDeskDriftCheck, RemovesASocksProxy) {
    Fixture f;
    f.configured();
    // The table to remove stands between a top-level key and another table. The removal takes its
    // header and its lines up to the next header, and both neighbours must survive unchanged.
    f.put(f.second, "rendezvous = 'r'\n[socks]\nproxy = '10.0.0.9:1080'\n[options]\nk = 1\n");
    ASSERT_FALSE(f.area->CheckRustDeskDrift(f.ctx));
    EXPECT_EQ(f.calls(), (Lines{kStop, kStart}));
    EXPECT_EQ(f.content(f.second), "rendezvous = 'r'\n[options]\nk = 1\n");
    ASSERT_EQ(f.events.sent.size(), 1u);
    EXPECT_EQ(f.events.sent[0],
              R"(rustdesk_drift: fields: "proxy" restored: true rustdesk_id: "123456789")");
}

TEST(RustDeskDriftCheck, ADriftGoneWithinTheConfirmationIsNotRepaired) {
    Fixture f;
    f.configured();
    const std::string good = f.content(f.main);
    f.tamper({{"password", f.storedFor("passing change", f.record().Salt)}});
    // Keeps the salt but clears the id, so the check has a gap to fill; without this the id 42
    // written below would be a drift of its own.
    ASSERT_FALSE(f.state->Save(f.ctx, StateStore::records::kRustDesk, {.Salt = f.record().Salt}));
    // The first reading sees the wrong password and the second, after this hook, the right one, so
    // the check ends without a stop, a repair or a report.
    f.duringWait = [&] { f.put(f.main, good + "id = '42'\n"); };
    ASSERT_FALSE(f.area->CheckRustDeskDrift(f.ctx));
    EXPECT_EQ(f.waits.size(), 1u);
    EXPECT_TRUE(f.calls().empty());
    EXPECT_TRUE(f.events.sent.empty());
    EXPECT_EQ(f.record().Id, "42") << "the record is completed from the second reading";
}

// In the first case the file stays wrong, in the second it is restored but the client does not
// come up. Both count as failed repairs: the error is returned, reported with the event, and
// starts the pause.
TEST(RustDeskDriftCheck, AFailedRepairIsReportedAndPausesChecks) {
    struct Case {
        std::string name;
        std::function<void(Fixture&)> breakIt;
        std::string error;
        Lines lines;
    } cases[] = {
        {"read back still drifts", [](Fixture& f) { f.files->ignoreRestores = true; },
         "the rustdesk config did not read back after the restore", Lines{kStop, kStart}},
        {"the client does not start", [](Fixture& f) { f.runner.Fails(kStart, 1); },
         "systemctl start kestova-rustdesk.service", Lines{kStop, kStart}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.configured();
        f.tamper({{"password", f.storedFor("kept by someone", f.record().Salt)}});
        c.breakIt(f);
        TestSupport::LogCapture logs;
        Error err = f.area->CheckRustDeskDrift(f.ctx);
        ASSERT_TRUE(err) << c.name;
        EXPECT_TRUE(StartsWith(err.Text(), c.error)) << c.name << ": " << err.Text();
        EXPECT_EQ(f.calls(), c.lines) << c.name;
        ASSERT_EQ(f.events.sent.size(), 1u) << c.name;
        EXPECT_TRUE(StartsWith(f.events.sent[0], R"(rustdesk_drift: fields: "password" )"
                                                 R"(rustdesk_id: "123456789" error: ")" +
                                                     c.error))
            << c.name << ": " << f.events.sent[0];  // restored false is not printed
        EXPECT_EQ(logs.Count("restored=false"), 1) << c.name;

        // No check for 600 s, though the drift is there.
        f.tamper({{"password", f.storedFor("again", f.record().Salt)}});
        f.now = f.now.Add(599 * kSecond);
        EXPECT_FALSE(f.area->CheckRustDeskDrift(f.ctx)) << c.name;
        EXPECT_EQ(f.calls().size(), c.lines.size()) << c.name;
        EXPECT_EQ(f.waits.size(), 1u) << c.name;
        // 599 s plus 1 s is exactly the 600 s pause, and the check runs again at that moment, not
        // one later.
        f.now = f.now.Add(1 * kSecond);
        EXPECT_TRUE(f.area->CheckRustDeskDrift(f.ctx)) << c.name << ": checked again";
        EXPECT_EQ(f.events.sent.size(), 2u) << c.name;
    }
}

TEST(RustDeskDriftCheck, AnUndeliveredReportIsSentAgainAfterEachHeartbeat) {
    Fixture f;
    f.configured();
    f.files->ignoreRestores = true;  // the repair fails, so checks pause
    f.events.refuse = Error::New("server unreachable");
    f.tamper({{"password", f.storedFor("first", f.record().Salt)}});
    // The returned error is the failed repair; the refused report is kept for later.
    EXPECT_TRUE(f.area->CheckRustDeskDrift(f.ctx));
    EXPECT_EQ(f.events.attempts, 1);
    EXPECT_TRUE(f.events.sent.empty());

    // Paused, but the report is tried again, and only until it goes out.
    EXPECT_FALSE(f.area->CheckRustDeskDrift(f.ctx));
    EXPECT_EQ(f.events.attempts, 2);
    f.events.refuse = {};
    EXPECT_FALSE(f.area->CheckRustDeskDrift(f.ctx));
    EXPECT_FALSE(f.area->CheckRustDeskDrift(f.ctx));
    // The third attempt delivered the report and cleared it, so the fourth check had nothing to
    // send.
    EXPECT_EQ(f.events.attempts, 3);
    ASSERT_EQ(f.events.sent.size(), 1u);
    EXPECT_TRUE(StartsWith(f.events.sent[0], R"(rustdesk_drift: fields: "password" rustdesk_id)"))
        << f.events.sent[0];

    // A newer report replaces one that never went out.
    f.events.refuse = Error::New("server unreachable");
    f.now = f.now.Add(kRustDeskRepairPause);
    EXPECT_TRUE(f.area->CheckRustDeskDrift(f.ctx));  // fails again: report two
    f.now = f.now.Add(kRustDeskRepairPause);
    f.files->ignoreRestores = false;
    // A plain top-level socks key counts as a proxy just like the [socks] table. The password
    // planted at the start was never restored, so this check finds two drifted items.
    f.put(f.second, "socks = 'p'\n");
    // The repair succeeds, so no error is returned even though its report is refused as well. That
    // report takes the place of the second one, which is therefore missing from the events below.
    EXPECT_FALSE(f.area->CheckRustDeskDrift(f.ctx));  // repaired: report three
    f.events.refuse = {};
    EXPECT_FALSE(f.area->CheckRustDeskDrift(f.ctx));
    ASSERT_EQ(f.events.sent.size(), 2u);
    EXPECT_EQ(f.events.sent[1],
              R"(rustdesk_drift: fields: "password" fields: "proxy" restored: true )"
              R"(rustdesk_id: "123456789")");
}

}  // namespace
}  // namespace Logic
