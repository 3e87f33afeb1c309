/*
 * Drives the network area against fake command-line tools and checks the commands it sends, their
 * order, its answers and its log lines. Fixture puts the area together with a clock that each wait
 * moves forward, so a rollback window of a minute passes without sleeping. A test registers the
 * tools' answers, sets whether the server is reachable, calls the area and then joins the watches
 * before it looks at commands, probe times or logs. A command without a registered answer succeeds
 * with no output, which is why changes need no setup.
 */
#include "agent/Logic/Network/Network.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/pkg/ManagementServer/Client.h"
#include "agent/pkg/enums/error.h"
#include "tests/support/FakeBin.h"
#include "tests/support/FakeManagementServer.h"
#include "tests/support/StubAreas.h"
#include "tests/support/Testing.h"

namespace Logic {

// The area with the wait for its rollback watches.
struct NetworkTestPeer : Network {
    using Network::Join;
    using Network::Network;
};

namespace {

using TestSupport::FakeBin;
using TestSupport::Reply;
using Args = std::vector<std::string>;

// These lists must match the client's arguments word for word, because a registered answer is
// found by the exact list.
const Args kActive = {"-t", "-f", "NAME,DEVICE", "connection", "show", "--active"};
const Args kStatus = {"-t", "-f", "DEVICE,TYPE,STATE,CONNECTION", "device", "status"};
// The query for a profile's IPv4 settings; its answer is what a snapshot holds and a rollback
// writes back.
Args show(const std::string& profile) {
    return {"-t", "-f",   "ipv4.method,ipv4.addresses,ipv4.gateway,ipv4.dns", "connection", "show",
            "id", profile};
}
const Time kStart = Time::FromUnix(1700000000);
// Splits nanoseconds into whole seconds and a rest: 1500000000 becomes 1 s and 500000000 ns.
Time fromNano(int64_t ns) { return Time::FromUnix(ns / 1000000000, ns % 1000000000); }

Hardware::IPAddress ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    // The address is its four raw bytes, not text. The brace list keeps zero bytes, where a C
    // string would end at the first one.
    return {std::string{char(a), char(b), char(c), char(d)}};
}

// The area over fake nmcli, ip, ping and traceroute tools, a hardware reader
// with a made-up interface list and resolver, a real state store and a clock
// that the waits move forward.
struct Fixture {
    // Declared first and so destroyed last: the state store keeps its files in this directory.
    TestSupport::TempDir tmp;
    FakeBin bin{{"nmcli", "ip", "ping", "traceroute"}};
    std::shared_ptr<StateStore::FileStore> store =
        std::make_shared<StateStore::FileStore>(tmp.Join("state"));
    // Atomic, because a watch in the background moves the clock while the test may read it.
    std::atomic<int64_t> clock{kStart.UnixNano()};
    Runtime runtime{[this] { return fromNano(clock.load()); },
                    [this](const Context& ctx, Duration d) {
                        // A wait returns at once and only adds its length to the clock, so
                        // elapsed() is the sum of the waits. Probes take no time on this clock.
                        clock += d.Nanoseconds();
                        return !ctx.Done();
                    }};
    // False by default, so a change arms no rollback watch unless the test sets this first.
    bool reachable = false;
    std::function<Error(const Context&)> heartbeat;
    // When set, answers each check in place of `heartbeat`.
    std::function<ServerProbe(const Context&)> probe;
    // The server link: reachable as the test sets it, each heartbeat
    // answered by `heartbeat`.
    struct Link : TestSupport::StubLink {
        Fixture& f;
        explicit Link(Fixture& f) : f(f) {}
        bool BackendReachable() override { return f.reachable; }
        ServerProbe ProbeServer(const Context& ctx) override {
            if (f.probe) return f.probe(ctx);
            // The check counts as made, so without a `heartbeat` each probe is a miss that speaks
            // against the change.
            return {.asked = true, .err = f.heartbeat ? f.heartbeat(ctx) : Error::New("no server")};
        }
    } link{*this};
    // Declared after the runtime, the link and the store it uses, so it is destroyed before them.
    std::unique_ptr<NetworkTestPeer> network;
    // What each nmcli call of the client had left of its context.
    std::mutex leftMu;
    // The second value is empty when the context had no deadline at all.
    std::vector<std::pair<Args, std::optional<Duration>>> nmcliLeft;

