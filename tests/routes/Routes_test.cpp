// The local API's route table through a real server on loopback and the two
// sockets, with a backend that records every call: methods, paths, session
// rules, statuses and reply shapes; the downloads read back with tar, unzip
// and curl; the de-enrolment's fresh session; the audit of local actions.
#include "agent/HTTP_API/Routes.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/HTTP_API/LocalAPI.h"
#include "agent/Logic/Diagnostics/Diagnostics.h"
#include "agent/Logic/Network/Network.h"
#include "agent/pkg/Apt/Apt.h"
#include "agent/pkg/ContextValue/ContextValue.h"
#include "agent/pkg/InternalErrors/InternalErrors.h"
#include "agent/pkg/SessionToken/SessionToken.h"
#include "agent/pkg/enums/error.h"
#include "base/Exec.h"
#include "base/Format.h"
#include "tests/support/AuditingStubAreas.h"
#include "tests/support/CurlReply.h"
#include "tests/support/FakeBin.h"
#include "tests/support/IdleClients.h"
#include "tests/support/PeerNamespace.h"
#include "tests/support/Testing.h"

namespace fs = std::filesystem;
using namespace DataStructures;

namespace {

// The same 32 bytes sign the tokens in token() and are handed to the server through WithSecret; if
// the two differed, the session routes would refuse the tests' tokens.
const std::string kSessionSecret(32, 'k');
const std::string kPortal = "https://portal.kestova.example";

// The comma is added once out holds something, so an empty list gives "" and a leading empty
// string leaves no trace: {"", "a"} gives "a". Expected call strings are written with this in
// mind.
std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
}

// Answers every operation with a small record and writes down what it was
// called with; an operation named in fail answers that error instead.
struct TableBackend : TestSupport::AuditingStubAreas {
    // Guards calls, which the server's threads append to while the test thread reads them. note()
    // also reads fail under it.
    std::mutex mu;
    std::vector<std::string> calls;
    // Keyed by the bare operation name, such as "SetDefaultPrinter", without arguments. An entry
    // stays in force until a test overwrites it, and Clear() leaves it alone.
    std::map<std::string, Error> fail;
    std::string bundlePath, backupPath;
    // This is 2023-11-14 22:13:20 UTC, the instant that the download test expects in Last-Modified
    // and builds its conditional requests around.
    Time bundleTime = Time::FromUnix(1700000000);

    // Records the call first and looks up the failure second, so a call told to fail is still
    // listed. The key is the text before the first parenthesis: "SetDefaultPrinter(Gone)" looks up
    // "SetDefaultPrinter". A default Error means success.
    Error note(const std::string& call) {
        std::lock_guard l(mu);
        calls.push_back(call);
        std::string op = call.substr(0, call.find('('));
        auto it = fail.find(op);
        return it == fail.end() ? Error() : it->second;
    }
    // Joins recording and replying for operations that return a value: an injected error replaces
    // the value, otherwise the value given by the caller goes out unchanged.
    template <class T>
    Result<T> answer(const std::string& call, T value) {
        if (Error e = note(call)) return std::unexpected(e);
        return value;
    }
    std::vector<std::string> Calls() {
        std::lock_guard l(mu);
        return calls;
    }
    // Forgets both the recorded calls and the audit entries, each under its own mutex, so that the
    // next request can be judged alone. Injected failures survive this.
    void Clear() {
        std::lock_guard l(mu);
        calls.clear();
        std::lock_guard a(auditMu);
        audits.clear();
    }

    Result<std::string> Login(const Context&, const std::string& code,
                              const std::string&) override {
        return answer("Login(" + code + ")", std::string("session-token"));
    }
    Result<std::string> LoginWithTicket(const Context&, const std::string& t,
                                        const std::string&) override {
        return answer("LoginWithTicket(" + t + ")", std::string("ticket-token"));
    }
    Result<DataStructures::LANPing> LANPing(const Context&) override {
        return answer("LANPing()", DataStructures::LANPing{.OK = true, .DeviceId = "dev-1"});
    }
    std::string PortalOrigin(const Context&) override { return kPortal; }

    // There is no result to hand back, so an error that note() might find is dropped here. The
    // order of this entry relative to the other calls still matters, as tests compare the joined
    // list.
    void NoteEnrollmentShown(bool panel, const std::string& shown, const std::string& held,
                             bool local) override {
        note(fmt::format("NoteEnrollmentShown({},{},{},{})", panel, shown, held, local));
    }
    Result<EnrollmentView> GetEnrollmentView(const Context&) override {
        return answer("GetEnrollmentView()", EnrollmentView{.Code = "ABCD-1234", .State = "code"});
    }
    Error RequestReadopt(const Context&) override { return note("RequestReadopt()"); }
    Error DeEnroll(const Context&) override { return note("DeEnroll()"); }
    void NotePanelGeometry(const std::string& page, const PanelGeometry& g) override {
        note(fmt::format("NotePanelGeometry({},{}x{},{},{}x{})", page, g.Width, g.Height,
                         g.DevicePixelRatio, g.ScreenWidth, g.ScreenHeight));
    }
    Result<CalibrationView> GetCalibration(const Context&, bool painted, const std::string& shown,
                                           const std::string& held) override {
        return answer(fmt::format("GetCalibration({},{},{})", painted, shown, held),
                      CalibrationView{.RunId = "run-1", .State = "idle"});
    }
    Result<CalibrationView> StartCalibration(const Context&, int64_t targets,
                                             const std::string& device) override {
        return answer(fmt::format("StartCalibration({},{})", targets, device),
                      CalibrationView{.RunId = "run-2", .Mode = "calibrate"});
    }
    Result<CalibrationView> VerifyCalibration(const Context&, int64_t targets,
                                              const std::string& device) override {
        return answer(fmt::format("VerifyCalibration({},{})", targets, device),
                      CalibrationView{.RunId = "run-3", .Mode = "verify"});
    }
    Error ResetCalibration(const Context&) override { return note("ResetCalibration()"); }
    // Only the number of matrix values is recorded, so a result with six values shows as "6" and
    // the values themselves are not checked by the tests.
    Error RecordCalibrationResult(const Context&, bool passed, const std::vector<double>& m,
                                  const std::string& vidPid) override {
        return note(fmt::format("RecordCalibrationResult({},{},{})", passed, m.size(), vidPid));
    }
    Result<Telemetry> CollectTelemetry(const Context&) override {
        return answer("CollectTelemetry()", Telemetry{.CPUPercent = 12.5});
    }
    Error RestartService(const Context&, const std::string& key) override {
        return note("RestartService(" + key + ")");
    }
    Error Reboot(const Context&) override { return note("Reboot()"); }
    Error Shutdown(const Context&) override { return note("Shutdown()"); }
    Result<NetworkState> GetNetworkState(const Context&) override {
        return answer("GetNetworkState()", NetworkState{.LinkUp = true, .IPv4 = "192.0.2.9"});
    }
    Result<NetworkState> GetNetworkSettings(const Context&) override {
        return answer("GetNetworkSettings()", NetworkState{.LinkUp = true, .IPv4 = "192.0.2.9"});
    }
    Error ConfigureInterface(const Context&, const std::string& dev, const std::string& method,
                             const std::string& addr, const std::string& gw,
                             const std::vector<std::string>& dns) override {
        return note(
            fmt::format("ConfigureInterface({},{},{},{},{})", dev, method, addr, gw, join(dns)));
    }
    Result<std::vector<WiFiNetwork>> ScanWiFi(const Context&) override {
        return answer("ScanWiFi()", std::vector<WiFiNetwork>{{.SSID = "shop", .Signal = 70}});
    }
    Error JoinWiFi(const Context&, const std::string& ssid, const std::string& psk) override {
        return note("JoinWiFi(" + ssid + "," + psk + ")");
    }
    Result<std::vector<std::string>> RunNetworkTest(const Context&,
                                                    const std::vector<std::string>& t) override {
        return answer("RunNetworkTest(" + join(t) + ")", std::vector<std::string>{"link: up"});
    }
    Result<std::vector<Printer>> ListPrinters(const Context&) override {
        return answer("ListPrinters()", std::vector<Printer>{});
    }
    Result<std::vector<UnknownUSBDevice>> ListUnknownUSBDevices(const Context&) override {
        return answer("ListUnknownUSBDevices()", std::vector<UnknownUSBDevice>{{}});
    }
    Error AddSerialPrinter(const Context&, const std::string& name, const std::string& tty,
                           int64_t baud) override {
        return note(fmt::format("AddSerialPrinter({},{},{})", name, tty, baud));
    }
    Error AddOtherPrinter(const Context&, const std::string& dev, const std::string& name,
                          const std::string& transport, const std::string& iface,
                          const std::string& alt, const std::string& ep) override {
        return note(fmt::format("AddOtherPrinter({},{},{},{},{},{})", dev, name, transport, iface,
                                alt, ep));
    }
    Result<PrinterTestPageResult> PrintTestTicket(const Context&, const std::string& q) override {
        // This queue name fails without an entry in fail, which lets a row of the route table
        // reach the not-found path: the wrapped error must come out as status 404 with code 3.
        if (q == "missing") {
            note("PrintTestTicket(" + q + ")");
            return std::unexpected(Wrap(error::kPrinterNotFound, q));
        }
        return answer("PrintTestTicket(" + q + ")", PrinterTestPageResult{.Printer = q});
    }
    Error SetDefaultPrinter(const Context&, const std::string& q) override {
        return note("SetDefaultPrinter(" + q + ")");
    }
    Error ClearPrinterJobs(const Context&, const std::string& q) override {
        return note("ClearPrinterJobs(" + q + ")");
    }
    Error RemovePrinter(const Context&, const std::string& q) override {
        return note("RemovePrinter(" + q + ")");
    }
    Error AcceptPrinterEvent(const Context&, const std::string& action,
                             const std::string& dev) override {
        return note("AcceptPrinterEvent(" + action + "," + dev + ")");
    }
    Result<DataStructures::UpdateOverview> UpdateOverview(const Context&) override {
        return answer("UpdateOverview()", DataStructures::UpdateOverview{});
    }
    Result<UpdateApplyStart> StartUpdateApply(const Context&, const std::string& id,
                                              const std::string& source, bool securityOnly,
                                              const std::vector<std::string>& pkgs) override {
        return answer(
            fmt::format("StartUpdateApply({},{},{},{})", id, source, securityOnly, join(pkgs)),
            UpdateApplyStart{.Unit = "kestova-apt-1.service",
                             .Packages = {"curl"},
                             .StartedAt = Time::FromUnix(1700000000)});
    }
    Error RebootForUpdates(const Context&) override { return note("RebootForUpdates()"); }
    Result<std::vector<BackupResult>> ListBackups(const Context&) override {
        return answer("ListBackups()", std::vector<BackupResult>{{.Id = "20260101-000000"}});
    }
    Result<BackupResult> BackupPoSData(const Context&) override {
        return answer("BackupPoSData()", BackupResult{.Id = "20260101-000001", .Bytes = 10});
    }
    Result<std::shared_ptr<Logic::ArchiveFile>> OpenBackup(const Context&,
                                                           const std::string& id) override {
        // The call is noted before the id is judged, so the 404 row can still see which id reached
        // the backend. The one id accepted is the one that ListBackups returns; the archive itself
        // comes from backupPath, which a test must fill in first.
        if (Error e = note("OpenBackup(" + id + ")")) return std::unexpected(e);
        if (id != "20260101-000000") return std::unexpected(error::kItemNotFound);
        return Logic::ArchiveFile::Open(backupPath);
    }
    Result<BackupSendResult> SendBackupToServer(const Context&, const std::string& id) override {
        return answer("SendBackupToServer(" + id + ")",
                      BackupSendResult{.Id = id, .RequestId = "backup-1", .State = "sending"});
    }
    Result<std::vector<std::string>> GetJournal(const Context&, const std::string& unit,
                                                int64_t since, int64_t maxLines) override {
        return answer(fmt::format("GetJournal({},{},{})", unit, since, maxLines),
                      std::vector<std::string>{"line 1", "line 2"});
    }
    Result<DiagnosticsBundle> CollectDiagnosticsBundle(const Context&, int64_t since,
                                                       const std::string& url) override {
        // Local follows from the upload address: without one the bundle is described as kept on
        // this device.
        return answer(fmt::format("CollectDiagnosticsBundle({},{})", since, url),
                      DiagnosticsBundle{.Id = "00ff", .Local = url.empty()});
    }
    Result<std::vector<DiagnosticsBundle>> ListDiagnosticsBundles(const Context&) override {
        return answer("ListDiagnosticsBundles()", std::vector<DiagnosticsBundle>{});
    }
    Result<DiagnosticsBundle> GetDiagnosticsBundle(const Context&, const std::string& id) override {
        // Three outcomes hang on the id: "ABC" is malformed and becomes status 400 with code 2,
        // "00ff" exists, and another id such as "00aa" becomes 404 with code 3.
        if (Error e = note("GetDiagnosticsBundle(" + id + ")")) return std::unexpected(e);
        if (id == "ABC") return std::unexpected(Wrap(error::kInvalidData, "bundle id"));
        if (id != "00ff") return std::unexpected(error::kItemNotFound);
        return DiagnosticsBundle{.Id = id, .CreatedAt = bundleTime, .ObjectKey = id + ".tar.gz"};
    }
    Result<std::shared_ptr<Logic::ArchiveFile>> OpenDiagnosticsBundle(
        const Context&, const std::string& id) override {
        // The id is recorded but not judged here, since GetDiagnosticsBundle above holds the id
        // rules. Whatever file bundlePath names is opened, so makeArchives has to run before a
        // download.
        if (Error e = note("OpenDiagnosticsBundle(" + id + ")")) return std::unexpected(e);
        return Logic::ArchiveFile::Open(bundlePath);
    }
};

