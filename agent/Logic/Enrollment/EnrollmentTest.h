// The enrollment area over a real state store in a temporary directory, the
// fake management server, a hardware reader over a fake root, the apt client
// over a fake service manager, and the other areas' inputs as plain fields.
// The clock is the fixture's own; its sleeps move it on.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Enrollment.h"
#include "agent/Logic/Enrollment/Enrollment.h"
#include "agent/pkg/Systemd/Client.h"
#include "base/Fsync.h"
#include "tests/support/FakeManagementServer.h"
#include "tests/support/FakeRoot.h"
#include "tests/support/FakeRunner.h"
#include "tests/support/StubAreas.h"
#include "tests/support/TestPaths.h"
#include "tests/support/Testing.h"

namespace Logic {

// The area with what its tests drive beside its interface.
struct EnrollmentTestPeer : Enrollment {
    using Enrollment::AdvanceEnrollment;
    using Enrollment::Enrollment;
    using Enrollment::enrollmentRetryInterval;
    using Enrollment::EnsureIdentity;
    using Enrollment::forgetEnrollmentPanel;
    using Enrollment::forgetEnrollmentShownState;
    using Enrollment::forgetUpgradeProgress;
    using Enrollment::pollInterval;
    using Enrollment::rememberUpgradeProgress;
    using Enrollment::retireLegacyPoSUnit;
    using Enrollment::runEnrollmentLoop;
    using Enrollment::ShownEnrollmentState;
    using Enrollment::waitForEnrollmentShown;
    using Enrollment::WakeEnrollment;
};

inline device::RequestJoinCodeResponse code(const std::string& c, int64_t expiresAt = 0) {
    device::RequestJoinCodeResponse r;
    r.set_join_code(c);
    r.set_claim_url("https://portal.example.com/claim/" + c);
    r.set_bootstrap_token("bootstrap-" + c);
    r.set_expires_at(expiresAt);
    return r;
}

inline device::PollClaimResponse poll(device::ClaimState state, bool claimed = false) {
    device::PollClaimResponse r;
    r.set_state(state);
    r.set_claimed(claimed);
    return r;
}

// The other areas: what the view reads of them as the test sets it; what the
// lifecycle asks of them done at once and without a trace.
struct FakeSources : TestSupport::StubAreas {
    std::optional<DataStructures::NetworkState> network;  // none: the read fails
    bool reachable = false;
    bool known = false;
    // What the enrolment told the link of its exchanges with the server.
    std::vector<bool> exchanges;
    std::optional<DataStructures::UpgradeView> boot;
    std::optional<DataStructures::StepProgress> pos;

    Result<DataStructures::NetworkState> GetNetworkState(const Context&) override {
        if (!network) return std::unexpected(Error::New("no network state"));
        return *network;
    }
    bool BackendReachable() override { return reachable; }
    bool BackendReachabilityKnown() override { return known; }
    void NoteServerExchange(bool answered) override { exchanges.push_back(answered); }
    std::optional<DataStructures::UpgradeView> BootUpdateView(const Context&, bool) override {
        return boot;
    }
    std::optional<DataStructures::StepProgress> PoSProgress() override { return pos; }
    Error ApplySSHKeys(const Context&, const std::vector<std::string>&) override { return {}; }
    bool StartDisplayManager(const Context&) override { return true; }

    // Every one of them.
    EnrollmentAreas all() {
        return {.link = *this,
                .provisioning = *this,
                .supervision = *this,
                .printing = *this,
                .remoteAccess = *this,
                .network = *this,
                .updates = *this};
    }
};

// The pre-enrolment unit as systemctl and systemd-run answer for it.
struct FakeUnit {
    // Unknown: is-active fails; KilledAtLimit: it printed "inactive" and was
    // killed at its limit; OverBudget: its output was cut by the runner's
    // budget; Queued: inactive with a start job waiting; JobUnknown:
    // inactive, and the job cannot be asked about.
    enum class State { Inactive, Active, Unknown, KilledAtLimit, OverBudget, Queued, JobUnknown };
    State state = State::Inactive;
    bool startFails = false;
    // How long is-active takes to answer; while held, it answers only once
    // let go (within a minute).
    std::chrono::milliseconds askTakes{0};
    std::atomic<bool> held{false};
    TestSupport::FakeRunner run;