    explicit Fixture(int64_t rollbackSeconds = 0) {
        // EXPECT and not ASSERT, since ASSERT returns from the function and cannot be used in a
        // constructor.
        EXPECT_FALSE(store->Init(Context::Background()));
        Hardware::Reader::Options ho;
        ho.root = tmp.Join("root");
        ho.runner = bin.Runner();
        ho.interfaces = [] {
            return std::vector<Hardware::OSInterface>{
                {.name = "eth0", .up = true, .addrs = {ipv4(10, 0, 0, 5)}}};
        };
        // One name resolves, to two addresses so that the joined list can be seen; any other name
        // fails with a text the report must repeat.
        ho.resolver = [](const std::string& host) -> Result<std::vector<std::string>> {
            if (host == "printer.local") return std::vector<std::string>{"10.0.0.9", "10.0.0.10"};
            return std::unexpected(Error::New("lookup " + host + ": no such host"));
        };
        network = std::make_unique<NetworkTestPeer>(
            runtime, NetworkAreas{.link = link},
            NetworkOptions{
                .stateStore = store,
                .networkManager =
                    std::make_shared<NetworkManager::Client>(NetworkManager::Client::Options{
                        .runner =
                            [this, inner = bin.Runner()](const Context& c,
                                                         const Exec::Command& cmd) {
                                {
                                    // Changes and rollbacks may call nmcli from different threads,
                                    // so the list is locked. The program name is left off to match
                                    // the Args constants.
                                    std::lock_guard l(leftMu);
                                    nmcliLeft.emplace_back(
                                        Args(cmd.argv.begin() + 1, cmd.argv.end()), c.Remaining());
                                }
                                return inner(c, cmd);
                            }}),
                .hardware = std::make_shared<Hardware::Reader>(ho),
                .rollbackSeconds = rollbackSeconds});
    }
    ~Fixture() {
        // Stop makes a watch end at its next pause and Join waits for that while all members are
        // still alive. leftMu and nmcliLeft are declared after `network`, so they would be gone by
        // the time its own destructor joined.
        runtime.Stop();
        network->Join();
    }

