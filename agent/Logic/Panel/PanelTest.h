// The panel area's test bench: a replayed touch panel (recorded evdev event
// streams fed to the touch package's reader as each tap is awaited), the
// service manager and udevadm behind fake runners, a till screen and an
// event reporter that record what they were asked, and a clock that the
// injected sleep moves on (the sleep also waits a twentieth of real time, so
// a page thread can answer within the holds).
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/Logic/Panel/Panel.h"
#include "base/Fsync.h"
#include "proto/command.pb.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeEvents.h"
#include "tests/support/FakeRunner.h"
#include "tests/support/FaultEnv.h"
#include "tests/support/StubAreas.h"
#include "tests/support/Testing.h"

namespace Logic {

// The area with its stop, which the bench calls.
struct PanelTestPeer : Panel {
    using Panel::Panel;
    using Panel::Stop;
};

}  // namespace Logic

namespace Logic::PanelTest {

// One 24-byte kernel input record.
inline std::string record(uint16_t type, uint16_t code, int32_t value) {
    std::string r(24, '\0');
    std::memcpy(r.data() + 16, &type, 2);
    std::memcpy(r.data() + 18, &code, 2);
    std::memcpy(r.data() + 20, &value, 4);
    return r;
}

// What a single-touch panel sends for one tap at (x, y) in device units:
// press, three samples, release.
inline std::string tapStream(int32_t x, int32_t y) {
    std::string s = record(Evdev::kEvKey, Evdev::kBtnTouch, 1);
    for (int i = 0; i < 3; ++i)
        s += record(Evdev::kEvAbs, Evdev::kAbsX, x + i % 2) +
             record(Evdev::kEvAbs, Evdev::kAbsY, y) + record(Evdev::kEvSyn, Evdev::kSynReport, 0);
    return s + record(Evdev::kEvKey, Evdev::kBtnTouch, 0) +
           record(Evdev::kEvSyn, Evdev::kSynReport, 0);
}

inline Evdev::Device touchDevice() {
    Evdev::Device d;
    d.Path = "/dev/input/event5";
    d.Name = "Kestova Touch";
    d.Vendor = "0eef";
    d.Product = "0001";
    d.Bus = Evdev::kBusUSB;
    d.Direct = true;
    d.X = {.Minimum = 0, .Maximum = 4095};
    d.Y = {.Minimum = 0, .Maximum = 4095};
    return d;
}

// The touch package's reader over a pipe; each awaited tap writes the next
// recorded stream into it.
class ReplayPanel final : public TouchPanel {
  public:
    std::optional<Evdev::Device> device = touchDevice();
    std::vector<std::string> streams;
    Clock clock;
    std::atomic<int> opened{0};

    Result<Evdev::Device> Find(const std::string&) override {
        if (!device) return std::unexpected(Evdev::kNoTouchDevice);
        return *device;
    }
    Result<std::unique_ptr<TouchReader>> Open(const Evdev::Device& d) override {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return std::unexpected(Error::FromErrno(errno));
        opened++;
        return std::unique_ptr<TouchReader>(new Reader(d, fds[0], fds[1], streams, clock));
    }

  private:
    class Reader final : public TouchReader {
      public:
        Reader(const Evdev::Device& d, int rfd, int wfd, std::vector<std::string> streams,
               Clock clock)
            : r_(d, rfd), wfd_(wfd), streams_(std::move(streams)), clock_(std::move(clock)) {}
        ~Reader() override { Close(); }
        Error Close() override {
            if (wfd_ >= 0) ::close(wfd_);
            wfd_ = -1;
            return r_.Close();
        }
        void Drain(const Context& ctx) override { r_.Drain(ctx); }
        Result<Evdev::Tap> NextTap(const Context& ctx, Time deadline) override {
            if (next_ < streams_.size()) {
                const std::string& s = streams_[next_++];
                EXPECT_EQ(::write(wfd_, s.data(), s.size()), ssize_t(s.size()));
            }
            return r_.NextTap(ctx, deadline, clock_);
        }