using Reply = TestSupport::CurlReply;

// curl with the head written apart, so bodies stay byte for byte.
// peer: the namespace curl runs in; this host's when none.
Reply curl(const TestSupport::TempDir& dir, std::vector<std::string> args,
           const TestSupport::PeerNamespace* peer = nullptr) {
    // Numbers the output files, so that a reply is not read from the files of an earlier request
    // made with the same directory.
    static std::atomic<int> n{0};
    std::string head = dir.Join("head-" + std::to_string(++n));
    std::string body = dir.Join("body-" + std::to_string(n));
    Exec::Command c;
    // With the body sent to a file and the head to another, the status code from -w is the only
    // thing left on standard output.
    c.argv = {"curl", "-s", "-D", head, "-o", body, "-w", "%{http_code}", "--max-time", "20"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    // Inside() wraps the finished command line, so it has to come after the caller's arguments
    // were appended; otherwise they would miss the namespace's curl.
    if (peer) c.argv = peer->Inside(std::move(c.argv));
    // Longer than curl's own limit of 20 seconds, so a stuck request normally ends with curl
    // giving up rather than with the process being killed.
    c.timeout = 30 * kSecond;
    auto out = Exec::Run(Context::Background(), c);
    Reply r;
    // When no HTTP reply arrived, curl prints 000 or the output is empty; both become 0, which
    // matches no status the tests expect.
    r.status = std::atoi(out.out.c_str());
    r.body = TestSupport::ReadFile(body);
    r.TakeHead(TestSupport::ReadFile(head));
    return r;
}

// Builds a technician's session as issued at the given time and valid for 900 seconds from then.
// Passing a time in the past ages it: one issued 180 seconds ago has 720 seconds left, which is
// how the fresh-session rule is tested apart from expiry. The address is the loopback one that the
// local curl calls come from.
std::string token(Time issued) {
    SessionClaims c{.Subject = "technician",
                    .ExpiresAt = issued.Unix() + 900,
                    .IssuedAt = issued.Unix(),
                    .ID = "0123456789abcdef0123456789abcdef",
                    .RemoteIP = "127.0.0.1"};
    return SessionToken::Sign(c, kSessionSecret).value();
}

// Owns one running server with its backend, directory and session. The directory and the backend
// are declared before the server and so are destroyed after it; the destructor also stops the
// server before members go away, so no request can reach a backend that is already gone.
struct Fixture {
    TestSupport::TempDir dir;
    TableBackend backend;
    std::unique_ptr<HTTP_API::LocalAPI> api;
    std::string origin, base;
    // Signed once when the fixture is built. It lasts 900 seconds, so a test that ran longer than
    // that would see its session calls refused.
    std::string fresh = token(Time::Now());

    // Without b the fixture's own recording backend serves the requests. When b is given,
    // f.backend stays unused and the caller's object has to outlive the fixture, so it is declared
    // first. Port 0 lets the system pick a free port, which keeps tests from colliding.
    explicit Fixture(TestSupport::StubAreas* b = nullptr,
                     const std::string& listen = "127.0.0.1:0") {
        api = HTTP_API::New(TestSupport::WithSecret(b ? *b : backend, kSessionSecret), listen,
                            dir.Join("run/events.sock"), dir.Join("run/public.sock"));
        // Serving fails away from the test's own call stack, so the failure is reported from the
        // callback instead of through a return value.
        api->onServeFailure = [](const Error& e) { ADD_FAILURE() << e.Text(); };
        // Start() returns an Error that is false on success. It has to come before Port() below,
        // because the real port is known only once the socket is bound.
        EXPECT_FALSE(api->Start());
        origin = "http://127.0.0.1:" + std::to_string(api->Port());
        base = origin + HTTP_API::kPrefix;
    }
    ~Fixture() { api->Stop(); }

    // Sends one request to the prefixed TCP API. An empty body sends no body at all, which the
    // handlers may treat differently from "{}". The session flag adds the bearer token, and extra
    // carries further curl arguments such as a request id header.
    Reply Call(const std::string& method, const std::string& path, const std::string& body,
               bool session, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-X", method};
        if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
        if (session) args.insert(args.end(), {"-H", "Authorization: Bearer " + fresh});
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(base + path);
        return curl(dir, args);
    }
};

// What a reply's body must be.
enum class Shape { empty, object, items, lines, plainError, codedError, routerDefault };

// One request and what must come of it. The call field is compared with the whole joined list, so
// a route that makes two backend calls lists both in order, separated by a comma.
struct RouteCase {
    std::string method, path, body;
    bool session;
    int status;
    Shape shape;
    // The key the object must hold, or the error code.
    std::string key;
    // The one backend call, "" for none.
    std::string call;
};

// Checks the status and the body's form for one row. The ASSERT macros return from this function
// alone, so a body of the wrong kind ends the checks for its row while the caller's loop goes on
// to the next one.
void checkShape(const RouteCase& c, const Reply& r) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body + " -> " + r.body);
    EXPECT_EQ(r.status, c.status);
    Json::Value v = r.JSON();
    switch (c.shape) {
        case Shape::empty:
            EXPECT_EQ(r.body, "");
            break;
        case Shape::object:
            // Asserted rather than expected, because looking up a key below makes sense only on an
            // object.
            ASSERT_TRUE(v.is_object());
            EXPECT_TRUE(v.contains(c.key));
            EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
            break;
        case Shape::items:
        case Shape::lines: {
            ASSERT_TRUE(v.is_object());
            // The list must be the single member, so extra fields added beside "items" or "lines"
            // fail here.
            EXPECT_EQ(v.size(), 1u);
            const char* key = c.shape == Shape::items ? "items" : "lines";
            ASSERT_TRUE(v.contains(key));
            // An empty list may arrive as null instead of [], and both are accepted. The row for
            // GET /printers, whose backend returns no printers, is one that depends on this list
            // form.
            EXPECT_TRUE(v[key].is_array() || v[key].is_null());
            break;
        }
        case Shape::plainError:
            ASSERT_TRUE(v.is_object());
            // Here the error is a bare string, unlike the object with code and message in the
            // coded form. A row with an empty key checks just that a string is there; a filled key
            // must match the text exactly.
            EXPECT_TRUE(v["error"].is_string());
            if (!c.key.empty()) {
                EXPECT_EQ(v["error"], c.key);
            }
            break;
        case Shape::routerDefault:
            // Tells the router's own refusal from a handler's: a handler's 404 carries a JSON
            // error with a code, while an unknown path or method gets plain text.
            EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
            break;
        case Shape::codedError:
            ASSERT_TRUE(v.is_object());
            ASSERT_TRUE(v["error"].is_object());
            // The key is a number written as text, so a row's "4" is compared with the code 4. A
            // key that is not a number would make std::stoi throw.
            EXPECT_EQ(v["error"]["code"], std::stoi(c.key));
            EXPECT_TRUE(v["error"]["message"].is_string());
            break;
    }
}

}  // namespace

