// The provisioning area's test surroundings: a real state store in a
// temporary directory, the fake management server, recorded events and
// stand-ins for the steps other areas own.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Provisioning.h"
#include "agent/Logic/Provisioning/Provisioning.h"
#include "proto/device.pb.h"
#include "tests/support/FakeManagementServer.h"
#include "tests/support/FaultEnv.h"
#include "tests/support/IdleClients.h"
#include "tests/support/StubAreas.h"
#include "tests/support/Testing.h"

namespace Logic {

using Payload = DataStructures::Provisioning;
using TestSupport::FaultEnv;

// The area with what its tests drive beside its interface: single steps and
// the parts of the PoS install.
struct ProvisioningTestPeer : Provisioning {
    using Provisioning::clearPoSProgress;
    using Provisioning::installPoS;
    using Provisioning::posInstalled;
    using Provisioning::Provisioning;
    using Provisioning::provisioningSteps;
    using Provisioning::refreshStalePayload;
    using Provisioning::registerPoSUnit;
    using Provisioning::runProvisioningStep;
    using Provisioning::setPoSProgress;
    using Provisioning::unpackPoS;
};

// Records every event as "name state detail attempts id".
// The configuration area's part in the "totp" step: the secret saved.
inline auto storesSecretIn(std::shared_ptr<StateStore::FileStore> store) {
    // The captured shared_ptr is a copy, so the returned function keeps the store alive on its
    // own.
    return [store](const Context& c, const std::string& secret) {
        // The whole config record is read first because SaveConfig takes a full record: saving one
        // with only the secret set would lose the other fields. A failed read returns before
        // anything is written.
        auto [cfg, err] = store->Get(c, StateStore::records::kConfig);
        if (err) return err;
        cfg.TOTPSecret = secret;
        return store->SaveConfig(c, cfg);
    };
}

// Takes the link's place for the area under test. An entry goes into `sent` before `answer` is
// returned, so a send that is made to fail still shows there, in call order.
struct RecordingEvents : TestSupport::StubLink {
    std::vector<std::string> sent;
    // A default Error means success; a test sets this to make the sending of step events fail.
    Error answer;
    Error ReportEvent(const Context&, std::string_view name,
                      const google::protobuf::Message* payload) override {
        // The cast gives null both for a null payload and for another message type, so either one
        // ends as an "unexpected" entry instead of a crash.
        const auto* ev = dynamic_cast<const device::ProvisioningStepEvent*>(payload);
        if (name != "provisioning_step" || !ev) {
            sent.push_back("unexpected " + std::string(name));
            // `answer` is not used here: a wrong event reports success and shows only through its
            // entry in `sent`.
            return {};
        }
        // Empty fields keep their separators. A "totp" event in state "done" with no detail, one
        // attempt and no id reads "totp done  1 ", with two spaces before the 1 and one at the
        // end.
        sent.push_back(ev->name() + " " + ev->state() + " " + ev->detail() + " " +
                       std::to_string(ev->attempts()) + " " + ev->rustdesk_id());
        return answer;
    }
};

// The other areas' part in the steps, one stand-in per operation.
struct StepWork {
    // Called without a check, as are applySSHKeys, storeTOTPSecret, installTeleport,
    // configureRustDesk and completeEnrollment: when such a member is empty, the call throws
    // std::bad_function_call.
    std::function<Error(const Context&, const std::string& uri, const std::string& suite)>
        applyAptSources;
    std::function<Error(const Context&, const std::vector<std::string>& keys)> applySSHKeys;
    // May stay empty; the keys then count as not matching.
    std::function<bool(const Context&, const std::vector<std::string>& keys)> sshKeysMatch;
    std::function<Error(const Context&, const std::string& secret)> storeTOTPSecret;
    std::function<StepResult(const Context&, const Payload&)> installTeleport;
    // May stay empty; Teleport then counts as not configured.
    std::function<Result<bool>(const Context&, const Payload&)> teleportConfigured;
    std::function<StepResult(const Context&, const Payload&)> configureRustDesk;
    std::function<std::string()> lastRustDeskId;
    std::function<Error(const Context&)> completeEnrollment;
    std::function<void(const Context&, const std::string& state)> noteEnrollmentState;
};

// The areas that own those steps, answering through a StepWork; a stand-in
// left empty answers as an area with nothing to do.
struct StepAreas : TestSupport::StubAreas {
    // A reference, so a function that a test swaps in the StepWork after construction is used from
    // the next call on. The StepWork must outlive this object.
    StepWork& ops;
    explicit StepAreas(StepWork& ops) : ops(ops) {}