    FakeUnit() {
        run.Handle([this](const Exec::Command& cmd) -> std::optional<Exec::Output> {
            using TestSupport::FakeRunner;
            if (cmd.argv.at(0) == "systemd-run")
                return startFails ? FakeRunner::Exited(1, "unit already loaded\n")
                                  : FakeRunner::Exited(0);
            if (cmd.argv.size() == 3 && cmd.argv[1] == "is-active") {
                std::this_thread::sleep_for(askTakes);
                for (int i = 0; held && i < 12000; i++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (state == State::Active) return FakeRunner::Exited(0, "active\n");
                if (state == State::Unknown)
                    return FakeRunner::Exited(1, "Failed to connect to bus\n");
                if (state == State::KilledAtLimit)
                    return FakeRunner::KilledAtDeadline("inactive\n");
                if (state == State::OverBudget) {
                    Exec::Output o = FakeRunner::Exited(0, "inactive\n");
                    o.error = Exec::kOutputOverBudget;
                    return o;
                }
                return FakeRunner::Exited(3, "inactive\n");
            }
            if (cmd.argv.size() == 5 && cmd.argv[1] == "show" && cmd.argv[3] == "Job") {
                if (state == State::JobUnknown)
                    return FakeRunner::Exited(1, "Failed to connect to bus\n");
                return FakeRunner::Exited(0, state == State::Queued ? "Job=7\n" : "Job=\n");
            }
            if (cmd.argv.size() == 3 && cmd.argv[1] == "stop") return FakeRunner::Exited(0);
            return std::nullopt;
        });
    }
    // "start", "stop" and "ask" for each call, in order.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& c : run.Calls()) {
            if (c.argv.at(0) == "systemd-run")
                out.push_back("start");
            else if (c.argv.size() == 3 && c.argv[1] == "stop")
                out.push_back("stop");
            else if (c.argv.size() == 3 && c.argv[1] == "is-active")
                out.push_back("ask");
        }
        return out;
    }
};

// The OS, except that reading a file whose name ends in `failing` fails;
// onRead, when set, runs before each read is opened.
struct ReadFault : File::EnvWrapper {
    std::string failing;
    std::function<void(const std::string& path)> onRead;
    ReadFault() : EnvWrapper(File::Env::Default()) {}
    int Open(const std::string& path, int flags, mode_t mode) override {
        bool read = (flags & O_ACCMODE) == O_RDONLY;
        if (read && onRead) onRead(path);
        if (!failing.empty() && path.ends_with("/" + failing) && read) {
            errno = EIO;
            return -1;
        }
        return EnvWrapper::Open(path, flags, mode);
    }
};

struct Fixture {
    TestSupport::FakeManagementServer fake;
    TestSupport::TempDir dir;
    TestSupport::FakeRoot root;
    ReadFault files;
    std::shared_ptr<StateStore::FileStore> store = std::make_shared<StateStore::FileStore>(
        dir.Join("state"), StateStore::Options{.env = &files});
    std::shared_ptr<ManagementServer::Client> client =
        ManagementServer::Client::New(fake.Address(), true);
    std::shared_ptr<DeviceCredentials> credentials =
        std::make_shared<DeviceCredentials>(store, client);
    std::shared_ptr<Hardware::Reader> hardware;
    FakeUnit unit;
    std::shared_ptr<Apt::Client> apt;
    std::vector<std::string> provisioned;  // the device tokens handed on
    std::function<Error(const Context&, const std::string& jwt,
                        const DataStructures::Provisioning&)>
        applyProvisioning =
            [this](const Context&, const std::string& jwt, const DataStructures::Provisioning&) {
                provisioned.push_back(jwt);
                return Error();
            };
    std::function<void()> assertMarker = [] {};
    int handovers = 0;
    int printersForgotten = 0;
    std::vector<std::function<void(const Context&)>> graced;
    std::function<Error()> clearSSHKeys = [] { return Error(); };
    // What the completion did through the other areas, in order.
    std::vector<std::string> handed;
    std::function<void()> onMarkerStep = [] {};
    // The other areas, recording what the enrollment asks of them.
    struct Others : FakeSources {
        Fixture& f;
        explicit Others(Fixture& f) : f(f) {}
        Error ApplyProvisioning(const Context& c, const std::string& jwt,
                                DataStructures::Provisioning p) override {
            return f.applyProvisioning(c, jwt, p);
        }
        void AssertMarkerStepRecorded(const Context&) override { f.assertMarker(); }
        void RecordMarkerStep(const Context&) override {
            f.handed.push_back("marker step");
            f.onMarkerStep();
        }
        void WakeHeartbeat() override { f.handed.push_back("heartbeat"); }
        void NoteSessionHandover(const Context&) override {
            f.handovers++;
            f.handed.push_back("handover");
        }
        void RememberPrinterSignature(const std::vector<DataStructures::Printer>&) override {
            f.printersForgotten++;
        }
        void AfterGrace(std::string_view, std::function<void(const Context&)> g) override {
            f.graced.push_back(std::move(g));
        }
        Error ApplySSHKeys(const Context&, const std::vector<std::string>&) override {
            return f.clearSSHKeys();
        }
        bool StartDisplayManager(const Context&) override {
            f.handed.push_back("display manager");
            return true;
        }
        void ClearKioskSession(const Context&) override { f.handed.push_back("kiosk sessions"); }
    } sources{*this};
    Time now = Time::FromUnix(1765000000);
    // Called after each sleep of the area has moved the clock on.
    std::function<void()> onSleep;
    Runtime runtime{[this] { return now; },
                    [this](const Context&, Duration d) {
                        now = now.Add(d);
                        if (onSleep) onSleep();
                        return true;
                    }};
    // The lifecycle's systemctl and PoS program.
    TestSupport::FakeRunner tools;
    // A call under a finished context is refused unrun, as Exec::Run does.
    Exec::Runner toolsRunner = [r = tools.Runner()](const Context& c, const Exec::Command& cmd) {
        if (Error err = c.Err()) return Exec::Output{.error = err};
        return r(c, cmd);
    };
    std::shared_ptr<Systemd::Client> systemd =
        std::make_shared<Systemd::Client>(Systemd::Client::Options{.runner = toolsRunner});
    std::unique_ptr<EnrollmentTestPeer> enrollment;
    Context ctx = Context::Background();

