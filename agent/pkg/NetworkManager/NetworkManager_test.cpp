/*
 * Checks the nmcli client in two ways. Most tests put a Fake in place of the runner: it maps exact
 * argument strings to canned output, and the recorded calls show what would have been executed and
 * in which order. The NetworkManagerExec tests instead place a shell script named nmcli at the
 * front of PATH and use the default runner, so that real processes, standard input and time limits
 * are covered. Those change the environment of the whole process and must put PATH back before any
 * assertion can leave the test.
 */
#include "agent/pkg/NetworkManager/NetworkManager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/support/FakeRunner.h"
#include "tests/support/Testing.h"

namespace fs = std::filesystem;
using namespace NetworkManager;

namespace {
struct Call {
    // Empty both when the command had no standard input and when that input was empty.
    std::string input;
    std::vector<std::string> args;
};

// Answers by nmcli's arguments joined by blanks (success with no output when
// there is no answer) and records every call.
struct Fake : TestSupport::FakeRunner {
    Fake() { Otherwise(Exited(0)); }
    void answer(const std::string& args, std::string out) { On("nmcli " + args, std::move(out)); }
    void fail(const std::string& args, Error err) { On("nmcli " + args, "", std::move(err)); }
    // Turns the recorded commands into Call values, checking that each one ran nmcli and leaving
    // that word out, so that expectations list only the arguments.
    std::vector<Call> calls() const {
        std::vector<Call> out;
        for (const auto& c : Calls()) {
            EXPECT_EQ(c.argv.at(0), "nmcli");
            out.push_back({c.stdinData.value_or(""), {c.argv.begin() + 1, c.argv.end()}});
        }
        return out;
    }
};
// These strings must match the client's arguments word for word. After a change on one side only,
// the fake would fall back to success with no output, and the test would see an empty listing
// rather than an error.
const std::string kStatus = "-t -f DEVICE,TYPE,STATE,CONNECTION device status";
const std::string kActive = "-t -f NAME,DEVICE connection show --active";
std::string show(const std::string& p) {
    return "-t -f ipv4.method,ipv4.addresses,ipv4.gateway,ipv4.dns connection show id " + p;
}
}  // namespace

TEST(NetworkManagerParse, TerseEscapes) {
    // With the C++ escapes removed, the input is a\:b:c\\d: and the colon at its end opens a last,
    // empty field.
    EXPECT_EQ(SplitEscaped("a\\:b:c\\\\d:"), (std::vector<std::string>{"a:b", "c\\d", ""}));
    EXPECT_EQ(SplitEscaped(""), (std::vector<std::string>{""}));
    EXPECT_EQ(SplitEscaped("x\\"), (std::vector<std::string>{"x"}));
    EXPECT_EQ(Unescape("a\\:b:c"), "a:b:c");
    // The double '\r' goes and the blank lines vanish, but the blank after "two" stays.
    EXPECT_EQ(Lines("one\r\r\n  \n\ntwo \n"), (std::vector<std::string>{"one", "two "}));
}