    // eth0 on the profile "office", DHCP with two DNS servers of its own.
    void office() {
        // Ties eth0 to the profile; without this answer no profile is found and a change ends
        // before it starts.
        bin.On("nmcli", kActive, {.out = "office:eth0\n"});
        bin.On("nmcli", show("office"),
               {.out = "ipv4.method:auto\nipv4.addresses:--\nipv4.gateway:--\n"
                       "ipv4.dns:10.0.0.53,10.0.0.54\n"});
    }
    std::vector<Args> nmcliCalls() {
        std::vector<Args> out;
        for (const auto& c : bin.Calls("nmcli")) out.push_back(c.args);
        return out;
    }
    // Time moved by waits since the fixture was built, not real time.
    Duration elapsed() const { return fromNano(clock.load()).Sub(kStart); }
};

// The method "static" becomes nmcli's "manual", and the DNS servers are joined with commas.
const Args kStaticModify = {
    "connection",     "modify",      "id",           "office",   "ipv4.method", "manual",
    "ipv4.addresses", "10.0.0.5/24", "ipv4.gateway", "10.0.0.1", "ipv4.dns",    "1.1.1.1,9.9.9.9"};
// Sent both after a change and after a restore, so this command alone does not tell the two apart.
const Args kUp = {"connection", "up", "id", "office"};
// The settings from office() written back: the "--" values, meaning unset, return as empty strings
// and the two DNS servers as one list.
const Args kRestore = {
    "connection",     "modify", "id",           "office", "ipv4.method", "auto",
    "ipv4.addresses", "",       "ipv4.gateway", "",       "ipv4.dns",    "10.0.0.53,10.0.0.54"};

TEST(NetworkSettings, StaticConfigureRunsTheProfileChangeThenBringsItUp) {
    Fixture f;
    f.office();
    TestSupport::LogCapture logs;
    ASSERT_FALSE(f.network->ConfigureInterface(Context::Background(), "eth0", "static",
                                               "10.0.0.5/24", "10.0.0.1", {"1.1.1.1", "9.9.9.9"}));
    auto calls = f.nmcliCalls();
    // Guards the index below, which would wrap around on a shorter list.
    ASSERT_GE(calls.size(), 2u);
    // Only the last two calls matter here; the queries for the profile and the snapshot come
    // before them.
    EXPECT_EQ(calls[calls.size() - 2], kStaticModify);
    EXPECT_EQ(calls.back(), kUp);
    // The server was not reachable before the change: no watch.
    EXPECT_EQ(logs.Count("network change applied with no rollback armed"), 1) << logs.Text();
    EXPECT_EQ(logs.Count("backend_was_reachable=false snapshot=true"), 1) << logs.Text();
    EXPECT_EQ(logs.Count("network rollback armed"), 0);

    // DHCP ignores what else the body holds.
    f.bin.ClearCalls();
    // The junk is accepted and not refused, because only a static setup has its addresses checked.
    ASSERT_FALSE(f.network->ConfigureInterface(Context::Background(), "eth0", "dhcp", "junk", "-x",
                                               {"; reboot"}));
    // The empty values also clear the static address, gateway and DNS that the first change would
    // have left.
    EXPECT_EQ(f.nmcliCalls()[f.nmcliCalls().size() - 2],
              (Args{"connection", "modify", "id", "office", "ipv4.method", "auto", "ipv4.addresses",
                    "", "ipv4.gateway", "", "ipv4.dns", ""}));
}

TEST(NetworkSettings, BadRequestsRunNothing) {
    struct Case {
        std::string device, method, address, gateway;
        std::vector<std::string> dns;
    } cases[] = {
        {"eth0", "static", "10.0.0.5", "", {}},       // no prefix
        {"eth0", "static", "10.0.0/24", "", {}},      // not an address
        {"eth0", "static", "10.0.0.5/33", "", {}},    // prefix too long
        {"eth0", "static", "10.0.0.5/24x", "", {}},   // prefix not a number
        {"eth0", "static", "10.0.0.5/24", "-h", {}},  // gateway an option
        {"eth0", "static", "10.0.0.5/24", "10.0.0.1", {"1.1.1.1", "help"}},
        {"eth0", "static", "10.0.0.5/24", "", {"fe80::1"}},  // not IPv4
        {"eth0", "manual", "10.0.0.5/24", "", {}},           // no such method
        {"eth0", "", "", "", {}},
    };
    Fixture f;
    // With a working profile in place, a bad request that slipped through would run nmcli and show
    // up in the calls.
    f.office();
    for (const auto& c : cases) {
        Error err = f.network->ConfigureInterface(Context::Background(), c.device, c.method,
                                                  c.address, c.gateway, c.dns);
        EXPECT_TRUE(Is(err, error::kInvalidData)) << c.address << " " << c.gateway;
    }
    // Not even the query for the profile was sent, so the refusal came before any tool ran.
    EXPECT_TRUE(f.bin.Calls().empty());

    // An SSID of 33 bytes, keys of 7 and 64 bytes.
    for (auto [ssid, key] :
         std::vector<std::pair<std::string, std::string>>{{std::string(33, 's'), ""},
                                                          {"Shop", "1234567"},
                                                          {"Shop", std::string(64, 'k')},
                                                          {"", ""},
                                                          // nmcli's own words, control bytes
                                                          {"-h", ""},
                                                          {"help", ""},
                                                          {"he", "12345678"},
                                                          {"--ask", ""},
                                                          {"a\nb", ""},
                                                          {std::string("a\0b", 3), ""}}) {
        // The key "12345678" is long enough, so "he" is refused for its name alone. The last name
        // is built with its length, as a plain C string would end at the zero byte and become "a".
        EXPECT_TRUE(Is(f.network->JoinWiFi(Context::Background(), ssid, key), error::kInvalidData));
    }
    EXPECT_TRUE(f.bin.Calls().empty());
}

TEST(NetworkSettings, WiFiKeyOnlyOnStandardInput) {
    Fixture f;
    const std::string key = "s3cret-key-of-the-shop";
    // The wired device is listed first, so taking the first line instead of the wireless type
    // would fail the test.
    f.bin.On("nmcli", kStatus,
             {.out = "eth0:ethernet:connected:office\nwlan0:wifi:disconnected:--\n"});
    f.bin.On("nmcli", kActive, {.out = "office:eth0\nShop:wlan0\n"});
    // Has the fake read its standard input, so that the key can be checked there.
    f.bin.OnPrefix("nmcli", {"--ask"}, {.readStdin = true});
    TestSupport::LogCapture logs;
    ASSERT_FALSE(f.network->JoinWiFi(Context::Background(), "Shop", key));
    auto calls = f.bin.Calls("nmcli");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().args,
              (Args{"--ask", "device", "wifi", "connect", "Shop", "ifname", "wlan0"}));
    // The newline ends the answer to nmcli's prompt.
    EXPECT_EQ(calls.back().stdinData, key + "\n");
    // Looks at each argument of each tool, not just the last nmcli call, since a command line can
    // be read by other processes.
    for (const auto& c : f.bin.Calls())
        for (const auto& a : c.args) EXPECT_EQ(a.find("s3cret"), std::string::npos) << a;
    EXPECT_EQ(logs.Count("joining a wireless network"), 1);
    // The log has to show the join without showing the key.
    EXPECT_EQ(logs.Text().find("s3cret"), std::string::npos) << logs.Text();