      private:
        Evdev::Reader r_;
        int wfd_;
        std::vector<std::string> streams_;
        size_t next_ = 0;
        Clock clock_;
    };
};

// The supervision as the panel reaches it: the hand-back of the panel to the
// till, each call recorded.
class FakeTill final : public TestSupport::StubAreas {
  public:
    void NoteSessionHandover(const Context&) override { add("NoteSessionHandover"); }
    bool StartDisplayManager(const Context&) override {
        add("StartDisplayManager");
        return true;
    }
    bool RestoreTillScreen(const Context&, const Systemd::SessionInfo& till,
                           Time deadline) override {
        add("RestoreTillScreen " + till.ID);
        std::lock_guard l(mu_);
        restoreLeft_ = deadline.Sub(now());
        return true;
    }
    // What the restore was given of the finish's limit, on the bench clock.
    Duration restoreLeft() {
        std::lock_guard l(mu_);
        return restoreLeft_;
    }
    Clock now = Time::Now;
    void ClearKioskSession(const Context&) override { add("ClearKioskSession"); }
    void AfterGrace(std::string_view, std::function<void(const Context&)>) override {}
    std::vector<std::string> calls() {
        std::lock_guard l(mu_);
        return calls_;
    }

  private:
    void add(std::string s) {
        std::lock_guard l(mu_);
        calls_.push_back(std::move(s));
    }
    std::mutex mu_;
    std::vector<std::string> calls_;
    Duration restoreLeft_;
};

using FakeEvents = TestSupport::RecordingEvents<device::CalibrationResult>;

struct Bench {
    TestSupport::LogCapture log;
    TestSupport::TempDir dir;
    // The state directory's file calls; a test makes it refuse a save.
    TestSupport::FaultEnv fault;
    std::shared_ptr<StateStore::FileStore> store = std::make_shared<StateStore::FileStore>(
        dir.Join("state"), StateStore::Options{.env = &fault});
    TestSupport::FakeRunner systemd;
    TestSupport::FakeRunner udevadm;
    std::atomic<bool> kioskActive{true};
    std::atomic<bool> kioskStarts{true};
    // When set, what every check of the kiosk's state gets instead.
    std::mutex kioskMu;
    std::optional<Exec::Output> kioskReply;
    std::atomic<bool> udevReloadFails{false};
    std::atomic<bool> udevTriggerFails{false};
    std::shared_ptr<ReplayPanel> touch = std::make_shared<ReplayPanel>();
    std::shared_ptr<Udev::Writer> udev = std::make_shared<Udev::Writer>(Udev::Writer::Options{
        .rulesPath = dir.Join("rules.d/99-kestova-calibration.rules"), .runner = udevadm.Runner()});
    FakeTill till;
    FakeEvents events;

    TestSupport::FakeClock clock;
    Runtime runtime{[this] { return now(); },
                    [this](const Context& ctx, Duration d) { return sleep(ctx, d); }};
    std::unique_ptr<PanelTestPeer> panel;
    Context ctx = Context::Background();

    explicit Bench(CalibrationTimings timings = shortTimings(),
                   std::shared_ptr<ScreenGrabber> screen = std::make_shared<KernelScreen>(),
                   Upload::Options upload = {.timeout = 60 * kSecond}) {
        EXPECT_FALSE(store->Init(ctx));
        touch->clock = [this] { return now(); };
        till.now = [this] { return now(); };
        systemd.Handle([this](const Exec::Command& c) { return system(c.argv); });
        udevadm.Handle([this](const Exec::Command& c) { return udev_(c.argv); });
        panel = std::make_unique<PanelTestPeer>(
            runtime, PanelAreas{.link = events, .supervision = till},
            PanelOptions{.stateStore = store,
                         .udev = udev,
                         .touch = touch,
                         .systemd = std::make_shared<Systemd::Client>(
                             Systemd::Client::Options{.runner = systemd.Runner()}),
                         .screen = std::move(screen),
                         .upload = std::move(upload),
                         .timings = timings});
    }
    ~Bench() {
        runtime.Stop();
        panel->Stop();
    }

    // Real-time limits short enough for a test; the holds keep their values
    // on the bench clock.
    static CalibrationTimings shortTimings() {
        return {.runDeadline = 5 * kSecond,
                .pageWait = 300 * kMillisecond,
                .kioskCheck = 50 * kMillisecond,
                .finishLimit = 10 * kSecond,
                .saveLimit = 5 * kSecond};
    }