TEST(NetworkManagerClient, InterfacesAndSettings) {
    Fake f;
    // Four rows for two results: "lo" is the loopback, "broken:line" has too few fields, and the
    // escaped colon in "Wired\: office" must not split the profile name.
    f.answer(kStatus,
             "lo:loopback:connected (externally):lo\n"
             "eth0:ethernet:connected:Wired\\: office\n"
             "wlan0:wifi:disconnected:--\n"
             "broken:line\n");
    f.answer(show("Wired: office"),
             "ipv4.method:manual\nipv4.addresses:10.0.0.5/24, 10.0.0.6/24\nipv4.gateway:10.0.0.1\n"
             "ipv4.dns:10.0.0.1,, 10.0.0.2\nipv4.dns:10.0.0.3\nno colon here\n");
    f.answer("-t -f IP4.ADDRESS device show wlan0",
             "IP4.ADDRESS[1]:--\nIP4.ADDRESS[2]:192.168.1.20/24\n");
    Client c({.runner = f.Runner()});
    auto list = c.Interfaces(Context::Background());
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].Connection, "Wired: office");
    EXPECT_EQ((*list)[0].Method, "static");
    // The first of the two addresses in the profile. There is no canned answer for eth0's device
    // address, so this value can come only from the profile.
    EXPECT_EQ((*list)[0].IPv4, "10.0.0.5/24");
    EXPECT_EQ((*list)[0].Gateway, "10.0.0.1");
    EXPECT_EQ((*list)[1].Connection, "--");
    EXPECT_EQ((*list)[1].IPv4, "192.168.1.20/24");
    // No settings read for a device without a profile.
    for (const auto& call : f.calls()) EXPECT_NE(call.args.back(), "--");

    auto s = c.IPv4(Context::Background(), "Wired: office");
    ASSERT_TRUE(s.has_value());
    // Covers an empty item inside one line, a second "ipv4.dns" line, and a line without a colon
    // that must be skipped.
    EXPECT_EQ(s->DNS, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));

    struct Case {
        std::string out, method;
    } methods[] = {{"ipv4.method:auto\n", "dhcp"},
                   {"ipv4.method:manual\n", "static"},
                   {"ipv4.method:disabled\n", "static"},
                   {"ipv4.gateway:--\n", ""}};
    for (const auto& m : methods) {
        f.answer(show("p"), m.out);
        EXPECT_EQ(c.IPv4(Context::Background(), "p")->Method, m.method) << m.out;
    }
    // Uses the answer the loop set last, "ipv4.gateway:--", whose placeholder must read as an
    // empty gateway.
    EXPECT_EQ(c.IPv4(Context::Background(), "p")->Gateway, "");

    f.answer(kActive, "Wired\\: office:eth0\nother:eth1\n");
    EXPECT_EQ(c.ConnectionFor(Context::Background(), "eth0").value(), "Wired: office");
    auto none = c.ConnectionFor(Context::Background(), "eth9");
    EXPECT_TRUE(Is(none.error(), kNoConnection));
    EXPECT_EQ(none.error().Text(), "no NetworkManager connection for that interface: eth9");
    EXPECT_EQ(c.WiFiInterface(Context::Background()).value(), "wlan0");
    // Replaces the earlier listing with an empty one, so no Wi-Fi device is left to find.
    f.answer(kStatus, "");
    EXPECT_TRUE(Is(c.WiFiInterface(Context::Background()).error(), kNoInterface));
}

TEST(NetworkManagerClient, ChangesSendExactArguments) {
    Fake f;
    Client c({.runner = f.Runner()});
    auto ctx = Context::Background();
    DataStructures::InterfaceConfigRequest st{
        "static", "10.1.1.2/24", "10.1.1.1", {"1.1.1.1", "9.9.9.9"}};
    // Carries an address, a gateway and a DNS server on purpose: ConfigureIPv4 must send all three
    // as empty for DHCP, and Restore must send back only the DNS server.
    DataStructures::InterfaceConfigRequest dhcp{"dhcp", "10.1.1.2/24", "10.1.1.1", {"1.1.1.1"}};
    ASSERT_FALSE(c.ConfigureIPv4(ctx, "office", st));
    ASSERT_FALSE(c.ConfigureIPv4(ctx, "office", dhcp));
    ASSERT_FALSE(c.Up(ctx, "office"));
    ASSERT_FALSE(c.JoinWiFi(ctx, "", "Cafe:Free", ""));
    ASSERT_FALSE(c.JoinWiFi(ctx, "wlan0", "Shop", "s3cret-key"));
    // The fifth field, NMMethod, is left empty, so Restore goes by IPv4.Method.
    ASSERT_FALSE(c.Restore(ctx, Snapshot{"office", "eth0", dhcp, true}));
    ASSERT_FALSE(c.Restore(ctx, Snapshot{}));  // not taken: nothing runs

    // In the order of the calls above, with one entry each, except that the restore of the taken
    // snapshot makes two: modify, then up.
    std::vector<Call> want = {
        {"",
         {"connection", "modify", "id", "office", "ipv4.method", "manual", "ipv4.addresses",
          "10.1.1.2/24", "ipv4.gateway", "10.1.1.1", "ipv4.dns", "1.1.1.1,9.9.9.9"}},
        {"",
         {"connection", "modify", "id", "office", "ipv4.method", "auto", "ipv4.addresses", "",
          "ipv4.gateway", "", "ipv4.dns", ""}},
        {"", {"connection", "up", "id", "office"}},
        {"", {"device", "wifi", "connect", "Cafe:Free"}},
        {"s3cret-key\n", {"--ask", "device", "wifi", "connect", "Shop", "ifname", "wlan0"}},
        // A restored DHCP profile gets its DNS servers back.
        {"",
         {"connection", "modify", "id", "office", "ipv4.method", "auto", "ipv4.addresses", "",
          "ipv4.gateway", "", "ipv4.dns", "1.1.1.1"}},
        {"", {"connection", "up", "id", "office"}},
    };
    auto calls = f.calls();
    // Must stop the test on a mismatch, because the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(calls.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(calls[i].args, want[i].args) << i;
        EXPECT_EQ(calls[i].input, want[i].input) << i;
        // The key may show up in the recorded input only, never in an argument.
        for (const auto& a : calls[i].args) EXPECT_EQ(a.find("s3cret"), std::string::npos);
    }
}