// Walks the table row by row through the real TCP listener and compares status, body form and
// backend calls. An empty call is itself a check: a request refused for its session, body or
// parameters must not reach the backend. A route added to the server needs its row here, since
// nothing derives the rows from the route table.
TEST(RouteTable, EveryRouteOverTCP) {
    Fixture f;
    // One text covers both limits. {"targets":5} breaks the first, and a device path of 129
    // letters is one over the second. An absent body or "{}" gives 0 targets, which is accepted
    // and passed on as 0, so leaving the number out is not an error.
    const std::string calibrationRefusal =
        "targets must be 9, and the device path at most 128 characters";
    // The query rows fix how parameters are read. painted=1 counts as true while painted=true does
    // not, and then the shown and held values are passed on empty. For the journal, "max_lines="
    // reads as 0 and -5 is passed on, but "ten" and 99999999999999999999, which is beyond the
    // 64-bit maximum of 9223372036854775807, answer 400. Upload addresses with the file or ftp
    // scheme are refused with code 2 before the backend is called.
    const RouteCase cases[] = {
        // Open routes.
        {"POST", "/login", R"({"code":"123456"})", false, 200, Shape::object, "token",
         "Login(123456)"},
        {"POST", "/login", "", false, 400, Shape::plainError, "", ""},
        {"POST", "/login/ticket", R"({"ticket":"t-0123456789abcdef"})", false, 200, Shape::object,
         "token", "LoginWithTicket(t-0123456789abcdef)"},
        {"GET", "/ping", "", false, 200, Shape::empty, "", ""},
        {"GET", "/lan-ping", "", false, 200, Shape::object, "device_id", "LANPing()"},
        {"GET", "/touch/calibration?painted=1&shown=target-3&held=done", "", false, 200,
         Shape::object, "run_id",
         "NotePanelGeometry(calibrate,0x0,0,0x0),GetCalibration(true,target-3,done)"},
        {"GET", "/touch/calibration?painted=true", "", false, 200, Shape::object, "run_id",
         "NotePanelGeometry(calibrate,0x0,0,0x0),GetCalibration(false,,)"},
        // The "/touch" session group.
        {"POST", "/touch/calibrate", "", true, 202, Shape::object, "run_id",
         "StartCalibration(0,)"},
        {"POST", "/touch/calibrate", R"({"targets":9,"device_path":"/dev/input/event4"})", true,
         202, Shape::object, "mode", "StartCalibration(9,/dev/input/event4)"},
        {"POST", "/touch/calibrate", R"({"targets":5})", true, 400, Shape::plainError,
         calibrationRefusal, ""},
        {"POST", "/touch/calibrate", "{\"device_path\":\"" + std::string(129, 'p') + "\"}", true,
         400, Shape::plainError, calibrationRefusal, ""},
        {"POST", "/touch/calibrate", "{", true, 400, Shape::plainError, "", ""},
        {"POST", "/touch/calibrate", "", false, 401, Shape::codedError, "4", ""},
        {"POST", "/touch/verify", "{}", true, 202, Shape::object, "mode", "VerifyCalibration(0,)"},
        {"DELETE", "/touch/calibration", "", true, 200, Shape::empty, "", "ResetCalibration()"},
        {"DELETE", "/touch/calibration", "", false, 401, Shape::codedError, "4", ""},
        // The main session group.
        {"GET", "/status", "", true, 200, Shape::object, "occurred_at", "CollectTelemetry()"},
        {"GET", "/status", "", false, 401, Shape::codedError, "4", ""},
        {"GET", "/network", "", true, 200, Shape::object, "link_up", "GetNetworkSettings()"},
        {"GET", "/network/", "", true, 200, Shape::object, "link_up", "GetNetworkSettings()"},
        {"POST", "/network", "", true, 200, Shape::empty, "", "ConfigureInterface(,,,,)"},
        {"POST", "/network", R"({"method":"dhcp"})", true, 200, Shape::empty, "",
         "ConfigureInterface(,dhcp,,,)"},
        {"GET", "/network/wifi", "", true, 200, Shape::items, "", "ScanWiFi()"},
        {"POST", "/network/wifi", R"({"ssid":"shop","psk":"secret-key"})", true, 200, Shape::empty,
         "", "JoinWiFi(shop,secret-key)"},
        {"POST", "/network/wifi", "", true, 400, Shape::plainError, "", ""},
        {"POST", "/network/interfaces/eth0",
         R"({"method":"static","address":"192.0.2.5/24","gateway":"192.0.2.1","dns":["192.0.2.53","192.0.2.54"]})",
         true, 200, Shape::empty, "",
         "ConfigureInterface(eth0,static,192.0.2.5/24,192.0.2.1,192.0.2.53,192.0.2.54)"},
        {"POST", "/network/interfaces/eth0", "", true, 400, Shape::plainError, "", ""},
        {"POST", "/network/test", "", true, 200, Shape::lines, "", "RunNetworkTest()"},
        {"POST", "/network/test", R"({"targets":["example.org"]})", true, 200, Shape::lines, "",
         "RunNetworkTest(example.org)"},
        {"GET", "/printers", "", true, 200, Shape::items, "", "ListPrinters()"},
        {"GET", "/printers/", "", true, 200, Shape::items, "", "ListPrinters()"},
        {"GET", "/printers/usb-devices", "", true, 200, Shape::items, "",
         "ListUnknownUSBDevices()"},
        {"POST", "/printers/serial", R"({"name":"Kitchen","tty":"ttyS0","baud":9600})", true, 201,
         Shape::empty, "", "AddSerialPrinter(Kitchen,ttyS0,9600)"},
        {"POST", "/printers/serial", "", true, 400, Shape::plainError, "", ""},
        {"POST", "/printers/other",
         R"({"device":"1-2","name":"Bar","transport":"usb","interface_number":"0","alternate_setting":"1","out_endpoint":"0x02"})",
         true, 201, Shape::empty, "", "AddOtherPrinter(1-2,Bar,usb,0,1,0x02)"},
        {"POST", "/printers/EPSON_TM-T20/test", "", true, 200, Shape::object, "printer",
         "PrintTestTicket(EPSON_TM-T20)"},
        {"POST", "/printers/missing/test", "", true, 404, Shape::codedError, "3",
         "PrintTestTicket(missing)"},
        {"POST", "/printers/Bar%20Two/default", "", true, 200, Shape::empty, "",
         "SetDefaultPrinter(Bar Two)"},
        {"POST", "/printers/Bar/clear", "", true, 200, Shape::empty, "", "ClearPrinterJobs(Bar)"},
        {"DELETE", "/printers/Bar", "", true, 200, Shape::empty, "", "RemovePrinter(Bar)"},
        {"GET", "/updates", "", true, 200, Shape::object, "gates", "UpdateOverview()"},
        {"POST", "/updates/reboot", "", true, 202, Shape::empty, "", "RebootForUpdates()"},
        {"POST", "/services/pos/restart", "", true, 202, Shape::empty, "", "RestartService(pos)"},
        {"POST", "/power/reboot", "", true, 202, Shape::empty, "", "Reboot()"},
        {"POST", "/power/shutdown", "", true, 202, Shape::empty, "", "Shutdown()"},
        {"GET", "/backup", "", true, 200, Shape::items, "", "ListBackups()"},
        {"POST", "/backup", "", true, 200, Shape::object, "snapshot_at", "BackupPoSData()"},
        {"POST", "/backup/20260101-000000/send", "", true, 202, Shape::object, "request_id",
         "SendBackupToServer(20260101-000000)"},
        {"GET", "/backup/19990101-000000", "", true, 404, Shape::codedError, "3",
         "OpenBackup(19990101-000000)"},
        {"GET", "/diagnostics/journal?unit=pos&since_s=3600&max_lines=20", "", true, 200,
         Shape::lines, "", "GetJournal(pos,3600,20)"},
        {"GET", "/diagnostics/journal?max_lines=", "", true, 200, Shape::lines, "",
         "GetJournal(,0,0)"},
        {"GET", "/diagnostics/journal?max_lines=ten", "", true, 400, Shape::plainError, "", ""},
        {"GET", "/diagnostics/journal?since_s=99999999999999999999", "", true, 400,
         Shape::plainError, "", ""},
        {"GET", "/diagnostics/journal?since_s=-5", "", true, 200, Shape::lines, "",
         "GetJournal(,-5,0)"},
        {"POST", "/diagnostics/bundle", "", true, 202, Shape::object, "object_key",
         "CollectDiagnosticsBundle(0,)"},
        {"POST", "/diagnostics/bundle",
         R"({"since_s":3600,"upload_url":"https://objects.example/put?sig=1"})", true, 202,
         Shape::object, "uploaded",
         "CollectDiagnosticsBundle(3600,https://objects.example/put?sig=1)"},
        {"POST", "/diagnostics/bundle", R"({"upload_url":"file:///etc/shadow"})", true, 400,
         Shape::codedError, "2", ""},
        {"POST", "/diagnostics/bundle", R"({"upload_url":"ftp://objects.example/x"})", true, 400,
         Shape::codedError, "2", ""},
        {"POST", "/diagnostics/bundle", "[", true, 400, Shape::plainError, "", ""},
        {"GET", "/diagnostics/bundles", "", true, 200, Shape::items, "",
         "ListDiagnosticsBundles()"},
        {"GET", "/diagnostics/bundle/00ff", "", true, 200, Shape::object, "created_at",
         "GetDiagnosticsBundle(00ff)"},
        {"GET", "/diagnostics/bundle/00ff?download=true", "", true, 200, Shape::object,
         "created_at", "GetDiagnosticsBundle(00ff)"},
        {"GET", "/diagnostics/bundle/ABC?download=1", "", true, 400, Shape::codedError, "2",
         "GetDiagnosticsBundle(ABC)"},
        {"GET", "/diagnostics/bundle/00aa", "", true, 404, Shape::codedError, "3",
         "GetDiagnosticsBundle(00aa)"},
        {"POST", "/enrollment/readopt", "", true, 202, Shape::empty, "", "RequestReadopt()"},
        {"POST", "/enrollment/de-enroll", "", true, 200, Shape::empty, "", "DeEnroll()"},
        {"POST", "/enrollment/de-enroll", "", false, 401, Shape::codedError, "4", ""},
        // No route, or another method.
        {"GET", "/nothing-here", "", true, 404, Shape::routerDefault, "", ""},
        {"DELETE", "/status", "", true, 405, Shape::routerDefault, "", ""},
        {"PUT", "/ping", "", false, 405, Shape::routerDefault, "", ""},
        {"POST", "/events/printer", R"({"action":"add","device":"1-1"})", false, 404,
         Shape::routerDefault, "", ""},
    };
    for (const auto& c : cases) {
        // Without this the calls of earlier rows would be joined into this row's list.
        f.backend.Clear();
        Reply r = f.Call(c.method, c.path, c.body, c.session);
        checkShape(c, r);
        // Read after the reply has arrived, so the calls made while answering are already
        // recorded.
        auto calls = f.backend.Calls();
        if (c.call.empty())
            EXPECT_TRUE(calls.empty()) << c.method << " " << c.path << ": " << join(calls);
        else
            EXPECT_EQ(join(calls), c.call) << c.method << " " << c.path;
    }
}