    // An open network: no prompt, nothing on standard input.
    ASSERT_FALSE(f.network->JoinWiFi(Context::Background(), "Cafe", ""));
    EXPECT_EQ(f.bin.Calls("nmcli").back().args,
              (Args{"device", "wifi", "connect", "Cafe", "ifname", "wlan0"}));
}

TEST(NetworkSettings, ReapplyNeedsAnActiveLink) {
    Fixture f;
    f.office();
    // No device listed as connected, and the OS interface list is consulted
    // instead; an interface without an address gives no link.
    Hardware::Reader::Options ho;
    ho.runner = f.bin.Runner();
    ho.interfaces = [] { return std::vector<Hardware::OSInterface>{}; };
    TestSupport::StubLink noServer;
    // A second area with its own reader that knows no interfaces. It shares the fixture's runtime
    // but has its own link, and its call fails before any watch could start.
    Network bare(f.runtime, {.link = noServer},
                 {.stateStore = f.store,
                  .networkManager = std::make_shared<NetworkManager::Client>(
                      NetworkManager::Client::Options{.runner = f.bin.Runner()}),
                  .hardware = std::make_shared<Hardware::Reader>(ho)});
    // An empty device asks for the active link to be applied again.
    Error err = bare.ConfigureInterface(Context::Background(), "", "", "", "", {});
    EXPECT_TRUE(Is(err, error::kItemNotFound));
    EXPECT_EQ(err.Text(), "item not found: this terminal has no active link to re-apply");

    // Now a device is connected, and the fixture's own reader gives eth0 an address, so there is a
    // link to bring up again.
    f.bin.On("nmcli", {"-t", "-f", "DEVICE,TYPE,STATE", "device"},
             {.out = "eth0:ethernet:connected\n"});
    ASSERT_FALSE(f.network->ConfigureInterface(Context::Background(), "", "", "", "", {}));
    EXPECT_EQ(f.nmcliCalls().back(), kUp);
}