TEST(NetworkManagerClient, ProfileNamesNmcliWouldReadAsItsOwnWordsRunNothing) {
    Fake f;
    Client c({.runner = f.Runner()});
    auto ctx = Context::Background();
    DataStructures::InterfaceConfigRequest dhcp{"dhcp", "", "", {}};
    // The name with a NUL needs its length spelled out, 7 for "of", the NUL and "fice"; built from
    // the bare literal it would end as "of".
    for (std::string bad :
         std::vector<std::string>{"", "h", "he", "help", "-h", "--help", "--he", "-x", "--ask",
                                  "a\nb", std::string("of\0fice", 7), "tab\there", "del\x7f"}) {
        EXPECT_TRUE(Is(c.Up(ctx, bad), kInvalidProfileName)) << bad;
        EXPECT_TRUE(Is(c.ConfigureIPv4(ctx, bad, dhcp), kInvalidProfileName)) << bad;
        EXPECT_TRUE(Is(c.IPv4(ctx, bad).error(), kInvalidProfileName)) << bad;
        EXPECT_TRUE(Is(c.Restore(ctx, Snapshot{bad, "eth0", dhcp, true}), kInvalidProfileName))
            << bad;
    }
    // The same words as an SSID to join.
    for (std::string bad : std::vector<std::string>{"", "h", "help", "-h", "--ask", "a\nb",
                                                    std::string("S\0hop", 5)}) {
        EXPECT_TRUE(Is(c.JoinWiFi(ctx, "wlan0", bad, ""), kInvalidSSID)) << bad;
        EXPECT_TRUE(Is(c.JoinWiFi(ctx, "", bad, "hunter22"), kInvalidSSID)) << bad;
    }
    // Every refusal above has to come before the runner is reached, in each of the methods tried.
    EXPECT_TRUE(f.calls().empty());
    EXPECT_EQ(c.Up(ctx, "h").Text(), "invalid NetworkManager profile name: \"h\"");
    // A profile name read back from nmcli with a NUL inside never reaches
    // the next call.
    f.answer(kStatus, std::string("eth0:ethernet:connected:off\0ice\n", 32));
    // The device is listed although its profile name is refused: Interfaces drops the failed
    // settings read and goes on to ask the device for its address.
    auto list = c.Interfaces(ctx);
    ASSERT_TRUE(list.has_value());
    for (const auto& call : f.calls())
        for (const auto& a : call.args) EXPECT_EQ(a.find('\0'), std::string::npos);
    EXPECT_EQ(f.calls().size(), 2u);  // the listing, then the device's address only
    // Names that only look like nmcli's words are passed after "id".
    for (std::string ok : {"helpdesk", "hx", "id", "uuid", "Wired connection 1", "a-b"}) {
        // "id" and "uuid" are nmcli words too, but after the "id" argument they can only be read
        // as a name.
        EXPECT_FALSE(c.Up(ctx, ok)) << ok;
        EXPECT_EQ(f.calls().back().args, (std::vector<std::string>{"connection", "up", "id", ok}));
    }
}

