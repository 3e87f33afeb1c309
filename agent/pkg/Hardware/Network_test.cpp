/*
 * Drives the Reader's network functions with scripted commands, a made-up interface list and a
 * replaceable resolver, so no real network is touched. FakeRunner answers a command line given
 * through On or Fails, and an unscripted command comes back as a missing executable, which is how
 * absent tools are played. Most tests are tables whose rows each get a fresh root and runner. The
 * ResolveHost tests use real threads: BlockingResolver holds lookups until the test releases them,
 * which has to happen before the Reader is destroyed.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "agent/pkg/Hardware/TestUtil_test.h"

namespace Hardware {
namespace {

using testing::FakeOptions;
using testing::FakeRoot;
using testing::FakeRunner;

IPAddress ip(const char* text) {
    unsigned char buf[16];
    if (::inet_pton(AF_INET, text, buf) == 1) return {std::string(reinterpret_cast<char*>(buf), 4)};
    EXPECT_EQ(::inet_pton(AF_INET6, text, buf), 1) << text;
    return {std::string(reinterpret_cast<char*>(buf), 16)};
}

// `mac` holds raw bytes, not text. addrsListed keeps its default, under which the addresses are
// used; a test that needs it false sets it afterwards.
OSInterface iface(std::string name, bool up, std::vector<const char*> addrs, std::string mac = "",
                  bool loopback = false) {
    OSInterface i;
    i.name = std::move(name);
    i.up = up;
    i.loopback = loopback;
    i.hardwareAddr = std::move(mac);
    for (const char* a : addrs) i.addrs.push_back(ip(a));
    return i;
}

// The length is given because the first byte is zero, and a plain C string would end there.
const std::string kMAC("\x00\x11\x22\xaa\xbb\xcc", 6);

// Every source answers, so each field can be traced back to one scripted line, and the listings
// also carry rows that must be dropped.
TEST(NetworkState, FullPicture) {
    FakeRoot root;
    FakeRunner run;
    // Three of the six device rows are dropped: lo by name, "two:parts" for having two parts and
    // the one with an empty name. Among the DNS rows the "--", the empty value, the gateway and
    // the repeated server must vanish.
    run.On("nmcli -t -f DEVICE,TYPE,STATE device",
           "eth0:ethernet:connected\nwlan0:wifi:disconnected\nlo:loopback:unmanaged\n"
           "two:parts\n:ethernet:connected\neth1:ethernet:connected:extra\n")
        .On("nmcli -t -f ACTIVE,SSID,SIGNAL device wifi", "no:Other:90\nyes:Shop:70\n")
        .On("ip -4 route show default",
            "default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.20 metric 100\n")
        .On("ip -4 -o addr show",
            "1: lo    inet 127.0.0.1/8 scope host lo\n"
            "2: eth0    inet 192.168.1.20/24 brd 192.168.1.255 scope global eth0\n")
        .On("ip -6 route show default", "default via fe80::1 dev eth0 proto ra metric 1024\n")
        .On("nmcli -t -f IP4.DNS,IP6.DNS device show",
            "IP4.DNS[1]:192.168.1.1\nIP4.DNS[2]:1.1.1.1\nIP6.DNS[1]:--\nIP4.DNS[1]:192.168.1.1\n"
            "IP4.GATEWAY:192.168.1.1\nIP4.DNS[1]:\n");
    Reader::Options o = FakeOptions(root, run);
    // eth0 lists a link-local IPv6 address first, which must be passed over for 2001:db8::5. eth1
    // is left out although nmcli names it.
    o.interfaces = [] {
        return std::vector<OSInterface>{
            iface("lo", true, {"127.0.0.1", "::1"}, "", true),
            iface("eth0", true, {"fe80::1234", "192.168.1.20", "2001:db8::5"}, kMAC),
            iface("wlan0", false, {}),
        };
    };
    // Answers for the default probe host alone, so a healthy result shows that this name was
    // looked up.
    o.resolver = [](const std::string& host) -> Result<std::vector<std::string>> {
        if (host == std::string(kDNSProbeHost)) return std::vector<std::string>{"151.101.2.132"};
        return std::unexpected(Error::New("no such host"));
    };
    auto s = Reader(std::move(o)).NetworkState(Context::Background());

    ASSERT_EQ(s.Interfaces.size(), 3u);
    EXPECT_EQ(s.Interfaces[0].Name, "eth0");
    EXPECT_EQ(s.Interfaces[0].Type, "ethernet");
    EXPECT_EQ(s.Interfaces[0].State, "connected");
    EXPECT_EQ(s.Interfaces[0].IPv4, "192.168.1.20");
    EXPECT_EQ(s.Interfaces[0].IPv6, "2001:db8::5");
    EXPECT_EQ(s.Interfaces[0].MAC, "00:11:22:aa:bb:cc");
    EXPECT_EQ(s.Interfaces[1].Name, "wlan0");
    // wlan0 has no addresses, which leaves the field empty but keeps the row.
    EXPECT_EQ(s.Interfaces[1].IPv4, "");
    EXPECT_EQ(s.Interfaces[2].Name, "eth1");  // extra parts ignored, unknown to the OS
    EXPECT_EQ(s.Interfaces[2].MAC, "");
    EXPECT_TRUE(s.LinkUp);
    EXPECT_EQ(s.InterfaceName, "eth0");
    EXPECT_EQ(s.IPv4, "192.168.1.20");
    EXPECT_EQ(s.SSID, "Shop");
    // 70 / 2 - 100.
    EXPECT_EQ(s.WiFiSignalDbm, -65);
    EXPECT_EQ(s.Gateway, "192.168.1.1");
    EXPECT_EQ(s.GatewayIPv6, "fe80::1");
    // The LAN choice agrees with the first connected device here because the default route also
    // runs over eth0.
    EXPECT_EQ(s.ActiveInterface, "eth0");
    EXPECT_EQ(s.ActiveIPv4, "192.168.1.20");
    EXPECT_EQ(s.DNS, (std::vector<std::string>{"192.168.1.1", "1.1.1.1"}));
    EXPECT_TRUE(s.DNSOK);
    // NetworkState does not fill these two, so they keep their defaults.
    EXPECT_FALSE(s.BackendReachable);
    EXPECT_EQ(s.MaintenancePort, 0);

    // The exact list of commands in order. The IPv4 default routes are listed once although both
    // the gateway and the LAN choice need them.
    EXPECT_EQ(run.Lines(), (std::vector<std::string>{
                               "nmcli -t -f DEVICE,TYPE,STATE device",
                               "nmcli -t -f ACTIVE,SSID,SIGNAL device wifi",
                               "ip -4 route show default",
                               "ip -4 -o addr show",
                               "ip -6 route show default",
                               "nmcli -t -f IP4.DNS,IP6.DNS device show",
                           }));
}

// nmcli is not scripted and fails, so the link comes from the interface list while the `ip`
// commands still supply gateway and LAN.
TEST(NetworkState, WithoutNetworkManager) {
    FakeRoot root;
    FakeRunner run;
    run.On("ip -4 route show default", "default via 10.0.0.1 dev enp1s0 metric 100\n")
        .On("ip -4 -o addr show", "2: enp1s0    inet 10.0.0.7/24 scope global enp1s0\n");
    Reader::Options o = FakeOptions(root, run);
    // Each earlier interface is passed over for its own reason: lo is loopback, eth9 is down
    // despite its address, and docker0 is up but has no IPv4 address.
    o.interfaces = [] {
        return std::vector<OSInterface>{
            iface("lo", true, {"127.0.0.1"}, "", true),
            iface("eth9", false, {"10.9.9.9"}),
            iface("docker0", true, {"fe80::1"}),
            iface("enp1s0", true, {"10.0.0.7"}),
        };
    };
    auto s = Reader(std::move(o)).NetworkState(Context::Background());
    // Interfaces lists only what nmcli reported, so the fallback fills the summary fields and adds
    // no row.
    EXPECT_TRUE(s.Interfaces.empty());
    EXPECT_TRUE(s.DNS.empty());
    EXPECT_TRUE(s.LinkUp);
    EXPECT_EQ(s.InterfaceName, "enp1s0");
    EXPECT_EQ(s.IPv4, "10.0.0.7");
    EXPECT_EQ(s.Gateway, "10.0.0.1");
    EXPECT_EQ(s.ActiveInterface, "enp1s0");
    EXPECT_EQ(s.SSID, "");
    EXPECT_FALSE(s.DNSOK);

    // With no command answering and no usable interface the state stays at its empty values.
    FakeRoot bare;
    auto none = Reader(FakeOptions(bare)).NetworkState(Context::Background());
    EXPECT_FALSE(none.LinkUp);
    EXPECT_EQ(none.InterfaceName, "");
    EXPECT_EQ(none.ActiveInterface, "");
}

// Covers the conversion of the percentage, the choice of row and the escapes in the SSID. 71 / 2
// is cut to 35, so it gives -65 just as 70 does; "yes:Shop" has only two parts and gives way to
// the Cafe row.
TEST(NetworkState, WiFiSignal) {
    struct Case {
        const char* out;
        const char* ssid;
        int32_t dbm;
    } cases[] = {
        {"yes:Shop:70\n", "Shop", -65},
        {"yes:Shop:71\n", "Shop", -65},
        {"no:Shop:70\n", "", 0},
        {"yes:Shop:strong\n", "Shop", 0},
        {"yes:Shop\nyes:Cafe:100\n", "Cafe", -50},
        // Terse escapes inside the SSID.
        {"yes:Shop\\:Main:40\n", "Shop:Main", -80},
        {"yes:back\\\\slash\\::90\n", "back\\slash:", -55},
        {"", "", 0},
    };
    for (const Case& c : cases) {
        FakeRoot root;
        FakeRunner run;
        run.On("nmcli -t -f ACTIVE,SSID,SIGNAL device wifi", c.out);
        // Only the Wi-Fi command is scripted; the others fail without disturbing the two fields
        // checked.
        auto s = Reader(FakeOptions(root, run)).NetworkState(Context::Background());
        EXPECT_EQ(s.SSID, c.ssid) << c.out;
        EXPECT_EQ(s.WiFiSignalDbm, c.dbm) << c.out;
    }
}

// Calls the function on plain text, without a Reader. All rows share one address listing, so only
// the routes decide the outcome.
TEST(ActiveLAN, ChoosesAmongRoutes) {
    // eth0 and eth2 have usable addresses. eth1 has only a link-local one, wg0 is a virtual link,
    // and eth3 has an IPv6 address and an IPv4 entry that does not parse.
    const char* addrs =
        "1: lo    inet 127.0.0.1/8 scope host lo\n"
        "2: eth0    inet 192.168.1.20/24 brd 192.168.1.255 scope global eth0\n"
        "3: eth1    inet 169.254.3.4/16 scope link eth1\n"
        "4: eth2    inet 10.1.1.2/8 scope global eth2\n"
        "5: wg0    inet 10.8.0.2/24 scope global wg0\n"
        "6: eth3    inet6 fd00::1/64 scope global\n"
        "7: eth3    inet bogus scope global eth3\n";
    // Empty `iface` and `ipv4` mean that no route may be chosen.
    struct Case {
        const char* name;
        const char* routes;
        std::string iface, ipv4;
    } cases[] = {
        {"virtual link passed over",
         "default dev wg0 scope link metric 50\ndefault via 192.168.1.1 dev eth0 metric 100\n",
         "eth0", "192.168.1.20"},
        {"lowest metric first",
         "default via 10.0.0.1 dev eth2 metric 600\ndefault via 192.168.1.1 dev eth0 metric 100\n",
         "eth0", "192.168.1.20"},
        {"equal metrics in listing order",
         "default via 10.0.0.1 dev eth2 metric 100\ndefault via 192.168.1.1 dev eth0 metric 100\n",
         "eth2", "10.1.1.2"},
        {"no metric counts as 0",
         "default via 192.168.1.1 dev eth0 metric 100\ndefault via 10.0.0.1 dev eth2\n", "eth2",
         "10.1.1.2"},
        {"linkdown never chosen",
         "default via 10.0.0.1 dev eth2 metric 5 linkdown\ndefault via 192.168.1.1 dev eth0 "
         "metric 100\n",
         "eth0", "192.168.1.20"},
        {"link-local only is not usable",
         "default dev eth1 metric 1\ndefault via 10.0.0.1 dev eth2 metric 9\n", "eth2", "10.1.1.2"},
        {"unparsable addresses are not usable", "default via 10.0.0.1 dev eth3\n", "", ""},
        {"route without device", "default via 10.0.0.1 metric 1\n", "", ""},
        {"not a default route", "10.0.0.0/8 dev eth2\n", "", ""},
        {"nothing", "", "", ""},
    };
    // The metric cases work by order: 100 goes before 600, equal values keep their listing order,
    // and a missing metric counts as 0 and goes before 100.
    for (const Case& c : cases) {
        LANChoice got = ActiveLAN(c.routes, addrs);
        EXPECT_EQ(got.interface, c.iface) << c.name;
        EXPECT_EQ(got.ipv4, c.ipv4) << c.name;
    }
}

// Looks at the filtering of addresses for a single interface, including one whose addresses could
// not be read.
TEST(InterfaceAddresses, FromTheOSList) {
    FakeRoot root;
    Reader::Options o = FakeOptions(root);
    o.interfaces = [] {
        // The address passed in is cleared again, so eth1 is an interface with a MAC whose address
        // listing failed.
        OSInterface hidden = iface("eth1", true, {"10.0.0.1"}, kMAC);
        hidden.addrs.clear();
        hidden.addrsListed = false;
        return std::vector<OSInterface>{
            iface("eth0", true, {"fe80::1", "ff02::1", "::1", "::ffff:192.0.2.9", "fd00::7"}, kMAC),
            hidden,
        };
    };
    Reader r(std::move(o));
    InterfaceAddrs a = r.InterfaceAddresses("eth0");
    EXPECT_EQ(a.ipv4, "192.0.2.9");
    // Link-local, multicast and loopback come first in the list and are all refused; the unique
    // local address is accepted.
    EXPECT_EQ(a.ipv6, "fd00::7");
    EXPECT_EQ(a.mac, "00:11:22:aa:bb:cc");
    // A failed address listing must not cost the MAC.
    a = r.InterfaceAddresses("eth1");
    EXPECT_EQ(a.ipv4, "");
    EXPECT_EQ(a.mac, "00:11:22:aa:bb:cc");
    a = r.InterfaceAddresses("nope");
    EXPECT_EQ(a.ipv4 + a.ipv6 + a.mac, "");
}

// The synchronised flag and the offset come from different commands and are checked apart: a row
// may have an offset without being synchronised. A positive offset means a fast clock, a negative
// one a slow clock.
TEST(TimeSync, SourcesInOrder) {
    struct Case {
        const char* name;
        // Scripts only the commands that the row needs; the rest behave as missing programs.
        std::function<void(FakeRunner&)> setup;
        bool synced;
        int64_t offset;
    } cases[] = {
        {"chrony slow, tiny",
         [](FakeRunner& r) {
             // 0.000012345 seconds is about 0.012 ms, which becomes 0.
             r.On("timedatectl show -p NTPSynchronized --value", "yes\n")
                 .On("chronyc tracking",
                     "Reference ID    : C0A80101 (gw)\nSystem time     : 0.000012345 seconds "
                     "slow of NTP time\n");
         },
         true, 0},
        {"chrony fast",
         [](FakeRunner& r) {
             // 0.25 seconds fast is +250 ms. The flag command is missing here, which reads as not
             // synchronised.
             r.On("chronyc tracking", "System time : 0.25 seconds fast of NTP time\n");
         },
         false, 250},
        {"chrony slow",
         [](FakeRunner& r) {
             // "slow" turns the sign: 1.5 seconds become -1500.
             r.On("timedatectl show -p NTPSynchronized --value", "no\n")
                 .On("chronyc tracking", "System time : 1.5 seconds slow of NTP time\n");
         },
         false, -1500},
        {"chrony line unparsable, later line",
         [](FakeRunner& r) {
             // A "System time" line without a number does not end the search; the indented line
             // after it supplies 2000.
             r.On("chronyc tracking",
                  "System time : n/a\n  System time : 2 seconds fast of NTP time\n");
         },
         false, 2000},
        {"timesync-status ms",
         [](FakeRunner& r) {
             // -1.234 ms is cut to -1. In the rows that follow, 520 us is less than a millisecond
             // and gives 0, 2.5 s gives 2500, and an offset in minutes gives 0.
             r.On("timedatectl timesync-status",
                  "       Server: 10.0.0.1\n       Offset: -1.234ms\n");
         },
         false, -1},
        {"timesync-status us",
         [](FakeRunner& r) { r.On("timedatectl timesync-status", "Offset: +520us\n"); }, false, 0},
        {"timesync-status s",
         [](FakeRunner& r) { r.On("timedatectl timesync-status", "Offset: +2.5s\n"); }, false,
         2500},
        {"timesync-status min",
         [](FakeRunner& r) { r.On("timedatectl timesync-status", "Offset: 3min\n"); }, false, 0},
        {"chrony without System time line falls through",
         [](FakeRunner& r) {
             // chronyc succeeds here but offers no usable line, so the second source is asked and
             // gives -20.
             r.On("chronyc tracking", "Reference ID : 0\n")
                 .On("timedatectl timesync-status", "Offset: -20ms\n");
         },
         false, -20},
        {"synchronised flag needs success",
         [](FakeRunner& r) { r.Fails("timedatectl show -p NTPSynchronized --value", 1, "yes\n"); },
         false, 0},
        {"nothing", [](FakeRunner&) {}, false, 0},
    };
    for (const Case& c : cases) {
        FakeRoot root;
        FakeRunner run;
        c.setup(run);
        TimeSyncReading t = Reader(FakeOptions(root, run)).TimeSync(Context::Background());
        EXPECT_EQ(t.synchronised, c.synced) << c.name;
        EXPECT_EQ(t.offsetMs, c.offset) << c.name;
    }
}

// Covers a success, a failure with output, a failure without output and a missing program, then
// hosts that look like options.
TEST(Probes, PingAndTraceroute) {
    FakeRoot root;
    FakeRunner run;
    // The scripted command lines contain the "--" before the host, so leaving it out would make
    // these lookups fail.
    run.On("ping -c 3 -W 2 -- till.example", "3 packets transmitted, 3 received\n")
        .Fails("ping -c 3 -W 2 -- down.example", 1, "3 packets transmitted, 0 received\n")
        .Fails("ping -c 3 -W 2 -- silent.example", 2)
        .On("traceroute -w 2 -q 1 -m 12 -- till.example", " 1  gw  0.3 ms\n")
        .Fails("traceroute -w 2 -q 1 -m 12 -- silent.example", 1)
        .On("nft list ruleset", "table inet filter {\n}\n");
    Reader r(FakeOptions(root, run));
    Context ctx = Context::Background();
    EXPECT_EQ(r.Ping(ctx, "till.example"), "3 packets transmitted, 3 received\n");
    // Exit status 1 with statistics returns the statistics, without the status.
    EXPECT_EQ(r.Ping(ctx, "down.example"), "3 packets transmitted, 0 received\n");
    EXPECT_EQ(r.Ping(ctx, "silent.example"), "ping silent.example: exit status 2");
    // This host was not scripted, so the runner's own error appears after the tool and host.
    EXPECT_EQ(r.Ping(ctx, "missing.example"),
              "ping missing.example: exec: \"ping\": executable file not found in $PATH");
    EXPECT_EQ(r.Traceroute(ctx, "till.example"), " 1  gw  0.3 ms\n");
    EXPECT_EQ(r.Traceroute(ctx, "silent.example"), "traceroute silent.example: exit status 1");
    EXPECT_EQ(r.FirewallReport(ctx), "table inet filter {\n}\n");

    // The count is taken before the refused hosts and compared after them, which shows that no
    // process was started for "-f".
    size_t before = run.Calls().size();
    EXPECT_EQ(r.Ping(ctx, "-f"), "ping -f: invalid data");
    EXPECT_EQ(r.Traceroute(ctx, "-fwhatever"), "traceroute -fwhatever: invalid data");
    EXPECT_EQ(run.Calls().size(), before);

    // A runner without scripts makes `nft` fail, and the report is then empty instead of an error
    // text.
    FakeRunner none;
    EXPECT_EQ(Reader(FakeOptions(root, none)).FirewallReport(ctx), "");
}

TEST(KernelVersion, Trimmed) {
    FakeRoot root;
    root.File("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    EXPECT_EQ(Reader(FakeOptions(root)).KernelVersion(), "6.1.0-18-amd64");
}

// A resolver that blocks until released, as a stuck getaddrinfo does.
struct BlockingResolver {
    // `mu` guards both fields. The state is shared by pointer because a lookup thread may still
    // use it after its caller has given up.
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool released = false;
        int running = 0;
    };
    std::shared_ptr<State> s = std::make_shared<State>();
    Resolver Fn() const {
        // The lambda captures the pointer by value, so the state lives as long as the resolver
        // does.
        auto st = s;
        return [st](const std::string&) -> Result<std::vector<std::string>> {
            std::unique_lock l(st->mu);
            st->running++;
            // Wakes a test that waits for a certain number of lookups to be running.
            st->cv.notify_all();
            st->cv.wait(l, [&] { return st->released; });
            st->running--;
            // Wakes Release, which waits for the count to return to 0.
            st->cv.notify_all();
            return std::vector<std::string>{"192.0.2.1"};
        };
    }
    // Lets the held lookups go and waits until they have left the wait. `released` stays true, so
    // later lookups answer at once.
    void Release() const {
        std::unique_lock l(s->mu);
        s->released = true;
        s->cv.notify_all();
        s->cv.wait(l, [&] { return s->running == 0; });
    }
};

// Shows the three ways a caller stops waiting while the resolver is stuck or slow: the timeout,
// the cap on running lookups and a cancelled context.
TEST(ResolveHost, LimitAndBound) {
    FakeRoot root;
    BlockingResolver blocking;
    Reader::Options o = FakeOptions(root);
    o.resolver = blocking.Fn();
    // Short, because each blocked call waits this long before it gives up.
    o.resolveTimeout = kMillisecond * 20;
    Reader r(std::move(o));
    Context ctx = Context::Background();

    auto res = r.ResolveHost(ctx, "slow.example");
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), kDeadlineExceeded)) << res.error().Text();
    // A lookup that timed out counts as unhealthy, not as an error of its own.
    EXPECT_FALSE(r.DNSHealthy(ctx, "slow.example"));

    // The stuck lookups stay counted until they end: the cap refuses more,
    // once its lookups all run. (A call that a busy machine held past its
    // 20 ms before it began starts none.)
    Result<std::vector<std::string>> refused;
    // Timeouts are expected until the cap is full; the first other outcome ends the loop. The
    // bound of 1000 keeps the test finite if the cap is never reached.
    for (int i = 0; i < 1000; i++) {
        refused = r.ResolveHost(ctx, "slow.example");
        if (refused || !Is(refused.error(), kDeadlineExceeded)) break;
    }
    ASSERT_FALSE(refused);
    EXPECT_FALSE(Is(refused.error(), kDeadlineExceeded));
    EXPECT_NE(refused.error().Text().find("still running"), std::string::npos);
    {
        std::unique_lock l(blocking.s->mu);
        // Threads may start late on a busy machine, so the test waits for the count to reach the
        // cap. Refused calls add nothing to it.
        EXPECT_TRUE(blocking.s->cv.wait_for(
            l, std::chrono::minutes(1), [&] { return blocking.s->running == kMaxLookupsRunning; }));
    }

    // A cancelled caller stops waiting too.
    blocking.Release();
    auto [cctx, cancel] = WithCancel(ctx);
    // Cancelled before the call, so the result must be the cancellation even though the released
    // resolver would now answer.
    cancel();
    auto cancelled = r.ResolveHost(cctx, "x.example");
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(Is(cancelled.error(), kCanceled));
}

// A lookup that outlived its caller is waited for when the Reader goes, so
// its thread never touches what the Reader's owner is destroying.
TEST(ResolveHost, TheReaderWaitsForLookupsStillRunning) {
    FakeRoot root;
    // Shared with the resolver, so the flag can still be read after the Reader is gone.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    BlockingResolver blocking;
    Reader::Options o = FakeOptions(root);
    // Stuck until the test lets it go, and a while after.
    o.resolver = [ended, stuck = blocking.Fn()](const std::string& host) {
        auto r = stuck(host);
        // The pause falls after Release has returned, since the count is already 0 by then. A
        // destructor that did not wait would leave the block with `ended` still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ended->store(true);
        return r;
    };
    o.resolveTimeout = kMillisecond * 20;
    {
        Reader r(std::move(o));
        // The caller gives up after 20 ms while its lookup is still held.
        EXPECT_FALSE(r.ResolveHost(Context::Background(), "slow.example"));
        EXPECT_FALSE(ended->load());
        // Must come before the end of the block: the destructor waits for the lookup, which cannot
        // end until it is released.
        blocking.Release();
    }
    EXPECT_TRUE(ended->load());
}

TEST(ResolveHost, AnswersAndErrors) {
    FakeRoot root;
    Reader::Options o = FakeOptions(root);
    // Replaces the default probe host, which DNSHealthy uses when it is called without a name.
    o.dnsProbeHost = "probe.example";
    o.resolver = [](const std::string& host) -> Result<std::vector<std::string>> {
        if (host == "probe.example") return std::vector<std::string>{"192.0.2.7", "2001:db8::7"};
        // A successful lookup without addresses, which must count as unhealthy.
        if (host == "empty.example") return std::vector<std::string>{};
        return std::unexpected(Error::New("lookup " + host + ": no such host"));
    };
    Reader r(std::move(o));
    Context ctx = Context::Background();
    auto ok = r.ResolveHost(ctx, "probe.example");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (std::vector<std::string>{"192.0.2.7", "2001:db8::7"}));
    EXPECT_TRUE(r.DNSHealthy(ctx));
    EXPECT_FALSE(r.DNSHealthy(ctx, "empty.example"));
    auto bad = r.ResolveHost(ctx, "nx.example");
    ASSERT_FALSE(bad);
    // The resolver's error text reaches the caller unchanged.
    EXPECT_EQ(bad.error().Text(), "lookup nx.example: no such host");
}

}  // namespace
}  // namespace Hardware