// Sends the same kiosk queries from loopback and from a peer on another address. Both get the
// view, but what the page says about itself, namely what it shows and its geometry, counts only
// from this host. The fourth value in NoteEnrollmentShown carries that distinction to the backend.
TEST(RouteTable, KioskViewsReportOnlyFromThisHost) {
    // Every address, so the same server can be reached from the LAN side.
    TableBackend backend;
    Fixture f(&backend, ":0");
    // The screen value decodes to "1920x1080 extra"; the expected call shows that the size is
    // taken and the text after it is dropped.
    const std::string query =
        "/enrollment?panel=1&shown=code&held=claimed&vw=1024&vh=768&dpr=2"
        "&screen=1920x1080%20extra";
    Reply r = f.Call("GET", query, "", false);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.JSON()["code"], "ABCD-1234");
    EXPECT_EQ(join(backend.Calls()),
              "NoteEnrollmentShown(true,code,claimed,true),"
              "NotePanelGeometry(enroll,1024x768,2,1920x1080),GetEnrollmentView()");
    backend.Clear();
    // Without "panel" nothing is recorded as shown; the geometry still is.
    f.Call("GET", "/enrollment?shown=code&vw=800&vh=480", "", false);
    // Parameters left out arrive as empty or zero: no held gives an empty string, and no dpr or
    // screen gives 0 and 0x0.
    EXPECT_EQ(join(backend.Calls()),
              "NoteEnrollmentShown(false,code,,true),NotePanelGeometry(enroll,800x480,0,0x0),"
              "GetEnrollmentView()");
    backend.Clear();
    f.Call("GET", "/touch/calibration?vw=1280&vh=800&dpr=1.5&painted=1&shown=t1", "", false);
    EXPECT_EQ(join(backend.Calls()),
              "NotePanelGeometry(calibrate,1280x800,1.5,0x0),GetCalibration(true,t1,)");

    // A peer on another host (behind a veth pair) reads the views but
    // reports nothing.
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    // The loopback checks have finished by this point, so a skip gives up just the peer's half of
    // the test.
    TestSupport::PeerNamespace peer;
    if (!peer.Ok()) GTEST_SKIP() << "no network namespace with a veth pair here";
    std::string lan = peer.HostAddr();
    // The peer cannot use f.base, which names the loopback address of its own namespace; it needs
    // the host's end of the veth pair with the same port.
    std::string lanBase = "http://" + lan + ":" + std::to_string(f.api->Port()) + HTTP_API::kPrefix;
    backend.Clear();
    r = curl(f.dir, {lanBase + query}, &peer);
    EXPECT_EQ(r.status, 200);
    // Compared with the loopback call, the last flag is now false and the geometry entry is
    // missing, while the view is still read.
    EXPECT_EQ(join(backend.Calls()),
              "NoteEnrollmentShown(true,code,claimed,false),GetEnrollmentView()");
    backend.Clear();
    r = curl(f.dir, {lanBase + "/touch/calibration?vw=1280&vh=800&painted=1&shown=t1&held=x"},
             &peer);
    EXPECT_EQ(r.status, 200);
    // The query said painted=1 with shown and held filled in, yet the backend sees false and two
    // empty strings. A LAN browser could otherwise advance the calibration as if it were the
    // panel.
    EXPECT_EQ(join(backend.Calls()), "GetCalibration(false,,)");
}