// The kiosk pages poll the network state every second from the browser, the
// panel and the sockets: readers arriving together share one read of the
// tools, a read younger than a second answers, and a change of the network
// is never answered from before it.
TEST(NetworkState, ReadersShareOneReadAndASecondOldOneAnswers) {
    Fixture f;
    f.office();
    const Args devices = {"-t", "-f", "DEVICE,TYPE,STATE", "device"};
    // The read's first tool takes a while, so that the readers meet in it.
    f.bin.On("nmcli", devices, {.out = "eth0:ethernet:connected\n", .sleep = 300 * kMillisecond});
    // Each read of the state sends this device query once, so counting the query counts the reads.
    auto reads = [&] {
        int n = 0;
        for (const auto& a : f.nmcliCalls()) n += a == devices;
        return n;
    };
    std::vector<std::future<Result<DataStructures::NetworkState>>> readers;
    for (int i = 0; i < 8; i++)
        readers.push_back(std::async(
            std::launch::async, [&] { return f.network->GetNetworkState(Context::Background()); }));
    for (auto& r : readers) {
        auto got = r.get();
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(got->LinkUp);
        EXPECT_EQ(got->IPv4, "10.0.0.5");
    }
    EXPECT_EQ(reads(), 1);
    struct Step {
        Duration later;
        // The first step leaves the reading 900 ms old, so it is reused. The second makes it 1100
        // ms old and forces a new one. The third finds that one 500 ms old and reuses it.
        int wantReads;
    } steps[] = {{900 * kMillisecond, 1}, {200 * kMillisecond, 2}, {500 * kMillisecond, 2}};
    for (const auto& step : steps) {
        f.clock += step.later.Nanoseconds();
        // Flipped at each step, so a reachability value kept along with the reused state would be
        // caught.
        f.reachable = !f.reachable;
        auto got = f.network->GetNetworkState(Context::Background());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->BackendReachable, f.reachable) << "read at every call";
        EXPECT_EQ(reads(), step.wantReads) << f.elapsed().String();
    }
    // Keeps the change below from arming a watch, whose waits would move the clock.
    f.reachable = false;
    ASSERT_FALSE(f.network->ConfigureInterface(Context::Background(), "eth0", "dhcp", "", "", {}));
    ASSERT_TRUE(f.network->GetNetworkState(Context::Background()).has_value());
    // The last reading was only 500 ms old, so this third read can only come from the change
    // making the state forget it.
    EXPECT_EQ(reads(), 3) << "read again after the change";
}

// One run of the watch. wantElapsed is the sum of its waits: 60 s when all six probes miss, 10 s
// when the first one is answered, and zero when the agent stops before the first pause ends.
struct WatchCase {
    std::string name;
    bool serverUp;
    bool stopFirst;
    bool reapply;
    bool wantRestore;
    Duration wantElapsed;
};

