/*
 * Checks the records' input rules, the panel arithmetic and the JSON form of the records. The
 * Valid tests are tables of records with the expected answer, run by expectValid, with most rows
 * placed on either side of a limit. The JSON tests encode a record, compare the text or its keys,
 * and often decode it again; Json::Decode gives a value that tests false on success, hence the
 * EXPECT_FALSE around it. expectUniqueKeys passes a KeyCollector to a record's visit in the place
 * of the JSON code, so it sees keys that the encoder would leave out.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "agent/DataStructures/DataStructures.h"

namespace DataStructures {
namespace {

// One row of a table. The record is filled from nested braces in the order its fields are
// declared, so moving or inserting a field in a record changes what the existing rows mean.
template <class R>
struct ValidCase {
    const char* name;
    R record;
    bool want;
};

// Callers name R themselves, because it cannot be deduced from a braced list. EXPECT_EQ lets the
// remaining rows run after a failure, and the row's name tells which one failed.
template <class R>
void expectValid(const std::vector<ValidCase<R>>& cases) {
    for (const auto& c : cases) EXPECT_EQ(c.record.Valid(), c.want) << c.name;
}

// The parentheses matter: std::string{n, c} would be taken as a list of characters. The limits
// below are in bytes, and n plain letters are n bytes.
std::string repeat(size_t n, char c = 'a') { return std::string(n, c); }

// The code must be six bytes long. Digits are not asked for: three two-byte characters make six
// bytes and pass.
TEST(Valid, LoginRequest) {
    expectValid<LoginRequest>({
        {"six digits", {"123456"}, true},
        {"five", {"12345"}, false},
        {"seven", {"1234567"}, false},
        {"empty", {""}, false},
        // Six two-byte characters are twelve bytes.
        {"six two-byte characters", {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}, false},
        {"three two-byte characters", {"\u00e9\u00e9\u00e9"}, true},
    });
}

// Both ends of the range are allowed, 16 and 128 bytes; the rows one byte outside are refused.
TEST(Valid, TicketLoginRequest) {
    expectValid<TicketLoginRequest>({
        {"15 bytes", {repeat(15)}, false},
        {"16 bytes", {repeat(16)}, true},
        {"128 bytes", {repeat(128)}, true},
        {"129 bytes", {repeat(129)}, false},
        {"empty", {""}, false},
    });
}

// Of the target counts tried, only 0 and 9 pass. The path may be empty and may have up to 128
// bytes; its limit holds for either count.
TEST(Valid, CalibrationStartRequest) {
    expectValid<CalibrationStartRequest>({
        {"defaults", {0, ""}, true},
        {"nine targets", {9, "/dev/input/event3"}, true},
        {"five targets", {5, ""}, false},
        {"negative targets", {-9, ""}, false},
        {"path of 128 bytes", {9, repeat(128)}, true},
        {"path of 129 bytes", {0, repeat(129)}, false},
    });
}

// A result needs a matrix of exactly six values and a non-empty id text. The form of the ids is
// not checked, as "x" passes, and the leading flag does not change the answer either way.
TEST(Valid, CalibrationResult) {
    const std::vector<double> six = {1, 0, 0, 0, 1, 0};
    expectValid<CalibrationResult>({
        {"six values and ids", {false, six, "0eef:0001"}, true},
        {"passed is not looked at", {true, six, "x"}, true},
        {"five values", {true, {1, 0, 0, 0, 1}, "0eef:0001"}, false},
        {"seven values", {true, {1, 0, 0, 0, 1, 0, 0}, "0eef:0001"}, false},
        {"no matrix", {true, {}, "0eef:0001"}, false},
        {"no ids", {true, six, ""}, false},
    });
}

// Only the sign of the number decides: 0 and 3600 pass and -1 fails, whatever the text beside it
// holds.
TEST(Valid, DiagnosticsBundleRequest) {
    expectValid<DiagnosticsBundleRequest>({
        {"zero", {0, ""}, true},
        {"positive", {3600, "not a url at all"}, true},
        {"negative", {-1, "https://example.invalid/"}, false},
    });
}

// The action is compared as it stands, with no trimming or change of case, so "add " and "ADD"
// fail. The device needs 1 to 64 bytes.
TEST(Valid, PrinterEvent) {
    expectValid<PrinterEvent>({
        {"add", {"add", "1-1.2"}, true},
        {"remove", {"remove", "1-1.2"}, true},
        {"vendor", {"vendor", "1-1.2"}, true},
        {"capitals", {"ADD", "1-1.2"}, false},
        {"padded", {"add ", "1-1.2"}, false},
        {"other action", {"change", "1-1.2"}, false},
        {"no device", {"add", ""}, false},
        {"device of 64 bytes", {"add", repeat(64)}, true},
        {"device of 65 bytes", {"add", repeat(65)}, false},
    });
}

// An empty key stands for an open network; any other key needs 8 to 63 bytes, so a key written as
// 64 hex digits is refused. The name needs 1 to 32 bytes.
TEST(Valid, WiFiJoinRequest) {
    expectValid<WiFiJoinRequest>({
        {"open network", {"cafe", ""}, true},
        {"7-byte key", {"cafe", repeat(7)}, false},
        {"8-byte key", {"cafe", repeat(8)}, true},
        {"63-byte key", {"cafe", repeat(63)}, true},
        {"64-byte key", {"cafe", repeat(64)}, false},
        {"no ssid", {"", "password1"}, false},
        {"32-byte ssid", {repeat(32), ""}, true},
        {"33-byte ssid", {repeat(33), ""}, false},
    });
}

TEST(Valid, InterfaceConfigRequest) {
    expectValid<InterfaceConfigRequest>({
        {"dhcp", {"dhcp", "", "", {}}, true},
        {"dhcp ignores the rest", {"dhcp", "garbage", "x", {"y"}}, true},
        {"dhcp in capitals", {"DHCP", "", "", {}}, false},
        {"static, nine bytes", {"static", "10.0.0.2/8", "", {}}, true},
        {"static, exactly nine", {"static", "1.2.3.4/8", "", {}}, true},
        {"static, eight bytes", {"static", "1.2.3./8", "", {}}, false},
        {"static, seven bytes", {"static", "1.2.3/8", "", {}}, false},
        {"static without prefix", {"static", "192.168.1.20", "", {}}, false},
        {"no method", {"", "192.168.1.20/24", "", {}}, false},
        {"other method", {"manual", "192.168.1.20/24", "", {}}, false},
    });
}

// An empty list is a valid request, and sixteen targets are the most allowed. In the first row the
// inner braces are the empty list and the outer ones the record.
TEST(Valid, NetworkTestRequest) {
    expectValid<NetworkTestRequest>({
        {"none", {{}}, true},
        {"sixteen", {std::vector<std::string>(16, "host")}, true},
        {"seventeen", {std::vector<std::string>(17, "host")}, false},
    });
}

// The name needs 1 to 64 bytes, the device path must not be empty and the speed must be above 0.
TEST(Valid, SerialPrinterAddRequest) {
    expectValid<SerialPrinterAddRequest>({
        {"good", {"Receipt", "/dev/ttyS0", 9600}, true},
        {"no name", {"", "/dev/ttyS0", 9600}, false},
        {"name of 64 bytes", {repeat(64), "/dev/ttyS0", 9600}, true},
        {"name of 65 bytes", {repeat(65), "/dev/ttyS0", 9600}, false},
        {"no tty", {"Receipt", "", 9600}, false},
        {"zero baud", {"Receipt", "/dev/ttyS0", 0}, false},
        {"negative baud", {"Receipt", "/dev/ttyS0", -9600}, false},
    });
}

// Numbers are judged by value, not by length: "0255" and a 1 behind many zeros pass, while 256
// fails. The very long numbers make sure that a value too big for the parser is refused instead of
// being cut down to one that fits. The endpoint is stricter here than in ValidEndpoint, which also
// takes "0X81" and "2": this request wants a small x and exactly two hex digits.
TEST(Valid, OtherPrinterAddRequest) {
    auto req = [](std::string ifc, std::string alt, std::string ep) {
        // The fixed fields are valid, so a row's answer depends on the three arguments alone. The
        // name is empty, which is allowed, and the transport holds a word that would fail if Valid
        // looked at it.
        return OtherPrinterAddRequest{"1-1.4",        "",           "ignored", std::move(ifc),
                                      std::move(alt), std::move(ep)};
    };
    expectValid<OtherPrinterAddRequest>({
        {"all empty", req("", "", ""), true},
        {"numbers and endpoint", req("0", "1", "0x01"), true},
        {"several digits", req("12", "003", "0x7f"), true},
        {"upper-case hex digits", req("", "", "0xAB"), true},
        {"mixed-case hex digits", req("", "", "0xaF"), true},
        {"capital X", req("", "", "0X01"), false},
        {"one digit", req("", "", "0x1"), false},
        {"three digits", req("", "", "0x001"), false},
        {"not hex", req("", "", "0x0g"), false},
        {"endpoint with a line feed", req("", "", "0x01\n"), false},
        {"leading plus", req("+1", "", ""), false},
        {"leading minus", req("-1", "", ""), false},
        {"leading blank", req(" 1", "", ""), false},
        {"trailing blank", req("1 ", "", ""), false},
        {"hex interface", req("0x1", "", ""), false},
        {"bad alternate setting", req("", "a", ""), false},
        {"alternate setting with a line feed", req("", "1\n", ""), false},
        {"largest interface and alternate setting", req("255", "0255", ""), true},
        {"interface past one byte", req("256", "", ""), false},
        {"alternate setting past one byte", req("", "256", ""), false},
        {"interface past 64 bits", req("99999999999999999999999", "", ""), false},
        {"alternate setting past 32 bits", req("", "99999999999", ""), false},
        {"many leading zeros", req("0000000000000000000001", "", ""), true},
    });
    // The device and name limits are tried on one request that is changed step by step, starting
    // from a valid one.
    OtherPrinterAddRequest r = req("", "", "");
    r.Device = "";
    EXPECT_FALSE(r.Valid()) << "no device";
    r.Device = repeat(64);
    EXPECT_TRUE(r.Valid()) << "device of 64 bytes";
    r.Device = repeat(65);
    EXPECT_FALSE(r.Valid()) << "device of 65 bytes";
    // A valid device has to be put back first, or the 65-byte one would make both name checks fail
    // for the wrong reason.
    r.Device = "1-1";
    r.Name = repeat(64);
    EXPECT_TRUE(r.Valid()) << "name of 64 bytes";
    r.Name = repeat(65);
    EXPECT_FALSE(r.Valid()) << "name of 65 bytes";
}

TEST(PanelGeometry, Physical) {
    struct Case {
        int64_t w, h;
        double ratio;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{
             {1280, 800, 1.5, "1920x1200"},
             {1280, 800, 0, "1280x800"},
             {1280, 800, -2, "1280x800"},
             {1280, 800, 1.333, "1706x1066"},
             {0, 800, 1.5, ""},
             {1280, 0, 0, ""},
             {-1280, 800, 0, ""},
             {1, 1, 0.5, ""},  // both products cut to 0
         }) {
        PanelGeometry g;
        g.Width = c.w;
        g.Height = c.h;
        g.DevicePixelRatio = c.ratio;
        EXPECT_EQ(g.Physical(), c.want) << c.w << "x" << c.h << " @" << c.ratio;
    }
}

// Each row mixes readable and unreadable texts to show that they fail apart from one another.
// "12px" and "7.5" are not whole numbers and give 0, while "nan" and "inf" do parse as doubles and
// are stopped by the finite check. In the screen text one bad half drops both: "0x1080" has a
// width of 0, "1920x" lacks a height, and the 20-digit width does not fit in int64.
TEST(PanelGeometry, ParsedFromAPagesQuery) {
    struct Case {
        std::string vw, vh, dpr, screen;
        int64_t w, h;
        double ratio;
        int64_t sw, sh;
    };
    for (const auto& c : std::vector<Case>{
             {"1024", "768", "2", "1920x1080", 1024, 768, 2, 1920, 1080},
             {"1023", "768", "1.5", "1920x1080 and more", 1023, 768, 1.5, 1920, 1080},
             {"", "", "", "", 0, 0, 0, 0, 0},
             {"0", "-5", "0", "0x1080", 0, 0, 0, 0, 0},
             {"12px", "7.5", "-1", "1920x", 0, 0, 0, 0, 0},
             {"800", "480", "abc", "x1080", 800, 480, 0, 0, 0},
             {"800", "480", "nan", "1920y1080", 800, 480, 0, 0, 0},
             {"800", "480", "inf", "99999999999999999999x1", 800, 480, 0, 0, 0},
         }) {
        PanelGeometry g = ParsePanelGeometry(c.vw, c.vh, c.dpr, c.screen);
        // Adds the four input texts to a failure message of the checks below, until this turn of
        // the loop ends.
        SCOPED_TRACE(c.vw + "|" + c.vh + "|" + c.dpr + "|" + c.screen);
        EXPECT_EQ(g.Width, c.w);
        EXPECT_EQ(g.Height, c.h);
        // An exact comparison of doubles works here because 2 and 1.5 have exact binary forms.
        EXPECT_EQ(g.DevicePixelRatio, c.ratio);
        EXPECT_EQ(g.ScreenWidth, c.sw);
        EXPECT_EQ(g.ScreenHeight, c.sh);
    }
    // A viewport of 1023 at 1.5 is 1534 physical pixels wide.
    EXPECT_EQ(ParsePanelGeometry("1023", "100", "1.5", "").Physical(), "1534x150");
}

// 1280 * 1e300 is far beyond int64, and casting such a double would be undefined. Physical turns
// each side into 0 instead, which gives the empty text.
TEST(PanelGeometry, PhysicalOfAbsurdRatioIsEmpty) {
    PanelGeometry g;
    g.Width = 1280;
    g.Height = 800;
    g.DevicePixelRatio = 1e300;
    EXPECT_EQ(g.Physical(), "");
}

// The names are deliberately out of alphabetical order, so a sorted answer would fail.
TEST(Records, PendingNamesKeepsOrder) {
    UpdateStatus s;
    EXPECT_TRUE(s.PendingNames().empty());
    for (const char* name : {"zlib1g", "apt", "kestova-pos-agent"}) {
        PendingPackage p;
        p.Name = name;
        s.Pending.push_back(p);
    }
    EXPECT_EQ(s.PendingNames(), (std::vector<std::string>{"zlib1g", "apt", "kestova-pos-agent"}));
}

// Exactly six values count as a matrix; none, five and seven do not. This is the same length that
// CalibrationResult::Valid asks for.
TEST(Records, HasMatrix) {
    CalibrationRecord r;
    EXPECT_FALSE(r.HasMatrix());
    r.Matrix = {1, 0, 0, 0, 1};
    EXPECT_FALSE(r.HasMatrix());
    r.Matrix.push_back(0);
    EXPECT_TRUE(r.HasMatrix());
    r.Matrix.push_back(0);
    EXPECT_FALSE(r.HasMatrix());
}

// The keys of a record's JSON object, in order.
std::vector<std::string> keysOf(const Json::Value& v) {
    std::vector<std::string> keys;
    // Gives the order in which the object holds its keys. EmptyTelemetry expects an order that is
    // not alphabetical, so it depends on Json::Value keeping keys as they were inserted.
    for (const auto& [k, _] : v.items()) keys.push_back(k);
    return keys;
}

// Every key a record visits, in order, whether or not it is written.
struct KeyCollector {
    std::vector<std::string> keys;
    // Has the shape visit needs: a key, a field by reference and an optional flag such as
    // Json::kOmitEmpty. The field and the flag are ignored, so the field's type does not matter.
    template <class F>
    void operator()(const char* key, F&, unsigned = 0) {
        keys.emplace_back(key);
    }
};

// The fold over the comma operator calls the lambda once for each R, in the order listed, with
// fresh local variables each time.
template <class... R>
void expectUniqueKeys() {
    (
        [] {
            R r{};
            KeyCollector c;
            r.visit(c);
            std::set<std::string> seen;
            // insert returns false in its second part when the key is already in the set, which is
            // how a repeated key shows.
            for (const auto& k : c.keys)
                EXPECT_TRUE(seen.insert(k).second)
                    << typeid(R).name() << " visits \"" << k << "\" twice";
            // Without this check a record whose visit names no key would pass the loop above
            // unnoticed.
            EXPECT_FALSE(c.keys.empty()) << typeid(R).name();
            // A default record survives a trip through its JSON.
            std::string once = Json::Encode(r);
            // The two texts are compared rather than the two records, so a record needs no
            // operator==. With default values only, this does not prove that a filled field comes
            // back; the Json tests below do that for some records.
            R back{};
            EXPECT_FALSE(Json::Decode(once, back)) << typeid(R).name();
            EXPECT_EQ(Json::Encode(back), once) << typeid(R).name();
        }(),
        ...);
}

// The list is kept by hand: a new record is covered only once its name is added here. It needs a
// visit method and must be constructible from empty braces.
TEST(Records, EveryRecordHasDistinctKeysAndRoundTrips) {
    expectUniqueKeys<
        ServiceHealth, ScreenCastHealth, HardwareInventory, NetworkState, NetworkInterface,
        LegacyHolds, ProvisioningState, ProvisioningStep, QueuedResult, SeenRequest, Telemetry,
        VersionReport, Identity, EnrollmentState, EnrollmentStateEvent, PreEnrollUpgradeRecord,
        UpgradeView, EnrollmentView, EnrollmentStepView, StepProgress, Provisioning, RustDeskRecord,
        AgentConfig, LoginRequest, TicketLoginRequest, SessionClaims, LANPing, Printer,
        ManualPrinter, PrinterRegistryEntry, PrinterEvent, PrinterTestPageResult,
        SerialPrinterAddRequest, OtherPrinterAddRequest, UnknownUSBDevice, UnknownUSBInterface,
        UnknownUSBEndpoint, UpdateState, UpdateStatus, PendingPackage, GuardActivation,
        UpdateTransaction, UpdateOverview, UpdateGates, UpdateApplyResult, UpdateApplyStart,
        CalibrationStartRequest, CalibrationResult, CalibrationRecord, CalibrationView,
        CalibrationTarget, CalibrationDevice, PanelGeometry, NetworkTestRequest, NetworkTestResult,
        WiFiJoinRequest, WiFiNetwork, InterfaceConfigRequest, DiagnosticsBundleRequest,
        DiagnosticsBundle, BackupResult, BackupSummary, BackupSendResult>();
}

// Pins the keys and their order for a record with nothing filled in. Adding, renaming or moving a
// key in Telemetry's visit means changing this list as well.
TEST(Json, EmptyTelemetry) {
    Telemetry t;
    Json::Value v = Json::ToValue(t);
    EXPECT_EQ(keysOf(v), (std::vector<std::string>{
                             "occurred_at",
                             "cpu_percent",
                             "load_1m",
                             "ram_total_bytes",
                             "ram_used_bytes",
                             "disk_total_bytes",
                             "disk_used_bytes",
                             "disk_wear_percent",
                             "temperature_c",
                             "uptime_s",
                             "time_drift_ms",
                             "time_synced",
                             "link_up",
                             "interface_name",
                             "wifi_signal_dbm",
                             "backend_reachable",
                             "backend_known",
                             "dns_ok",
                             "smart_reallocated",
                             "smart_health",
                             "services",
                             "printers",
                             "printers_reported",
                             "manual_printers",
                             "manual_printers_reported",
                             "pending_updates",
                             "versions",
                             "update_status",
                             "agent_version",
                             "boot_id",
                             "teleport_host_uuid",
                             "agent_uptime_s",
                             "ssh_key_fingerprints",
                             "wave",
                             "hardware",
                             "backups",
                             "network",
                         }))
        << "screen_cast is left out when there is no reading";
    // A Time that was never set is written as the first instant of year 1, neither null nor left
    // out.
    EXPECT_EQ(v["occurred_at"], "0001-01-01T00:00:00Z");
    // This empty field is written as null, unlike the lists below. NetworkState gets its empty
    // array by visiting Interfaces with Json::kEmptyArray.
    EXPECT_TRUE(v["services"].is_null());
    // Lists the readers always fill are written as lists.
    EXPECT_EQ(v["hardware"]["touch_device_ids"], Json::Value::array());
    EXPECT_EQ(v["network"]["interfaces"], Json::Value::array());
    EXPECT_EQ(v["update_status"]["pending"], Json::Value::array());

    // Once there is a reading the key appears, and a flag that is false is still written.
    t.ScreenCast = ScreenCastHealth{.BackendActive = true, .PortalScreenCast = false};
    v = Json::ToValue(t);
    EXPECT_EQ(Json::Dump(v["screen_cast"]),
              R"({"backend_active":true,"portal_screen_cast":false})");
}

TEST(Json, EnrollmentViewRoundTrip) {
    EnrollmentView view;
    view.Code = "K7P-2QX";
    // The &, < and > are there for the escaping check further down.
    view.ClaimURL = "https://portal.example/claim?code=K7P-2QX&x=<1>";
    view.ExpiresAt = Time::FromCivilUTC(2026, 12, 15, 21, 30, 5);
    view.State = "waiting_for_claim";
    view.Steps.resize(2);
    view.Steps[0].Name = "jwt_persisted";
    view.Steps[0].State = "done";
    view.Steps[0].Attempts = 1;
    view.Steps[1].Name = "pos";
    view.Steps[1].State = "running";
    // The second number here is read back as done_bytes and the third as TotalBytes.
    view.Steps[1].Progress = StepProgress{"download", 10, 20, 0};
    view.Upgrade.reset();

    std::string text = Json::Encode(view);
    Json::Value v = Json::Parse(text).value();
    EXPECT_EQ(v["expires_at"], "2026-12-15T21:30:05Z");
    EXPECT_FALSE(v["steps"][0].contains("progress")) << "progress is left out when there is none";
    EXPECT_EQ(v["steps"][1]["progress"]["done_bytes"], 10);
    // Two kinds of absence differ here: a step without progress has no such key, while a view
    // without an upgrade has the key with null.
    EXPECT_TRUE(v["upgrade"].is_null());
    EXPECT_TRUE(v["state_timeline"].is_null());
    EXPECT_NE(text.find(R"(\u0026x=\u003c1\u003e)"), std::string::npos) << text;

    EnrollmentView back;
    // ASSERT stops the test here and at the size and progress checks below, because the lines
    // after them index or dereference what was decoded.
    ASSERT_FALSE(Json::Decode(text, back));
    EXPECT_EQ(back.Code, view.Code);
    EXPECT_EQ(back.ClaimURL, view.ClaimURL);
    EXPECT_EQ(back.ExpiresAt, view.ExpiresAt);
    ASSERT_EQ(back.Steps.size(), 2u);
    EXPECT_FALSE(back.Steps[0].Progress.has_value());
    ASSERT_TRUE(back.Steps[1].Progress.has_value());
    EXPECT_EQ(back.Steps[1].Progress->TotalBytes, 20);
    EXPECT_FALSE(back.Upgrade.has_value());
}

// The issuer, audience and not-before time stay empty or 0 and vanish from the text. The client
// address is visited without Json::kOmitEmpty, so it is written even when empty. The claims keep
// the order of visit.
TEST(Json, SessionClaimsLeaveOutEmptyRegisteredClaims) {
    SessionClaims c;
    c.Subject = "technician";
    c.ExpiresAt = 1700000900;
    c.IssuedAt = 1700000000;
    c.ID = "00112233445566778899aabbccddeeff";
    EXPECT_EQ(Json::Encode(c), R"({"sub":"technician","exp":1700000900,"iat":1700000000,)"
                               R"("jti":"00112233445566778899aabbccddeeff","remote_ip":""})");
}

// The three values each contain the word "secret", and none of the record's keys does, so one
// search finds a leak under whatever key it appears.
TEST(Json, ProvisioningNeverCarriesItsSecrets) {
    Provisioning p;
    p.Hostname = "till-1";
    p.TeleportToken = "teleport-secret";
    p.RustDeskPassword = "rustdesk-secret";
    p.MaintenanceUITOTPSecret = "totp-secret";
    std::string text = Json::Encode(p);
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;

    Provisioning back;
    // The other direction: keys named after the secrets are skipped as unknown and do not make
    // decoding fail. Code that wants these fields filled has to set them by some other way than
    // Json::Decode.
    ASSERT_FALSE(Json::Decode(R"({"hostname":"h","teleport_token":"t","rustdesk_password":"r",)"
                              R"("maintenance_ui_totp_secret":"s","teleport_labels":{"site":"a"}})",
                              back));
    EXPECT_EQ(back.Hostname, "h");
    EXPECT_TRUE(back.TeleportToken.empty());
    EXPECT_TRUE(back.RustDeskPassword.empty());
    EXPECT_TRUE(back.MaintenanceUITOTPSecret.empty());
    // Shows that the fields visit does name are still read from the same text.
    EXPECT_EQ(back.TeleportLabels.at("site"), "a");
}

// The bytes 08 01 ff split into the six-bit groups 2, 0, 7 and 63, which are C, A, H and / in the
// standard alphabet. The last byte is chosen so that the URL form, which has _ for 63, would fail.
// The half second is written as ".5", without trailing zeros.
TEST(Json, QueuedResultPayloadIsBase64) {
    QueuedResult q{.RequestId = "r-1",
                   .Success = true,
                   .Message = "",
                   .FinishedAt = Time::FromUnix(1700000000, 500000000),
                   .Payload = {0x08, 0x01, 0xff}};
    std::string text = Json::Encode(q);
    EXPECT_EQ(text, R"({"request_id":"r-1","success":true,"message":"",)"
                    R"("finished_at":"2023-11-14T22:13:20.5Z","payload":"CAH/"})");
    QueuedResult back;
    ASSERT_FALSE(Json::Decode(text, back));
    EXPECT_EQ(back.Payload, q.Payload);
    EXPECT_EQ(back.FinishedAt, q.FinishedAt);

    QueuedResult none;
    // An empty payload is written as null, not as an empty text.
    EXPECT_TRUE(Json::ToValue(none)["payload"].is_null());
}

TEST(Json, StoredRecordsReadWithUnknownAndMissingKeys) {
    // A file written by another version: unknown keys, missing keys, nulls.
    UpdateState s;
    // Unknown keys are skipped, a null list is read as empty, and a missing key leaves the field
    // at its default.
    ASSERT_FALSE(Json::Decode(
        R"({"unit":"kestova-apt-r1","packages":null,"running":true,"future_key":{"a":1},)"
        R"("awaiting_handshake":true,"handshake_deadline_at":"2026-01-02T03:04:05.123456789+01:00"})",
        s));
    EXPECT_EQ(s.Unit, "kestova-apt-r1");
    EXPECT_TRUE(s.Packages.empty());
    EXPECT_TRUE(s.Running);
    EXPECT_TRUE(s.AwaitingHandshake);
    // 03:04:05 at +01:00 is 02:04:05 UTC, so the offset is applied on reading, and all nine digits
    // of the fraction are kept.
    EXPECT_EQ(s.HandshakeDeadlineAt, Time::FromUnix(1767319445, 123456789));
    EXPECT_TRUE(s.LastApplyAt.IsZero());
}

// Empty lists must come out as [] in these records and in the records nested inside them, so a
// reader can loop over them without testing for null. A list visited without Json::kEmptyArray may
// come out as null and fail here.
TEST(Json, OverviewListsAreNeverNull) {
    Json::Value v = Json::ToValue(UpdateOverview{});
    for (const char* key : {"items", "reboot_packages"})
        EXPECT_EQ(v[key], Json::Value::array()) << key;
    EXPECT_EQ(v["transaction"]["packages"], Json::Value::array());
    EXPECT_EQ(v["last_apply"]["applied"], Json::Value::array());
    EXPECT_EQ(Json::ToValue(CalibrationView{})["targets"], Json::Value::array());
    // The test ticket's result writes the queue's reasons as the list does.
    EXPECT_EQ(Json::ToValue(PrinterTestPageResult{})["state_reasons"], Json::Value::array());
    // The queue record and the test ticket's result each pass the flag in their own visit, so both
    // are checked.
    EXPECT_EQ(Json::ToValue(Printer{})["state_reasons"], Json::Value::array());
}

}  // namespace
}  // namespace DataStructures