// A row added twice, or one that matches another's paths, would shadow it;
// a state-changing row open by mistake would skip the session check and
// the audit. Only the logins change state without a session.
TEST(RouteTable, EachRouteOnceAndChangesBehindASession) {
    using HTTP_API::Access;
    // Translates an access rule into the listeners that carry the route. Sockets means both Unix
    // sockets; a value not named here falls through to the TCP port, so a new kind of socket
    // access has to be added above that last line.
    auto listeners = [](Access a) -> std::set<std::string> {
        if (a == Access::PrivilegedSocket) return {"privileged"};
        if (a == Access::Sockets) return {"privileged", "public"};
        return {"tcp"};
    };
    // Cuts a pattern into comparable parts. Empty parts are dropped, so "/network/" equals
    // "/network", and a placeholder becomes "{}" whatever its name, so "/a/{x}" equals "/a/{y}".
    auto segments = [](const std::string& path) {
        std::vector<std::string> out;
        for (auto& s : Split(path, "/"))
            if (!s.empty()) out.push_back(s.front() == '{' ? "{}" : s);
        return out;
    };
    // Whether one request path can match both patterns.
    auto overlap = [&](const std::string& a, const std::string& b) {
        // Patterns overlap when they have the same number of parts and every pair is equal or has
        // a placeholder on one side. "/a/{x}" overlaps "/a/b", since a request for "/a/b" fits
        // both, but not "/a/b/c", which has one part more.
        auto x = segments(a), y = segments(b);
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); i++)
            if (x[i] != y[i] && x[i] != "{}" && y[i] != "{}") return false;
        return true;
    };
    const auto& table = HTTP_API::RouteTable();
    for (size_t i = 0; i < table.size(); i++) {
        const auto& r = table[i];
        // Starting after i compares each pair once and keeps a row from being compared with
        // itself.
        for (size_t j = i + 1; j < table.size(); j++) {
            const auto& o = table[j];
            // Two rows conflict only where some listener carries both; the same method and path on
            // TCP and on a socket is allowed, as with GET /network.
            std::set<std::string> shared;
            for (const auto& l : listeners(r.access))
                if (listeners(o.access).contains(l)) shared.insert(l);
            EXPECT_FALSE(r.method == o.method && !shared.empty() && overlap(r.path, o.path))
                << r.method << " " << r.path << " and " << o.path;
        }
        // GET and OPTIONS count as reading; every other method is taken to change something.
        bool changes = r.method != "GET" && r.method != "OPTIONS";
        // The session rule is applied to rows on the TCP port. Rows that exist only on the sockets
        // are outside it, since the requests there carry no session.
        if (listeners(r.access).contains("tcp") && changes && r.access != Access::Session) {
            EXPECT_TRUE(r.path == "/login" || r.path == "/login/ticket")
                << r.method << " " << r.path << " changes state without a session";
        }
    }
}

// Exercises the two Unix sockets, whose paths have no API prefix and need no token. The privileged
// socket takes printer events and calibration results; the public one must answer 404 for both.
// The views are readable on either. A path that exists with another method answers 405 instead.
TEST(RouteTable, Sockets) {
    Fixture f;
    std::string priv = f.dir.Join("run/events.sock"), pub = f.dir.Join("run/public.sock");
    struct SocketCase {
        std::string socket, method, path, body;
        int status;
        std::string call;
    } cases[] = {
        {priv, "POST", "/events/printer", R"({"action":"add","device":"1-1.2"})", 202,
         "AcceptPrinterEvent(add,1-1.2)"},
        {priv, "POST", "/events/printer", "", 400, ""},
        {priv, "POST", "/calibration/result",
         R"({"passed":true,"matrix":[1,0,0,0,1,0],"vid_pid":"0eef:0001"})", 202,
         "RecordCalibrationResult(true,6,0eef:0001)"},
        {priv, "GET", "/enrollment?panel=1&shown=code&vw=1", "", 200, "GetEnrollmentView()"},
        {priv, "GET", "/network", "", 200, "GetNetworkState()"},
        {pub, "GET", "/enrollment", "", 200, "GetEnrollmentView()"},
        {pub, "GET", "/network", "", 200, "GetNetworkState()"},
        {pub, "POST", "/events/printer", R"({"action":"add","device":"1-1.2"})", 404, ""},
        {pub, "POST", "/calibration/result", "{}", 404, ""},
        {pub, "DELETE", "/network", "", 405, ""},
    };
    for (const auto& c : cases) {
        f.backend.Clear();
        // The socket decides where curl connects; the host in the address below only fills in the
        // Host header.
        std::vector<std::string> args = {"--unix-socket", c.socket, "-X", c.method};
        if (!c.body.empty()) args.insert(args.end(), {"--data-binary", c.body});
        args.push_back("http://localhost" + c.path);
        Reply r = curl(f.dir, args);
        EXPECT_EQ(r.status, c.status)
            << c.socket << " " << c.method << " " << c.path << " " << r.body;
        EXPECT_EQ(join(f.backend.Calls()), c.call) << c.socket << " " << c.path;
    }
    // On the TCP port those paths are the web interface's, not the sockets'.
    f.backend.Clear();
    Reply r = curl(f.dir, {"-X", "POST", "--data-binary", R"({"action":"add","device":"1-1"})",
                           f.origin + "/events/printer"});
    // The status is left open because the web interface decides it. What matters is that the event
    // is not accepted and that the backend is not called.
    EXPECT_NE(r.status, 202);
    EXPECT_TRUE(f.backend.Calls().empty());
}

// Takes one route through its four outcomes: started, nothing to do, deferred and already busy.
// The last two share status 409 and differ in the body, so a caller has to look there to tell them
// apart.
TEST(RouteTable, UpdateApplyOutcomes) {
    Fixture f;
    // The request id header becomes the id of the apply. The empty body gives the remaining
    // defaults seen below: source "local", not security only, and no package list.
    Reply r = f.Call("POST", "/updates/apply", "", true, {"-H", "X-Request-Id: upd-7"});
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(
        r.body,
        R"({"unit":"kestova-apt-1.service","packages":["curl"],"started_at":"2023-11-14T22:13:20Z"})"
        "\n");
    EXPECT_EQ(join(f.backend.Calls()), "StartUpdateApply(upd-7,local,false,)");

    // Having nothing to install is no failure to the caller: this error becomes status 200 with an
    // empty unit and an empty list. Each assignment to this key replaces the failure set before
    // it.
    f.backend.fail["StartUpdateApply"] = Wrap(Apt::kNoPackagesSelected, "nothing pending");
    r = f.Call("POST", "/updates/apply", "", true);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"packages\":[],\"unit\":\"\"}\n");

    f.backend.fail["StartUpdateApply"] =
        InternalErrors::UpdateDeferred("outside the maintenance window");
    r = f.Call("POST", "/updates/apply", "", true);
    EXPECT_EQ(r.status, 409);
    // A deferral answers with a bare string as its error, without a code.
    EXPECT_EQ(r.body, "{\"error\":\"update deferred: outside the maintenance window\"}\n");

    f.backend.fail["StartUpdateApply"] = Wrap(error::kIncorrectStatus, "a transaction runs");
    r = f.Call("POST", "/updates/apply", "", true);
    EXPECT_EQ(r.status, 409);
    // The wrapped status error uses the coded form, here 13, the same code that a second long
    // operation of one kind gets.
    EXPECT_EQ(r.JSON()["error"]["code"], 13);
}

TEST(RouteTable, OperationsNotBuiltAnswerNotImplemented) {
    // A backend with only technician access: every other operation is one
    // whose area is not built.
    struct Bare : TestSupport::StubAreas {
        // An audited route such as POST /power/reboot records its action through this, so it has
        // to succeed; otherwise the test could meet a failure other than the missing operation.
        Error RecordLocalAction(const Context&, const std::string&, const std::string&,
                                const Error&) override {
            return {};
        }
        Result<std::string> Login(const Context&, const std::string&, const std::string&) override {
            return std::unexpected(error::kNotImplemented);
        }
        Result<std::string> LoginWithTicket(const Context&, const std::string&,
                                            const std::string&) override {
            return std::unexpected(error::kNotImplemented);
        }
        // Answers an empty but successful record; the rows below do not ask for it.
        Result<DataStructures::LANPing> LANPing(const Context&) override { return {}; }
        std::string PortalOrigin(const Context&) override { return ""; }
        Result<EnrollmentView> GetEnrollmentView(const Context&) override {
            return std::unexpected(error::kNotImplemented);
        }
        void NoteEnrollmentShown(bool, const std::string&, const std::string&, bool) override {}
        Error RequestReadopt(const Context&) override { return error::kNotImplemented; }
    } bare;
    Fixture f(&bare);
    // The rows cover a read, a state change, an open view and a download, so that the same status
    // and body are seen on each of these paths through the handlers.
    for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/updates"},
             {"POST", "/power/reboot"},
             {"GET", "/enrollment"},
             {"GET", "/diagnostics/bundle/00ff?download=1"}}) {
        Reply r = f.Call(method, path, "", true);
        // Compared as exact text, so the coded error's field order and the closing newline are
        // fixed here as well.
        EXPECT_EQ(r.status, 501) << path;
        EXPECT_EQ(r.body, "{\"error\":{\"code\":9,\"message\":\"not implemented\"}}\n") << path;
    }
}