    Time now() { return clock.Now(); }
    void advance(Duration d) { clock.Advance(d); }
    bool sleep(const Context& ctx, Duration d) {
        advance(d);
        ::Sleep(ctx, d / 20);
        // As the controller's sleep answers: false when the stop cut it short.
        return !ctx.Done();
    }

    // Nine taps in device units: raw = 0.05 + 0.9 target across, 0.08 + 0.85
    // target down, so the fit is the inverse of that.
    void nineTaps() {
        touch->streams.clear();
        for (const auto& t : Calibration::Targets())
            touch->streams.push_back(tapStream(int32_t(std::lround((0.05 + 0.9 * t.X) * 4095)),
                                               int32_t(std::lround((0.08 + 0.85 * t.Y) * 4095))));
    }

    std::vector<std::string> systemdLines() const { return systemd.Lines(); }
    std::vector<std::string> udevLines() const { return udevadm.Lines(); }

    // Waits until no run is held (its finish has handed the panel back).
    bool waitIdle(Duration limit = 20 * kSecond) {
        const auto until = std::chrono::steady_clock::now() + limit.Chrono();
        while (std::chrono::steady_clock::now() < until) {
            if (!panel->CalibrationInProgress()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

  private:
    std::optional<Exec::Output> system(const std::vector<std::string>& argv) {
        using TestSupport::FakeRunner;
        const std::string line = FakeRunner::Line(argv);
        if (line == "systemctl is-active kestova-calibration.service") {
            std::lock_guard l(kioskMu);
            if (kioskReply) return *kioskReply;
            return kioskActive ? FakeRunner::Exited(0, "active\n")
                               : FakeRunner::Exited(3, "inactive\n");
        }
        if (line == "systemctl start kestova-calibration.service")
            return kioskStarts ? FakeRunner::Exited(0) : FakeRunner::Exited(1, "Job failed.\n");
        if (line == "loginctl list-sessions --no-legend --no-pager")
            return FakeRunner::Exited(0, "3 1000 pos seat0\n");
        if (argv.size() > 2 && argv[0] == "loginctl" && argv[1] == "show-session")
            return FakeRunner::Exited(0,
                                      "Id=3\nName=pos\nSeat=seat0\nType=wayland\nClass=user\n"
                                      "State=active\nVTNr=2\nActive=yes\n");
        return FakeRunner::Exited(0);
    }
    // udev applies the rule on the disk: the property read back is its matrix.
    std::optional<Exec::Output> udev_(const std::vector<std::string>& argv) {
        using TestSupport::FakeRunner;
        if (argv.size() > 1 && argv[1] == "control" && udevReloadFails)
            return FakeRunner::Exited(1, "Failed to send reload request\n");
        if (argv.size() > 1 && argv[1] == "trigger" && udevTriggerFails)
            return FakeRunner::Exited(1, "Failed to trigger devices\n");
        if (argv.size() > 1 && argv[1] == "info") {
            auto rule = File::Read(udev->Path());
            std::string value;
            if (rule) {
                auto at = rule->find("ENV{LIBINPUT_CALIBRATION_MATRIX}=\"");
                if (at != std::string::npos) {
                    at += 34;
                    value = rule->substr(at, rule->find('"', at) - at);
                }
            }
            return FakeRunner::Exited(
                0, "DEVNAME=/dev/input/event5\nLIBINPUT_CALIBRATION_MATRIX=" + value + "\n");
        }
        return FakeRunner::Exited(0);
    }
};

// The kiosk page: polls as painted, and reports a result state as shown
// and held once it sees one.
class KioskPage {
  public:
    explicit KioskPage(Panel& panel) : panel_(panel) {
        thread_ = std::thread([this] {
            std::string shown;
            while (!stop_) {
                auto v = panel_.GetCalibration(Context::Background(), true, shown, shown);
                if (v && !liveState(v->State) && v->State != "idle") shown = v->State;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~KioskPage() {
        stop_ = true;
        thread_.join();
    }

  private:
    Panel& panel_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace Logic::PanelTest