TEST(NetworkManagerClient, SnapshotAndScan) {
    Fake f;
    Client c({.runner = f.Runner()});
    auto ctx = Context::Background();
    f.answer(kActive, "office:eth0\n");
    f.answer(show("office"), "ipv4.method:auto\nipv4.dns:8.8.8.8\n");
    auto snap = c.TakeSnapshot(ctx, "eth0");
    ASSERT_TRUE(snap.has_value());
    EXPECT_TRUE(snap->Taken);
    EXPECT_EQ(snap->IPv4.Method, "dhcp");
    // The active connection is still found; it is the settings read that fails, and that alone
    // must prevent a snapshot.
    f.fail(show("office"), Error::New("nmcli boom"));
    EXPECT_FALSE(c.TakeSnapshot(ctx, "eth0").has_value());
    // A setting that argv could not carry back whole: no snapshot, so no
    // change that could not be rolled back; a restore of one runs nothing.
    const std::string nul(1, '\0');
    for (std::string line :
         {"ipv4.gateway:10.0" + nul + ".1", "ipv4.dns:1.1.1.1,9" + nul + ".9.9.9"}) {
        f.answer(show("office"), "ipv4.method:manual\nipv4.addresses:10.0.0.5/24\n" + line + "\n");
        auto refused = c.TakeSnapshot(ctx, "eth0");
        ASSERT_FALSE(refused.has_value()) << line;
        EXPECT_TRUE(Is(refused.error(), kUnpassableValue)) << line;
    }
    size_t before = f.calls().size();
    // Built by hand, as TakeSnapshot would refuse it. The modify is stopped in run, and the
    // activation after it must not be tried either.
    DataStructures::InterfaceConfigRequest held{"static", "10.0.0.5/24", "10" + nul + ".1", {}};
    EXPECT_TRUE(Is(c.Restore(ctx, Snapshot{"office", "eth0", held, true}), kUnpassableValue));
    EXPECT_EQ(f.calls().size(), before);

    // Methods that are neither DHCP nor manual are written back as they were
    // (a manual restore without an address would fail, or change the link).
    for (std::string method : {"disabled", "shared"}) {
        f.answer(show("office"), "ipv4.method:" + method +
                                     "\nipv4.addresses:--\nipv4.gateway:--\nipv4.dns:9.9.9.9\n");
        // The snapshot's IPv4.Method says "static" here, so the word expected below can come only
        // from NMMethod.
        auto s = c.TakeSnapshot(ctx, "eth0");
        ASSERT_TRUE(s.has_value());
        size_t before = f.calls().size();
        ASSERT_FALSE(c.Restore(ctx, *s));
        auto calls = f.calls();
        // Exactly the modify and the activation; the assertion also guards the two index reads
        // below.
        ASSERT_EQ(calls.size(), before + 2);
        EXPECT_EQ(calls[before].args,
                  (std::vector<std::string>{"connection", "modify", "id", "office", "ipv4.method",
                                            method, "ipv4.addresses", "", "ipv4.gateway", "",
                                            "ipv4.dns", "9.9.9.9"}));
        EXPECT_EQ(calls[before + 1].args,
                  (std::vector<std::string>{"connection", "up", "id", "office"}));
    }

    f.answer("-t -f IN-USE,SSID,SIGNAL,SECURITY device wifi list --rescan yes",
             "*:Shop:40:WPA2\n"
             " :Shop:70:WPA2 WPA3\n"
             " :Cafe\\:Free:55:\n"
             " :Cafe\\:Free:55:WEP\n"
             " :--:90:\n"
             " ::80:\n"
             " :Odd:strong:WPA2\n"
             "short:line\n");
    // Eight rows become three. The two Shop rows merge into the one with signal 70, the two
    // "Cafe:Free" rows into the first, the rows named "--" and "" and the two-field row are
    // dropped, and "strong" is no number, so Odd gets signal 0.
    auto rows = c.ScanWiFi(ctx);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].SSID, "Shop");
    EXPECT_EQ((*rows)[0].Signal, 70);
    // The row marked "*" had signal 40 and lost to the one with 70, which brings its own mark and
    // security along.
    EXPECT_FALSE((*rows)[0].InUse);
    EXPECT_EQ((*rows)[0].Security, "WPA2 WPA3");
    EXPECT_EQ((*rows)[1].SSID, "Cafe:Free");
    EXPECT_EQ((*rows)[1].Security, "");  // equal signal keeps the first row
    EXPECT_EQ((*rows)[2].Signal, 0);
}