    // Turns a step's result into the areas' Result<bool>: an error is passed on, Skipped becomes
    // true, and Done becomes false.
    static Result<bool> skipped(const StepResult& r) {
        if (!r) return std::unexpected(r.error());
        return *r == StepOutcome::Skipped;
    }
    ApplyAptSourcesResult ApplyAptSources(const Context& c, const std::string& uri,
                                          const std::string& suite) override {
        // Only the error is filled in; the result's other fields keep their defaults.
        return {.error = ops.applyAptSources(c, uri, suite)};
    }
    Error ApplySSHKeys(const Context& c, const std::vector<std::string>& keys) override {
        return ops.applySSHKeys(c, keys);
    }
    bool SSHKeysMatch(const Context& c, const std::vector<std::string>& keys) override {
        return ops.sshKeysMatch && ops.sshKeysMatch(c, keys);
    }
    Error StoreTOTPSecret(const Context& c, const std::string& secret) override {
        return ops.storeTOTPSecret(c, secret);
    }
    Result<bool> InstallTeleport(const Context& c, const Payload& p) override {
        return skipped(ops.installTeleport(c, p));
    }
    Result<bool> TeleportConfigured(const Context& c, const Payload& p) override {
        if (!ops.teleportConfigured) return false;
        return ops.teleportConfigured(c, p);
    }
    Result<bool> ConfigureRustDesk(const Context& c, const Payload& p) override {
        return skipped(ops.configureRustDesk(c, p));
    }
    std::string LastRustDeskId() override { return ops.lastRustDeskId ? ops.lastRustDeskId() : ""; }
    Error CompleteEnrollment(const Context& c) override { return ops.completeEnrollment(c); }
    void NoteEnrollmentState(const Context& c, const std::string& state) override {
        if (ops.noteEnrollmentState) ops.noteEnrollmentState(c, state);
    }
};

// A JWT whose "exp" is 2000000000; the signature is never checked here.
inline const std::string kJWT =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJkZXYtNDcxMSIsImV4cCI6MjAwMDAwMDAwMH0.c2ln";

// The order of the members matters, since they are built from top to bottom and destroyed in
// reverse. The store needs `dir` and `env`, the client needs the address of `fake`, and `others`
// refers to `ops`. `prov` comes after what it refers to, so it is gone before them.
struct Runner : ::testing::Test {
    TestSupport::FakeManagementServer fake;
    TestSupport::TempDir dir;
    FaultEnv env;
    std::shared_ptr<StateStore::FileStore> store = std::make_shared<StateStore::FileStore>(
        dir.Join("state"), StateStore::Options{.env = &env});
    std::shared_ptr<ManagementServer::Client> client =
        ManagementServer::Client::New(fake.Address(), true);
    std::shared_ptr<DeviceCredentials> credentials =
        std::make_shared<DeviceCredentials>(store, client);
    // The fields the tests of the PoS install set before make().
    ProvisioningOptions extra{.stateStore = store,
                              .managementServer = client,
                              .credentials = credentials,
                              .systemd = TestSupport::IdleSystemd(),
                              .apt = TestSupport::IdleApt(dir.Path()),
                              .artifacts = std::make_shared<const Artifact::Client>(),
                              .runner = Exec::DefaultRunner()};
    Time now = Time::FromUnix(1765000000);
    // The clock reads `now` at each call, so a test moves time by assigning to that member.
    Runtime runtime{[this] { return now; }, {}};
    RecordingEvents events;
    // stepWork() runs before `work`, `rustDeskId` and `prov` are built. That works because its
    // lambdas capture only `this` and touch those members when called, while `store`, which is
    // copied at once, is declared earlier.
    StepWork ops = stepWork();
    StepAreas others{ops};
    // Null until make() is called.
    std::unique_ptr<ProvisioningTestPeer> prov;
    std::vector<std::string> work;  // the step work run, in order
    // Empty until the RustDesk step has run, so an id in an event shows that the step came first.
    std::string rustDeskId;
    Context ctx = Context::Background();