// A token that is still valid for other calls can be too old for this one. The cases put the limit
// somewhere between 100 and 180 seconds after issue, well before the 900 seconds at which the
// token expires.
TEST(RouteTable, DeEnrolmentNeedsAFreshSession) {
    Fixture f;
    // Taken once so that the ages of all cases are counted from the same instant.
    Time now = Time::Now();
    struct {
        Time issued;
        int status;
    } cases[] = {{now, 200}, {now.Add(-100 * kSecond), 200}, {now.Add(-180 * kSecond), 401}};
    for (const auto& c : cases) {
        f.backend.Clear();
        // Calls curl directly because f.Call() always signs in with the fixture's fresh token,
        // whereas this needs one of a chosen age.
        Reply r = curl(f.dir, {"-X", "POST", "-H", "Authorization: Bearer " + token(c.issued),
                               f.base + "/enrollment/de-enroll"});
        EXPECT_EQ(r.status, c.status) << now.Sub(c.issued).String();
        if (c.status == 200) {
            EXPECT_EQ(r.body, "");
            EXPECT_EQ(join(f.backend.Calls()), "DeEnroll()");
        } else {
            auto v = r.JSON();
            EXPECT_EQ(v["error"]["code"], 4) << r.body;
            EXPECT_TRUE(v["error"]["message"].get<std::string>().starts_with("unauthorized"));
            // The refusal must come before the backend is called, as an accepted call would
            // already have started the de-enrolment.
            EXPECT_TRUE(f.backend.Calls().empty());
        }
    }
    // The old session still does everything else.
    Reply r = curl(f.dir, {"-H", "Authorization: Bearer " + token(now.Add(-180 * kSecond)),
                           f.base + "/status"});
    EXPECT_EQ(r.status, 200);
}

// Gives each request its own id and then reads the queued entries, so a missing or unwanted entry
// can be traced to its request. State changes with a session are audited whether they succeed or
// fail.
TEST(RouteTable, AuditOfLocalActions) {
    Fixture f;
    // Makes the second request fail inside the backend, whereas the fourth is refused by its
    // handler because four targets are not allowed. Both must leave an entry.
    f.backend.fail["SetDefaultPrinter"] = Wrap(error::kPrinterNotFound, "Gone");
    f.Call("POST", "/printers/EPSON/test", "", true, {"-H", "X-Request-Id: req-1"});
    f.Call("POST", "/printers/Gone/default", "", true, {"-H", "X-Request-Id: req-2"});
    f.Call("DELETE", "/touch/calibration", "", true, {"-H", "X-Request-Id: req-3"});
    f.Call("POST", "/touch/calibrate", R"({"targets":4})", true, {"-H", "X-Request-Id: req-4"});
    // Reads, refused sessions and open routes queue nothing.
    f.Call("GET", "/status", "", true, {"-H", "X-Request-Id: req-5"});
    // The -I option sends a HEAD request, which counts as a read and so is not audited.
    curl(f.dir, {"-I", "-H", "Authorization: Bearer " + f.fresh, "-H", "X-Request-Id: req-6",
                 f.base + "/backup"});
    f.Call("POST", "/power/reboot", "", false, {"-H", "X-Request-Id: req-7"});
    f.Call("POST", "/login", R"({"code":"123456"})", false, {"-H", "X-Request-Id: req-8"});
    // The audit list has its own mutex, separate from the one that guards the recorded calls.
    std::lock_guard l(f.backend.auditMu);
    const std::string p = HTTP_API::kPrefix;
    std::vector<std::string> got;
    // Flattens each entry to "id|action|outcome". The outcome is empty on success.
    for (const auto& a : f.backend.audits) got.push_back(a.id + "|" + a.action + "|" + a.outcome);
    // The requests ran one after another, so the order is fixed. A failure is recorded by its HTTP
    // status, not by the backend's own message: the second entry says "http 404" and does not
    // repeat the wrapped printer error.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "req-1|POST " + p + "/printers/EPSON/test|",
                       "req-2|POST " + p + "/printers/Gone/default|internal server error: http 404",
                       "req-3|DELETE " + p + "/touch/calibration|",
                       "req-4|POST " + p + "/touch/calibrate|internal server error: http 400",
                   }));
}

namespace {

// A tar.gz and a ZIP made by the system's own tools.
void makeArchives(const TestSupport::TempDir& dir, TableBackend& backend) {
    fs::create_directories(dir.Join("src/agent-state"));
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before tar and zip read it.
    std::ofstream(dir.Join("src/journal-current-boot.log")) << std::string(5000, 'j');
    std::ofstream(dir.Join("src/agent-state/update.json")) << "{}";
    backend.bundlePath = dir.Join("bundle.tar.gz");
    backend.backupPath = dir.Join("backup.zip");
    // With sh -c the arguments after the script become $0 and $1, here the source directory and
    // the ZIP's path, which keeps paths out of the script text. Changing directory first stores
    // names relative to src, as -C does for tar.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"tar", "-C", dir.Join("src"), "-czf", backend.bundlePath, "journal-current-boot.log",
              "agent-state/update.json"},
             {"sh", "-c", "cd \"$0\" && zip -q -r \"$1\" .", dir.Join("src"),
              backend.backupPath}}) {
        auto out = Exec::Run(Context::Background(), Exec::Command{.argv = argv});
        // ASSERT needs a function returning void and leaves only this helper; the caller carries
        // on, and its first download then fails.
        ASSERT_FALSE(out.error) << out.err;
    }
}

using TestSupport::ReadFile;

// Runs a tool and returns its standard output. It uses EXPECT because ASSERT cannot be used in a
// function that returns a value, so after a failure the output, possibly empty, still goes to the
// caller's comparison.
std::string run(std::vector<std::string> argv) {
    auto out = Exec::Run(Context::Background(), Exec::Command{.argv = std::move(argv)});
    EXPECT_FALSE(out.error) << out.err;
    return out.out;
}

}  // namespace

// Fetches both archives the way a browser link would, with the token in a cookie, and covers the
// whole file, conditional requests and byte ranges. The bundle has a modification time and the
// backup has none, which is why the same headers lead to different answers for the two.
TEST(RouteTable, Downloads) {
    Fixture f;
    makeArchives(f.dir, f.backend);
    // Plain links carry the session in the cookie.
    std::string cookie = "JWT=" + f.fresh;
    std::string bundleURL = f.base + "/diagnostics/bundle/00ff?download=1";
    std::string saved = f.dir.Join("downloaded.tar.gz");
    Reply r = curl(f.dir, {"-b", cookie, bundleURL});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("content-type"), "application/gzip");
    EXPECT_EQ(r.Header("content-disposition"),
              "attachment; filename=\"kestova-diagnostics-00ff.tar.gz\"");
    EXPECT_EQ(r.Header("last-modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    // The announced length is the file's size on disk, so the archive has to be sent as it is,
    // without re-encoding.
    EXPECT_EQ(r.Header("content-length"), std::to_string(fs::file_size(f.backend.bundlePath)));
    // Saved in binary and listed with tar, which shows that the received bytes form a readable
    // archive and not just a reply of the right length.
    std::ofstream(saved, std::ios::binary) << r.body;
    EXPECT_EQ(run({"tar", "tzf", saved}), "journal-current-boot.log\nagent-state/update.json\n");

    // Conditional requests against the bundle's time.
    struct {
        std::string header;
        int status;
    } conditional[] = {
        {"If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT", 304},
        {"If-Modified-Since: Wed, 15 Nov 2023 00:00:00 GMT", 304},
        {"If-Modified-Since: Tuesday, 14-Nov-23 22:13:20 GMT", 304},
        {"If-Modified-Since: Tue Nov 14 22:13:20 2023", 304},
        {"If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT", 200},
        {"If-Modified-Since: yesterday", 200},
        {"If-Unmodified-Since: Tue, 14 Nov 2023 22:13:19 GMT", 412},
    };
    // The first, third and fourth headers write the same instant in the three date forms of HTTP.
    // A date equal to or later than the bundle's time means unchanged, 304. One second earlier,
    // 22:13:19, means it has changed since, so the file is sent. An unreadable date is ignored.
    // If-Unmodified-Since turns the test round, and the bundle being newer than its date gives
    // 412.
    for (const auto& c : conditional) {
        Reply cr = curl(f.dir, {"-b", cookie, "-H", c.header, bundleURL});
        EXPECT_EQ(cr.status, c.status) << c.header;
        if (c.status == 304) {
            EXPECT_EQ(cr.body, "") << c.header;
        }
    }

    // Ranges of the bundle, compared with the file's own bytes.
    std::string bundle = ReadFile(f.backend.bundlePath);
    // Both ends of a range are included, so 0-99 is 100 bytes.
    r = curl(f.dir, {"-b", cookie, "-r", "0-99", bundleURL});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, bundle.substr(0, 100));
    EXPECT_EQ(r.Header("content-range"), "bytes 0-99/" + std::to_string(bundle.size()));
    // A range without a start counts from the end: the last 10 bytes.
    r = curl(f.dir, {"-b", cookie, "-r", "-10", bundleURL});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, bundle.substr(bundle.size() - 10));
    // Offsets start at 0, so the size itself is the first position past the end. Nothing can be
    // sent, and the reply names the real size instead of a range.
    r = curl(f.dir, {"-b", cookie, "-r", std::to_string(bundle.size()) + "-", bundleURL});
    EXPECT_EQ(r.status, 416);
    EXPECT_EQ(r.Header("content-range"), "bytes */" + std::to_string(bundle.size()));
    // A range of another version is not taken.
    r = curl(f.dir, {"-b", cookie, "-r", "0-9", "-H", "If-Range: Mon, 13 Nov 2023 00:00:00 GMT",
                     bundleURL});
    // The If-Range date is a day or so before the bundle's time, so the client's partial copy is
    // of something else. The whole file is sent rather than ten bytes that might not fit it.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, bundle);

    // The backup ZIP: no modification time, ranges honoured.
    std::string backupURL = f.base + "/backup/20260101-000000";
    r = curl(f.dir, {"-b", cookie, backupURL});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("content-type"), "application/zip");
    EXPECT_EQ(r.Header("content-disposition"),
              "attachment; filename=\"kestova-pos-backup-20260101-000000.zip\"");
    // Header() is expected to give an empty string here, meaning that no modification time was
    // sent.
    EXPECT_EQ(r.Header("last-modified"), "");
    std::ofstream(f.dir.Join("downloaded.zip"), std::ios::binary) << r.body;
    std::string listing = run({"unzip", "-l", f.dir.Join("downloaded.zip")});
    EXPECT_NE(listing.find("journal-current-boot.log"), std::string::npos) << listing;
    EXPECT_NE(listing.find("agent-state/update.json"), std::string::npos) << listing;
    // Ranges are compared with the file on disk instead of the earlier download, so an error in
    // that download could not hide one here.
    std::string backup = ReadFile(f.backend.backupPath);
    r = curl(f.dir, {"-b", cookie, "-r", "0-99", backupURL});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, backup.substr(0, 100));
    r = curl(f.dir,
             {"-b", cookie, "-H", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT", backupURL});
    // A date far in the future would give 304 for the bundle. Without a modification time there is
    // nothing to compare it with, so the backup is sent in full.
    EXPECT_EQ(r.status, 200);

    // The cookie is not enough for anything but the two downloads.
    r = curl(f.dir, {"-b", cookie, f.base + "/status"});
    // This token is accepted as a bearer header elsewhere; it is the cookie that this route
    // refuses.
    EXPECT_EQ(r.status, 401);
}

// A client that reads slowly through a small receive buffer, so the reply
// cannot sit whole in the kernel's buffers and must be fed for longer than
// the request deadline. Writes the body (without the head) to out.
const char* const kSlowReader = R"(
import socket, sys, time
port, path, cookie, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
s.connect(("127.0.0.1", port))
s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nCookie: %s\r\nConnection: close\r\n\r\n" % (path, cookie)).encode())
parts = []
while True:
    time.sleep(0.002)
    b = s.recv(16384)
    if not b:
        break
    parts.append(b)
head, _, body = b"".join(parts).partition(b"\r\n\r\n")
open(out, "wb").write(body)
print(head.split(b"\r\n")[0].decode())
)";