TEST(NetworkRollback, RestoresWhenTheServerStaysAwayWithinTheWindow) {
    for (const WatchCase& c : {
             WatchCase{"server stopped", false, false, false, true, kSecond * 60},
             WatchCase{"re-apply, server stopped", false, false, true, true, kSecond * 60},
             WatchCase{"server up", true, false, false, false, kSecond * 10},
             WatchCase{"agent stopping", false, true, false, false, Duration{}},
         }) {
        SCOPED_TRACE(c.name);
        TestSupport::FakeManagementServer server;
        auto client = ManagementServer::Client::New(server.Address(), true);
        // Done while the server still runs, so that in the cases without a server the later
        // heartbeats are what fails, not the setup.
        ASSERT_FALSE(client->Connect(Context::Background()));
        client->SetDeviceJWT("device-jwt");
        Fixture f;
        f.office();
        f.bin.On("nmcli", {"-t", "-f", "DEVICE,TYPE,STATE", "device"},
                 {.out = "eth0:ethernet:connected\n"});
        // Says that the server was there before the change, even where it has been stopped by now;
        // without it no watch would be armed.
        f.reachable = true;
        std::vector<Duration> probes;
        // Called from the watch in the background, so `probes` may be read only after Join.
        f.heartbeat = [&](const Context& ctx) {
            probes.push_back(f.elapsed());
            // Each probe waits at most 8 s (the slack is for a busy machine).
            auto left = ctx.Remaining();
            EXPECT_TRUE(left && *left <= kSecond * 8 && *left > kSecond * 3)
                << (left ? left->String() : "none");
            auto r = client->Heartbeat(ctx, {});
            return r ? Error() : r.error();
        };
        if (!c.serverUp) server.Stop();
        // The change is still made and the watch still armed; the watch then ends at its first
        // pause.
        if (c.stopFirst) f.runtime.Stop();
        TestSupport::LogCapture logs;
        // The request's own context ends at once; the watch does not.
        auto [ctx, cancel] = WithCancel(Context::Background());
        Error err = c.reapply ? f.network->ConfigureInterface(ctx, "", "", "", "", {})
                              : f.network->ConfigureInterface(ctx, "eth0", "static", "10.0.0.5/24",
                                                              "10.0.0.1", {"1.1.1.1", "9.9.9.9"});
        cancel();
        ASSERT_FALSE(err);
        // Waits for the watch to finish, so that the calls, the clock and the logs checked below
        // no longer move.
        f.network->Join();

        auto calls = f.nmcliCalls();
        bool restored = std::find(calls.begin(), calls.end(), kRestore) != calls.end();
        EXPECT_EQ(restored, c.wantRestore) << logs.Text();
        EXPECT_EQ(f.elapsed(), c.wantElapsed);
        EXPECT_EQ(logs.Count("network rollback armed"), 1);
        // The fixture was given no window, so this is the default of 60 s.
        EXPECT_EQ(logs.Count("window=1m0s"), 1);
        if (c.wantRestore) {
            EXPECT_EQ(calls.back(), kUp);
            // The restore runs under its 60 s limit, whatever the request did.
            int restoreCalls = 0;
            for (const auto& [args, left] : f.nmcliLeft) {
                // Skips everything before the restore. The change itself has already sent the same
                // "up" command, so one counts only after the restoring "modify" has been seen.
                if (args != kRestore && !(args == kUp && restoreCalls)) continue;
                restoreCalls++;
                // More than 50 s left shows a fresh limit for the restore and not the rest of some
                // probe's 8 s.
                EXPECT_TRUE(left && *left <= kSecond * 60 && *left > kSecond * 50)
                    << (left ? left->String() : "none");
            }
            // Exactly the "modify" and the "up" of the rollback.
            EXPECT_EQ(restoreCalls, 2);
            // A sixth of 60 s apart, with the last probe right at the end of the window.
            EXPECT_EQ(probes, (std::vector<Duration>{kSecond * 10, kSecond * 20, kSecond * 30,
                                                     kSecond * 40, kSecond * 50, kSecond * 60}));
            EXPECT_EQ(logs.Count("the management server is not reachable after a network change"),
                      6);
            EXPECT_EQ(logs.Count("the management server did not come back, rolling the network "
                                 "change back"),
                      1);
            EXPECT_EQ(logs.Count("network change rolled back"), 1);
        } else if (c.serverUp) {
            // The first answer ends the watch, so no second heartbeat is sent.
            EXPECT_EQ(server.Calls("Heartbeat").size(), 1u);
            EXPECT_EQ(logs.Count("network change confirmed, rollback disarmed"), 1);
        } else {
            EXPECT_TRUE(probes.empty());
            // The messages for a confirmed, missed, unasked and rolled back change all hold these
            // words, so none of them may appear when the agent stops.
            EXPECT_EQ(logs.Count("network change"), 0) << logs.Text();
        }
    }
}

TEST(NetworkRollback, ShortWindowProbesEverySixthAndAFailedRestoreNeedsAVisit) {
    // A window of 3 s, and so a probe every 500 ms.
    Fixture f(3);
    f.office();
    f.reachable = true;
    // Makes the first step of the restore fail. The change itself sends other arguments and still
    // succeeds.
    f.bin.On("nmcli", kRestore, {.err = "Error: failed", .exit = 4});
    std::vector<Duration> probes;
    f.heartbeat = [&](const Context&) {
        probes.push_back(f.elapsed());
        return Error::New("unavailable");
    };
    TestSupport::LogCapture logs;
    ASSERT_FALSE(f.network->ConfigureInterface(Context::Background(), "eth0", "static",
                                               "10.0.0.5/24", "10.0.0.1", {"1.1.1.1", "9.9.9.9"}));
    f.network->Join();
    // Probes at 0.5, 1, 1.5, 2, 2.5 and 3 s: a failed probe does not shorten the window.
    EXPECT_EQ(probes.size(), 6u);
    EXPECT_EQ(probes.front(), kMillisecond * 500);
    EXPECT_EQ(logs.Count("the network rollback failed; this terminal needs a visit"), 1)
        << logs.Text();
}