    // Stand-ins for the other areas' step work, each recorded in `work`.
    StepWork stepWork() {
        // sshKeysMatch and teleportConfigured are left empty, so both checks answer false. The
        // TOTP secret leaves no entry in `work`; it is found in the store's config.
        return {
            .applyAptSources =
                [this](const Context&, const std::string& uri, const std::string& suite) {
                    work.push_back("apt " + uri + " " + suite);
                    return Error();
                },
            .applySSHKeys =
                [this](const Context&, const std::vector<std::string>& keys) {
                    // Records the number of keys, not the keys: payload() with its single key
                    // gives "ssh 1".
                    work.push_back("ssh " + std::to_string(keys.size()));
                    return Error();
                },
            .storeTOTPSecret = storesSecretIn(store),
            .installTeleport = [this](const Context&, const Payload&) -> StepResult {
                work.push_back("teleport");
                return StepOutcome::Done;
            },
            .configureRustDesk = [this](const Context&, const Payload&) -> StepResult {
                work.push_back("rustdesk");
                rustDeskId = "123456789";
                return StepOutcome::Done;
            },
            .lastRustDeskId = [this] { return rustDeskId; },
            .completeEnrollment =
                [this](const Context& c) {
                    work.push_back("complete");
                    // Completion calls back into the area to record the "marker" row, so make()
                    // must have run before this is called.
                    prov->RecordMarkerStep(c);
                    return Error();
                },
            .noteEnrollmentState = [this](const Context&,
                                          const std::string& s) { work.push_back("state " + s); },
        };
    }

    void SetUp() override {
        // Set ahead of Init so that it already holds for the store's first file calls.
        env.noSync = true;
        // A fatal failure in SetUp keeps the test body from running, so no test starts on a store
        // or client that failed to come up.
        ASSERT_FALSE(store->Init(ctx));
        ASSERT_FALSE(client->Connect(ctx));
    }

    ProvisioningTestPeer& make() {
        // Works on a copy, so `extra` stays as the test set it and later changes to it reach only
        // the next make(). A further call builds a new area over the same store and its rows.
        ProvisioningOptions o = extra;
        // This and the other paths below replace whatever `extra` holds; only the unit directory
        // can be chosen by a test, and the system's own is swapped for one under `dir`.
        o.posInstallDir = dir.Join("opt/kestova/pos");
        if (o.systemdUnitDir.empty() || o.systemdUnitDir == "/etc/systemd/system")
            o.systemdUnitDir = dir.Join("units");
        o.aptSourcesPath = dir.Join("kestova.sources");
        o.authorizedKeysPath = dir.Join("authorized_keys");
        o.teleportConfigPath = dir.Join("teleport.yaml");
        prov = std::make_unique<ProvisioningTestPeer>(runtime,
                                                      ProvisioningAreas{.link = events,
                                                                        .updates = others,
                                                                        .remoteAccess = others,
                                                                        .configuration = others,
                                                                        .remoteDesktop = others,
                                                                        .areas = others.areas},
                                                      std::move(o));
        // The reference is good until the next make() or the end of the fixture.
        return *prov;
    }

    // Returned by value, so a test can change or clear fields to steer a step without affecting
    // others. Fields not set here keep their defaults.
    Payload payload() {
        Payload p;
        p.Hostname = "till-7";
        p.Wave = "stable";
        p.AptURI = "https://apt.example.com/kestova";
        p.SSHAuthorizedKeys = {"ssh-ed25519 AAAA ops"};
        p.MaintenanceUITOTPSecret = "JBFHX9CSUMMI2IFV";
        p.RustDeskPassword = "rd";
        return p;
    }

    std::map<std::string, DataStructures::ProvisioningStep> rows() {
        std::map<std::string, DataStructures::ProvisioningStep> out;
        auto r = store->GetProvisioningSteps(ctx);
        // A failed read marks the test as failed but does not stop it, hence the check below
        // before the rows are used; the caller then gets an empty map.
        EXPECT_TRUE(r) << r.error().Text();
        if (r)
            for (auto& row : *r) out[row.Name] = row;
        return out;
    }
    std::string state(const std::string& name) {
        // Kept in a local because `it` points into this map and is compared with its end.
        auto r = rows();
        auto it = r.find(name);
        // A step without a row is passed as false with a default row, so stepState decides what a
        // missing record means.
        return stepState(it != r.end(),
                         it == r.end() ? DataStructures::ProvisioningStep{} : it->second);
    }
    StepDefinition step(std::string name, StepResult result) {
        // Name and result are copied into the lambda, so the step gives the same result at every
        // run, and each run adds one more entry to `work`.
        return {.name = name, .run = [this, name, result](const Context&, const Payload&) {
                    work.push_back(name);
                    return result;
                }};
    }
};

}  // namespace Logic