// Proves that a long transfer is not cut off by the request deadline. The reply is 24 MiB, or
// 25165824 bytes, and the reader takes at most 16384 bytes after each pause of 2 ms. That is at
// least 1536 reads and about 3 seconds, against a deadline of 1 second.
TEST(RouteTable, SlowDownloadOutlastsTheRequestDeadline) {
    TableBackend backend;
    TestSupport::TempDir dir;
    auto api = HTTP_API::New(TestSupport::WithSecret(backend, kSessionSecret), "127.0.0.1:0",
                             dir.Join("run/events.sock"), dir.Join("run/public.sock"));
    // Set before Start(), so that the server is running with the short deadline when the first
    // request arrives.
    api->requestTimeout = 1 * kSecond;
    ASSERT_FALSE(api->Start());
    backend.backupPath = dir.Join("big.zip");
    std::string big(24 << 20, '\0');
    // The second term shifts the pattern by one in every block of 4096 bytes, so neighbouring
    // blocks differ and it repeats only after 1 MiB. A lost, doubled or swapped block therefore
    // shows up in the comparison, which a constant fill would not reveal.
    for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 7 + i / 4096);
    std::ofstream(backend.backupPath, std::ios::binary) << big;
    auto t0 = std::chrono::steady_clock::now();
    auto out =
        Exec::Run(Context::Background(),
                  Exec::Command{.argv = {"python3", "-c", kSlowReader, std::to_string(api->Port()),
                                         std::string(HTTP_API::kPrefix) + "/backup/20260101-000000",
                                         "JWT=" + token(Time::Now()), dir.Join("slow.zip")},
                                .timeout = 120 * kSecond});
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(out.error) << out.err;
    EXPECT_EQ(TrimSpace(out.out), "HTTP/1.1 200 OK");
    // Guards the test itself: had the transfer finished within the 1 second deadline, the body
    // check below would prove nothing.
    EXPECT_GT(took, std::chrono::milliseconds(1500));
    // EXPECT_TRUE on the comparison prints the received size when it fails, where EXPECT_EQ would
    // print both 24 MiB strings.
    EXPECT_TRUE(ReadFile(dir.Join("slow.zip")) == big) << ReadFile(dir.Join("slow.zip")).size();
    api->Stop();
}

namespace {

// A backup that runs until released, and what its context looked like.
struct SlowBackend : TableBackend {
    // Guards the flags and remaining below, which the server's task and the test thread share; cv
    // signals changes to them.
    std::mutex m;
    std::condition_variable cv;
    bool started = false, release = false, done = false, cutShort = false;
    std::optional<Duration> remaining;

    // A handshake in three steps: it announces its start, blocks until the test sets release, then
    // notes whether its context ended in the meantime and announces the end. Blocking on release
    // and not on the context is what lets the test see the operation outlive its request.
    Result<BackupResult> BackupPoSData(const Context& ctx) override {
        std::unique_lock l(m);
        remaining = ctx.Remaining();
        started = true;
        cv.notify_all();
        // Waiting gives up the mutex, so the test can read the flags and set release. The
        // predicate covers spurious wake-ups and a release that was set before the wait began.
        cv.wait(l, [&] { return release; });
        cutShort = ctx.Done();
        done = true;
        cv.notify_all();
        return BackupResult{.Id = "late"};
    }
};

}  // namespace

// The request gives up after 300 ms with 504 while the backup goes on in the background. The test
// then inspects the backup's context, lets it finish and checks that the end of the request did
// not cancel it.
TEST(RouteTable, LongOperationsOutliveTheRequestDeadline) {
    SlowBackend slow;
    TestSupport::TempDir dir;
    auto api = HTTP_API::New(TestSupport::WithSecret(slow, kSessionSecret), "127.0.0.1:0",
                             dir.Join("run/events.sock"), dir.Join("run/public.sock"));
    api->requestTimeout = 300 * kMillisecond;
    ASSERT_FALSE(api->Start());
    std::string base = "http://127.0.0.1:" + std::to_string(api->Port()) + HTTP_API::kPrefix;
    Reply r = curl(
        dir, {"-X", "POST", "-H", "Authorization: Bearer " + token(Time::Now()), base + "/backup"});
    // The reply is bounded by the request deadline ...
    EXPECT_EQ(r.status, 504);
    std::unique_lock l(slow.m);
    // Waits for the start before reading remaining, which is set together with started under the
    // same mutex.
    slow.cv.wait(l, [&] { return slow.started; });
    ASSERT_TRUE(slow.remaining);
    // ... the backup by its own limit, and it is not cut short.
    EXPECT_GT(*slow.remaining, 4 * kMinute);
    EXPECT_LE(*slow.remaining, 5 * kMinute);
    // Has to come before Stop(): this backend does not react to its context, so nothing else would
    // end the operation.
    slow.release = true;
    slow.cv.notify_all();
    slow.cv.wait(l, [&] { return slow.done; });
    EXPECT_FALSE(slow.cutShort);
    // Given up before Stop(), so the shutdown does not run while the test holds a mutex that the
    // backend's operation uses.
    l.unlock();
    api->Stop();
}

namespace {

// Long operations that run until their context ends, counted.
struct HeldBackend : TableBackend {
    // Guards both maps, which several operations change at the same time.
    std::mutex m;
    std::condition_variable cv;
    // Keyed by the name passed to hold(), such as "backup" or "send 20260101-000000". A finished
    // operation keeps its key in running with the value 0, so the map's size counts the kinds seen
    // and not those still at work.
    std::map<std::string, int> running, ended;