    // wait: the loop's wait between passes, the real one when empty;
    // viewReuse: how long a built view answers; viewKeep: how long while the
    // next is built.
    explicit Fixture(bool preEnrollUpgrade = false,
                     std::function<WakeUp::Reason(Duration)> wait = {}, Duration viewReuse = {},
                     Duration viewKeep = {}) {
        root.File("sys/class/dmi/id/product_serial", "SN-4711\n").File("etc/hostname", "till-7\n");
        hardware =
            std::make_shared<Hardware::Reader>(Hardware::Reader::Options{.root = root.Path()});
        apt = std::make_shared<Apt::Client>(
            Apt::Client::Options{.runner = unit.run.Runner(),
                                 .systemd = std::make_shared<Systemd::Client>(
                                     Systemd::Client::Options{.runner = unit.run.Runner()}),
                                 .rebootPath = dir.Join("reboot-required"),
                                 .progressPath = dir.Join("pre.status")});
        EXPECT_FALSE(store->Init(ctx));
        EXPECT_FALSE(client->Connect(ctx));
        enrollment = std::make_unique<EnrollmentTestPeer>(
            runtime, sources.all(),
            EnrollmentOptions{.stateStore = store,
                              .managementServer = client,
                              .credentials = credentials,
                              .hardware = hardware,
                              .apt = apt,
                              .claimPollSeconds = 5,
                              .preEnrollUpgrade = preEnrollUpgrade,
                              .agentVersion = "1.2.3",
                              .viewReuse = viewReuse,
                              .viewKeep = viewKeep,
                              .enrollmentWait = std::move(wait),
                              .systemd = systemd,
                              .runner = toolsRunner,
                              .paths = paths()});
    }
    // The image's paths under the fake root; the state and the units apart.
    config::Paths paths() {
        config::Paths p = TestSupport::PathsUnder(root.Path());
        p.StateDir = dir.Join("state");
        p.SystemUnitDir = dir.Join("units");
        return p;
    }
    DataStructures::EnrollmentState record() {
        return store->Get(ctx, StateStore::records::kEnrollment).value;
    }
    std::vector<std::string> states() {
        std::vector<std::string> out;
        for (const auto& e : record().StateTimeline)
            out.push_back(std::to_string(e.Seq) + ":" + e.State);
        return out;
    }

    // A pass that claims the terminal and then holds the enrollment lock in
    // provisioning until Release; started once the join code is issued.
    struct HeldPass {
        std::future<Error> pass;
        // Declared after the pass, so a test that ends early breaks the
        // promise first and the pass can finish.
        std::promise<void> release;
        void Release() { release.set_value(); }
    };
    std::unique_ptr<HeldPass> PassHeldInProvisioning(const std::string& jwt) {
        fake.requestJoinCode.Push(code("A"));
        EXPECT_FALSE(enrollment->AdvanceEnrollment(ctx));
        auto held = std::make_unique<HeldPass>();
        auto entered = std::make_shared<std::promise<void>>();
        auto released = held->release.get_future().share();
        applyProvisioning = [entered, released](const Context&, const std::string&,
                                                const DataStructures::Provisioning&) {
            entered->set_value();
            released.wait();
            return Error();
        };
        auto claimed = poll(device::CLAIM_STATE_CLAIMED);
        claimed.set_device_jwt(jwt);
        fake.pollClaim.Push(claimed);
        held->pass =
            std::async(std::launch::async, [this] { return enrollment->AdvanceEnrollment(ctx); });
        entered->get_future().wait();
        return held;
    }
};

}  // namespace Logic