// A check that could not be made says nothing of the network: it never counts
// as a missed one, so only checks that reached for the server and missed it
// roll the change back.
TEST(NetworkRollback, OnlyChecksThatReachedForTheServerCount) {
    // `asked` holds one entry for each of the six probes of the default window.
    struct Case {
        const char* name;
        std::vector<bool> asked;
        bool wantRestore;
    } cases[] = {
        {"no check could be made", {false, false, false, false, false, false}, false},
        {"one could not be made, the others missed", {false, true, true, true, true, true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.office();
        f.reachable = true;
        size_t n = 0;
        f.probe = [&](const Context&) {
            // Probes beyond the list would repeat its last entry, so a surplus one shows in the
            // count below and not as a read past the end.
            bool asked = c.asked[std::min(n++, c.asked.size() - 1)];
            // Both kinds carry an error, so only `asked` can make the difference.
            return ServerProbe{.asked = asked,
                               .err = Error::New(asked ? "unavailable" : "no record to send")};
        };
        TestSupport::LogCapture logs;
        ASSERT_FALSE(f.network->ConfigureInterface(Context::Background(), "eth0", "static",
                                                   "10.0.0.5/24", "10.0.0.1", {"1.1.1.1"}));
        f.network->Join();
        auto calls = f.nmcliCalls();
        EXPECT_EQ(std::find(calls.begin(), calls.end(), kRestore) != calls.end(), c.wantRestore);
        // A check that could not be made neither ends the watch nor earns another try: both cases
        // use up the same six probes.
        EXPECT_EQ(n, 6u);
        // Six such warnings in the first case and one in the second.
        EXPECT_EQ(logs.Count("could not be asked after a network change"),
                  std::count(c.asked.begin(), c.asked.end(), false));
        // Logged only when the window closes without a single miss, so it and the restore exclude
        // each other.
        EXPECT_EQ(logs.Count("the change stands"), c.wantRestore ? 0 : 1) << logs.Text();
    }
}

TEST(NetworkTest, RefusesBadTargetsBeforeAnyProbe) {
    Fixture f;
    // One more than the limit of 16. Each name is valid on its own, so only the count can be the
    // reason for the refusal.
    std::vector<std::string> many(17, "printer.local");
    for (const auto& targets : std::vector<std::vector<std::string>>{
             many, {"-f"}, {"printer.local", " -c1000 "}, {"a b"}, {"host;reboot"}, {"fe80::1%"}}) {
        // " -c1000 " is trimmed before the check, so the space does not hide its dash. The valid
        // name in front of it must not be probed either, since all targets are checked before the
        // first probe.
        auto r = f.network->RunNetworkTest(Context::Background(), targets);
        ASSERT_FALSE(r.has_value()) << targets[0];
        EXPECT_TRUE(Is(r.error(), error::kInvalidData));
    }
    // The link state is read only after the checks, so not even nmcli or ip has run.
    EXPECT_TRUE(f.bin.Calls().empty());
}

TEST(NetworkTest, ReportLinesAndProbes) {
    Fixture f;
    f.bin.On("nmcli", {"-t", "-f", "DEVICE,TYPE,STATE", "device"},
             {.out = "eth0:ethernet:connected\n"});
    // The gateway in the report's first line comes from this default route.
    f.bin.On("ip", {"-4", "route", "show", "default"}, {.out = "default via 10.0.0.1 dev eth0\n"});
    f.bin.On("nmcli", {"-t", "-f", "IP4.DNS,IP6.DNS", "device", "show"},
             {.out = "IP4.DNS[1]:10.0.0.53\nIP4.DNS[2]:10.0.0.54\n"});
    // The empty line and the one of spaces must be missing from the report.
    f.bin.OnAny("ping", {.out = "PING ok\n\n   \n3 packets transmitted\n"});
    // The report shows the exit status and not this error text, and the test goes on with the next
    // target.
    f.bin.OnAny("traceroute", {.err = "no route", .exit = 1});
    // The padded address is trimmed and the empty entry dropped, so five entries give four
    // targets.
    auto r = f.network->RunNetworkTest(
        Context::Background(), {" 192.168.1.1 ", "", "fe80::1", "printer.local", "nowhere"});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    std::vector<std::string> want = {
        "link: up=yes interface=eth0 ipv4=10.0.0.5 gateway=10.0.0.1",
        "dns servers: 10.0.0.53, 10.0.0.54",
        "backend reachable: no",
        "",
    };
    // Only the two names get a "dns:" line; the IPv4 and IPv6 literals go straight to ping. A name
    // that fails to resolve is still pinged and traced.
    for (std::string t : {"192.168.1.1", "fe80::1", "printer.local", "nowhere"}) {
        want.push_back("=== " + t + " ===");
        if (t == "printer.local") want.push_back("dns: 10.0.0.9, 10.0.0.10");
        if (t == "nowhere") want.push_back("dns: lookup nowhere: no such host");
        want.push_back("PING ok");
        want.push_back("3 packets transmitted");
        want.push_back("traceroute " + t + ": exit status 1");
        want.push_back("");
    }
    EXPECT_EQ(*r, want);
    auto pings = f.bin.Calls("ping");
    ASSERT_EQ(pings.size(), 4u);
    // The "--" ends ping's options, so whatever follows is read as the target.
    EXPECT_EQ(pings[0].args, (Args{"-c", "3", "-W", "2", "--", "192.168.1.1"}));
    // The C locale keeps the tool's output untranslated.
    EXPECT_EQ(pings[0].Getenv("LC_ALL"), "C");
    // Index 1 is the second target, as traceroute runs once for each target in their order.
    EXPECT_EQ(f.bin.Calls("traceroute")[1].args,
              (Args{"-w", "2", "-q", "1", "-m", "12", "--", "fe80::1"}));
}

TEST(NetworkTest, TargetChoice) {
    Fixture f;
    // Reads the targets back from the headings of the report, so it checks what was really tested.
    auto targetsOf = [&](const std::vector<std::string>& requested) {
        std::vector<std::string> out;
        auto r = f.network->RunNetworkTest(Context::Background(), requested);
        EXPECT_TRUE(r.has_value());
        if (!r) return out;
        // A heading is "=== " + target + " ===", so four characters go from the front and eight in
        // all.
        for (const auto& l : *r)
            if (l.starts_with("=== ")) out.push_back(l.substr(4, l.size() - 8));
        // The fourth line is the blank one that closes the opening part, there even without
        // targets. A shorter report gives "x" and fails.
        EXPECT_EQ(r->size() >= 4 ? (*r)[3] : "x", "");
        return out;
    };
    // Neither the request nor the store names a target, so the built-in pair is used.
    EXPECT_EQ(targetsOf({}), (std::vector<std::string>{"1.1.1.1", "deb.debian.org"}));
    // A list of blanks still counts as a request, so nothing takes its place.
    EXPECT_TRUE(targetsOf({" ", ""}).empty());

    DataStructures::AgentConfig cfg;
    // Twenty entries, with a blank one in place of h3.
    for (int i = 0; i < 20; i++)
        cfg.NetworkTestTargets.push_back(i == 3 ? " " : "h" + std::to_string(i));
    ASSERT_FALSE(f.store->SaveConfig(Context::Background(), cfg));
    auto chosen = targetsOf({});
    // Blanks are dropped before counting, so the 16 kept are h0 to h2 and h4 to h16. The saved
    // list is cut to the limit, where a request of that length would be refused.
    ASSERT_EQ(chosen.size(), 16u);
    EXPECT_EQ(chosen[3], "h4");
    EXPECT_EQ(chosen.back(), "h16");
}

}  // namespace
}  // namespace Logic