TEST(NetworkManagerExec, FakeNmcliOnPath) {
    char tmpl[] = "/tmp/nm-test-XXXXXX";
    // mkdtemp writes the final name into tmpl, which is why that is an array and not a pointer to
    // a literal.
    fs::path dir = ::mkdtemp(tmpl);
    fs::path log = dir / "argv";
    {
        std::ofstream s(dir / "nmcli");
        // The script stores its arguments one per line and its standard input in files, then fails
        // like nmcli does, with a message on standard error. Streaming an fs::path adds double
        // quotes, which the shell takes as its own quoting.
        s << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << log << "\ncat > " << dir / "stdin"
          << "\necho 'Error: No network with SSID found.' >&2\nexit 10\n";
    }
    fs::permissions(dir / "nmcli", fs::perms::owner_all);
    std::string old = getenv("PATH");
    // The script's directory goes first so that it is found before any real nmcli. The old path
    // stays behind it because the script itself needs cat.
    setenv("PATH", (dir.string() + ":" + old).c_str(), 1);
    Client c({});
    Error e = c.JoinWiFi(Context::Background(), "wlan0", "Shop", "hunter22");
    // Restored ahead of the first ASSERT, which would return from the test and leave the changed
    // PATH to later ones.
    setenv("PATH", old.c_str(), 1);
    ASSERT_TRUE(e);
    // The text written to standard error is in the message because the tool rule merges both
    // streams. The comparison is exact, so it also shows that the key is not quoted.
    EXPECT_EQ(
        e.Text(),
        "nmcli --ask device wifi connect Shop ifname wlan0: exit status 10: Error: No network "
        "with SSID found.");
    EXPECT_EQ(TestSupport::ReadFile(log), "--ask\ndevice\nwifi\nconnect\nShop\nifname\nwlan0\n");
    // The newline is the one JoinWiFi adds to end the answer to nmcli's prompt.
    EXPECT_EQ(TestSupport::ReadFile(dir / "stdin"), "hunter22\n");
    fs::remove_all(dir);
}

// An nmcli that floods its output or hangs ends with the run's limit, and
// what the error quotes of its output stays short.
TEST(NetworkManagerExec, AFloodingOrHangingNmcliIsBounded) {
    // The first script has three writers on the same output, two of them background children that
    // do not end with the main process by themselves. The second prints a little and then stays
    // silent for 300 seconds.
    for (const char* body :
         {"cat /dev/zero & cat /dev/zero & exec cat /dev/zero", "echo scanning; exec sleep 300"}) {
        SCOPED_TRACE(body);
        char tmpl[] = "/tmp/nm-test-XXXXXX";
        fs::path dir = ::mkdtemp(tmpl);
        {
            std::ofstream s(dir / "nmcli");
            s << "#!/bin/sh\n" << body << "\n";
        }
        fs::permissions(dir / "nmcli", fs::perms::owner_all);
        std::string old = getenv("PATH");
        setenv("PATH", (dir.string() + ":" + old).c_str(), 1);
        // One second is well under the client's own limit of 45, so the context's deadline is the
        // one that ends the run.
        auto [ctx, cancel] = WithTimeout(Context::Background(), kSecond);
        auto start = std::chrono::steady_clock::now();
        auto rows = Client({}).ScanWiFi(ctx);
        auto took = std::chrono::steady_clock::now() - start;
        cancel();
        setenv("PATH", old.c_str(), 1);
        // Time is taken and everything put back before the assertions, so that a failure leaves
        // neither the directory nor the PATH behind.
        fs::remove_all(dir);
        ASSERT_FALSE(rows.has_value());
        EXPECT_TRUE(Is(rows.error(), kDeadlineExceeded)) << rows.error().Text().substr(0, 200);
        // The 200 leaves room for the command and the reason around the quoted output.
        EXPECT_LT(rows.error().Text().size(), Exec::kQuotedOutput + 200);
        // Wide enough for a slow machine, yet far below the 300 seconds of sleep, so waiting for
        // the script to finish would fail.
        EXPECT_LT(took, std::chrono::seconds(60));
    }
}