    // Counts the operation in, waits for its context to end, then counts it out. The mutex is held
    // for the two counting steps but not during the wait; holding it there would block the other
    // operations and BundleInProgress() until the first one ended.
    template <class T>
    Result<T> hold(const std::string& name, const Context& ctx, T value) {
        {
            std::lock_guard l(m);
            running[name]++;
        }
        cv.notify_all();
        ctx.Wait();
        std::lock_guard l(m);
        running[name]--;
        ended[name]++;
        cv.notify_all();
        return value;
    }
    Result<BackupResult> BackupPoSData(const Context& ctx) override {
        return hold("backup", ctx, BackupResult{.Id = "late"});
    }
    Result<BackupSendResult> SendBackupToServer(const Context& ctx,
                                                const std::string& id) override {
        // The archive's id is part of the name, so sends of two archives are counted apart, just
        // as the server treats them as separate tasks.
        return hold("send " + id, ctx, BackupSendResult{.Id = id});
    }
    Result<DiagnosticsBundle> CollectDiagnosticsBundle(const Context& ctx, int64_t,
                                                       const std::string&) override {
        return hold("bundle", ctx, DiagnosticsBundle{.Id = "00ff"});
    }
    // Supplies the details for the refusal of a second bundle: the id and the start time,
    // 1765000000, appear in the expected message as "bundle 00ff since 2025-12-06T05:46:40Z".
    std::optional<Logic::BundleUnderWay> BundleInProgress() override {
        std::lock_guard l(m);
        if (running["bundle"] == 0) return std::nullopt;
        return Logic::BundleUnderWay{"00ff", Time::FromUnix(1765000000)};
    }
};

}  // namespace

// One task per kind at a time: a second request while one runs is refused at
// once; the orderly stop cancels what runs and waits for its end.
TEST(RouteTable, LongOperationsOnePerKindAndStoppedInOrder) {
    // Declared before the server, and with it alive until after Stop(), because the held
    // operations still use its mutex and maps while they wind down.
    HeldBackend held;
    TestSupport::TempDir dir;
    auto api = HTTP_API::New(TestSupport::WithSecret(held, kSessionSecret), "127.0.0.1:0",
                             dir.Join("run/events.sock"), dir.Join("run/public.sock"));
    api->requestTimeout = 300 * kMillisecond;
    ASSERT_FALSE(api->Start());
    std::string base = "http://127.0.0.1:" + std::to_string(api->Port()) + HTTP_API::kPrefix;
    // Signs a new token for every request, so the length of the test cannot make a session run
    // out.
    auto post = [&](const std::string& path) {
        return curl(
            dir, {"-X", "POST", "-H", "Authorization: Bearer " + token(Time::Now()), base + path});
    };
    struct Case {
        std::string path, kind, busy;
    } cases[] = {
        {"/backup", "backup", "incorrect status: a backup is already running"},
        {"/backup/20260101-000000/send", "send 20260101-000000",
         "incorrect status: this backup is already being sent"},
        {"/diagnostics/bundle", "bundle",
         "incorrect status: a diagnostics bundle is already being made (bundle 00ff since "
         "2025-12-06T05:46:40Z)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The first request starts the task and gets 504 after 300 ms, since hold() does not
        // return that soon. The task is still running when the loop below asks again.
        EXPECT_EQ(post(c.path).status, 504);
        for (int i = 0; i < 3; i++) {
            // Refused at once: no wait for the running one, no 504.
            Reply again = post(c.path);
            EXPECT_EQ(again.status, 409);
            // Code 13 is the incorrect-status error; the message is what tells the caller which
            // kind of task is in the way.
            EXPECT_EQ(again.JSON()["error"]["code"], 13);
            EXPECT_EQ(again.JSON()["error"]["message"], c.busy);
        }
    }
    // Another archive's send is another task.
    EXPECT_EQ(post("/backup/20260101-000001/send").status, 504);
    {
        std::unique_lock l(held.m);
        // Four kinds are expected: the backup, the bundle and two sends. The wait is bounded, so a
        // task that does not start makes the test fail below instead of hanging.
        held.cv.wait_for(l, std::chrono::seconds(60), [&] { return held.running.size() == 4; });
        // A count of 1 also shows that the nine refused requests did not reach the backend.
        for (const auto& [kind, n] : held.running) EXPECT_EQ(n, 1) << kind;
    }
    auto t0 = std::chrono::steady_clock::now();
    // The held operations end only when their contexts do, so this call returns in time only if it
    // cancels them.
    api->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    std::lock_guard l(held.m);
    // Read straight after Stop() without another wait: the counts must already be 0, because the
    // stop waits for the tasks and does not merely cancel them.
    for (const auto& [kind, n] : held.running) EXPECT_EQ(n, 0) << kind;
    for (const auto& [kind, n] : held.ended) EXPECT_EQ(n, 1) << kind;
    // Four endings for four starts, so none of the tasks was dropped without finishing.
    EXPECT_EQ(held.ended.size(), 4u);
}

// The network test, interface and journal routes over the real areas, with
// fake tools: what a peer sends that the areas refuse answers 400 and runs
// nothing; a journal alias reaches journalctl as its unit with the limits.
TEST(RouteTable, NetworkAndJournalRoutesOverTheAreas) {
    TestSupport::FakeBin bin({"nmcli", "journalctl", "ping", "traceroute", "ip"});
    // The empty argument prefix matches whatever arguments journalctl gets, so the check of the
    // real arguments is left to the end of the test.
    bin.OnPrefix("journalctl", {}, {.out = "one\ntwo\n"});
    TestSupport::TempDir state;
    auto store = std::make_shared<StateStore::FileStore>(state.Join("state"));
    ASSERT_FALSE(store->Init(Context::Background()));
    Logic::Runtime runtime(nullptr, nullptr);
    Hardware::Reader::Options ho;
    ho.runner = bin.Runner();
    ho.root = state.Path();
    // What the two areas reach of the others: no server, no panel.
    TestSupport::StubAreas others;
    Logic::Network network(runtime, {.link = others},
                           {.stateStore = store,
                            .networkManager = std::make_shared<NetworkManager::Client>(
                                NetworkManager::Client::Options{.runner = bin.Runner()}),
                            .hardware = std::make_shared<Hardware::Reader>(ho)});
    Logic::Diagnostics diagnostics(
        runtime, {.panel = others},
        {.stateStore = store,
         .managementServer = ManagementServer::Client::New("127.0.0.1:1", true),
         .systemd =
             std::make_shared<Systemd::Client>(Systemd::Client::Options{.runner = bin.Runner()}),
         .apt = TestSupport::IdleApt(state.Path()),
         .cups = TestSupport::IdleCUPS(),
         .hardware = TestSupport::IdleHardware(state.Path())});
    struct Areas : TableBackend {
        Logic::Network* network = nullptr;
        Logic::Diagnostics* diagnostics = nullptr;
        Error ConfigureInterface(const Context& ctx, const std::string& dev,
                                 const std::string& method, const std::string& addr,
                                 const std::string& gw,
                                 const std::vector<std::string>& dns) override {
            return network->ConfigureInterface(ctx, dev, method, addr, gw, dns);
        }
        Result<std::vector<std::string>> RunNetworkTest(
            const Context& ctx, const std::vector<std::string>& t) override {
            return network->RunNetworkTest(ctx, t);
        }
        Result<std::vector<std::string>> GetJournal(const Context& ctx, const std::string& unit,
                                                    int64_t since, int64_t lines) override {
            return diagnostics->GetJournal(ctx, unit, since, lines);
        }
    } areas;
    // Both areas are declared before the fixture below and so outlive its server, which may call
    // them until it has stopped.
    areas.network = &network;
    areas.diagnostics = &diagnostics;
    Fixture f(&areas);

    // Builds "h0" to "h16" as quoted names separated by commas, 17 in all. The names are harmless
    // on their own, so it is the length of the list that the request is meant to be refused for.
    std::string seventeen;
    for (int i = 0; i < 17; i++)
        seventeen += std::string(i ? "," : "") + "\"h" + std::to_string(i) + "\"";
    for (auto [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"POST", "/network/test", "{\"targets\":[\"-f\"]}"},
             {"POST", "/network/test", "{\"targets\":[" + seventeen + "]}"},
             {"POST", "/network/interfaces/eth0",
              "{\"method\":\"static\",\"address\":\"10.0.0.5\"}"},
             {"POST", "/network/interfaces/eth0",
              "{\"method\":\"static\",\"address\":\"10.0.0.5/24\",\"gateway\":\"--help\"}"},
             {"GET", "/diagnostics/journal?unit=nginx", ""},
             {"GET", "/diagnostics/journal?max_lines=10001", ""},
         }) {
        Reply r = f.Call(method, path, body, true);
        EXPECT_EQ(r.status, 400) << path << " " << body << " -> " << r.body;
    }
    // Checked once after the loop: a 400 alone would not show that the refusal came before a tool
    // was started.
    EXPECT_TRUE(bin.Calls().empty());

    // The alias "pos" has to reach journalctl as kestova-pos.service, since_s=60 as "-60s",
    // meaning 60 seconds back from now, and max_lines=20 as "-n 20".
    Reply r = f.Call("GET", "/diagnostics/journal?unit=pos&max_lines=20&since_s=60", "", true);
    EXPECT_EQ(r.status, 200) << r.body;
    // The fake prints "one\ntwo\n"; the closing newline must not add an empty third line.
    EXPECT_EQ(r.JSON()["lines"], Json::Parse("[\"one\",\"two\"]").value());
    ASSERT_EQ(bin.Calls("journalctl").size(), 1u);
    EXPECT_EQ(bin.Calls("journalctl")[0].args,
              (std::vector<std::string>{"--no-pager", "--output=short-iso", "-u",
                                        "kestova-pos.service", "--since", "-60s", "-n", "20"}));
}
