// A command's payload as the server sends it, decoded as the dispatcher
// decodes it and run through the handler table. The operations behind the
// handlers are stand-ins that run nothing: they only check that what the
// handlers let through is what a tool may be given.
//
// Input: one byte that picks the command type, one byte whose lowest bit
// makes every operation fail, then the payload's bytes.
#include <google/protobuf/stubs/logging.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/DataStructures/Backup.h"
#include "agent/DataStructures/Enrollment.h"
#include "agent/Logic/Link/Handlers.h"
#include "agent/pkg/Apt/Apt.h"
#include "agent/pkg/CUPS/Client.h"
#include "agent/pkg/CUPS/Naming.h"
#include "agent/pkg/ContextValue/ContextValue.h"
#include "agent/pkg/UploadURL/UploadURL.h"
#include "base/Format.h"
#include "base/Log.h"
#include "proto/Contract.h"
#include "tests/support/StubAreas.h"

namespace {

using namespace DataStructures;

// Traps in every build, unlike assert, so the fuzzer records the input as a crash.
void require(bool ok) {
    if (!ok) __builtin_trap();
}
// An empty name passes here, as an empty URL does below; anything else must satisfy the same
// validator that the agent's own package offers.
void queueName(const std::string& q) { require(q.empty() || CUPS::ValidQueueName(q)); }
void uploadURL(const std::string& u) { require(u.empty() || UploadURL::Valid(u)); }

const Error kFailed = Error::New("the stand-in was told to fail");

// Each override checks its arguments first and only then looks at fail, so a bad argument traps
// whether or not the operation was told to fail. On success it gives a small filled-in result,
// which leaves the handler something to convert into its reply.
struct NoOperations final : TestSupport::StubAreas {
    bool fail = false;
    // For operations that return only an Error; an empty one means success.
    Error err() const { return fail ? kFailed : Error{}; }

    Result<std::vector<Printer>> ListPrinters(const Context&) override {
        if (fail) return std::unexpected(kFailed);
        return std::vector<Printer>{{.Name = "kestova_receipt", .State = "idle"}};
    }
    Result<PrinterTestPageResult> PrintTestTicket(const Context&, const std::string& q) override {
        queueName(q);
        if (fail) return std::unexpected(kFailed);
        return PrinterTestPageResult{.Printer = q, .Bytes = 1, .StateReasons = {"none"}};
    }
    Error SetDefaultPrinter(const Context&, const std::string& q) override {
        queueName(q);
        return err();
    }
    Error RemovePrinter(const Context&, const std::string& q) override {
        queueName(q);
        return err();
    }
    Error ClearPrinterJobs(const Context&, const std::string& q) override {
        queueName(q);
        return err();
    }
    // The arguments are put back into a request so that its own Valid judges them together.
    Error AddSerialPrinter(const Context&, const std::string& name, const std::string& tty,
                           int64_t baud) override {
        // The display name and the device reach no tool as they stand: the
        // operation makes the queue name and the spooler client checks the
        // device.
        require(SerialPrinterAddRequest{.Name = name, .TTY = tty, .Baud = baud}.Valid());
        return err();
    }
    Result<std::vector<UnknownUSBDevice>> ListUnknownUSBDevices(const Context&) override {
        if (fail) return std::unexpected(kFailed);
        // One interface with one endpoint, so the nested lists are converted too and not just the
        // outer fields.
        UnknownUSBDevice d{.Device = "1-2", .VendorId = "0fe6", .Interface = 1};
        d.Interfaces.push_back({.Number = 1, .Endpoints = {{.Address = "0x01"}}});
        return std::vector{d};
    }
    // The unnamed string takes no part in the check; the other five go back into a request for
    // Valid to judge.
    Error AddOtherPrinter(const Context&, const std::string& device, const std::string& name,
                          const std::string&, const std::string& iface, const std::string& alt,
                          const std::string& ep) override {
        OtherPrinterAddRequest req{.Device = device,
                                   .Name = name,
                                   .InterfaceNumber = iface,
                                   .AlternateSetting = alt,
                                   .OutEndpoint = ep};
        require(req.Valid());
        return err();
    }
    Result<CalibrationRecord> RunCalibration(const Context&, int64_t, const std::string&) override {
        if (fail) return std::unexpected(kFailed);
        // The identity matrix in its six-number form: x = 1x + 0y + 0 and y = 0x + 1y + 0.
        return CalibrationRecord{.Passed = true, .Matrix = {1, 0, 0, 0, 1, 0}};
    }
    Result<Logic::CaptureSummary> CaptureScreen(const Context&, const std::string& url,
                                                int64_t) override {
        uploadURL(url);
        if (fail) return std::unexpected(kFailed);
        return Logic::CaptureSummary{.Bytes = 5, .Width = 4, .Height = 2, .Format = "XR24"};
    }
    Error RestartService(const Context&, const std::string& key) override {
        require(!key.empty());
        return err();
    }
    Error Reboot(const Context&) override { return err(); }
    Error Shutdown(const Context&) override { return err(); }
    Result<DiagnosticsBundle> CollectDiagnosticsBundle(const Context&, int64_t,
                                                       const std::string& url) override {
        uploadURL(url);
        if (fail) return std::unexpected(kFailed);
        return DiagnosticsBundle{.Bytes = 1};
    }
    Result<std::vector<std::string>> RunNetworkTest(const Context&,
                                                    const std::vector<std::string>& t) override {
        // Targets are judged after trimming, and blank ones are skipped. A leading dash would make
        // a command-line tool take the target for an option. Thus " till " passes as "till", while
        // "-c" traps, and "a b" traps on its inner space.
        for (const auto& target : t) {
            std::string trimmed = TrimSpace(target);
            if (trimmed.empty()) continue;
            require(trimmed.front() != '-');
            // The char is unsigned so that bytes from 0x80 up compare as large values and pass; as
            // signed ones they would be negative and trap.
            for (unsigned char c : trimmed) require(c > 0x20 && c != 0x7f);
        }
        if (fail) return std::unexpected(kFailed);
        return std::vector<std::string>{"ping ok"};
    }
    Result<BackupResult> BackupPoSData(const Context&) override {
        if (fail) return std::unexpected(kFailed);
        return BackupResult{.Id = "b1", .Bytes = 1, .TopLevel = {"db"}};
    }
    Error UploadBackup(const Context&, const std::string&, const std::string& url) override {
        uploadURL(url);
        return err();
    }
    // The converted value is dropped; the call is there to show that any configuration a handler
    // lets through can be turned into JSON.
    Result<Logic::ConfigPushOutcome> ApplyConfig(const Context&, const AgentConfig& c) override {
        (void)Json::ToValue(c);
        if (fail) return std::unexpected(kFailed);
        return Logic::ConfigPushOutcome{.applied = true};
    }
    Result<std::vector<std::string>> AppliedSSHKeyFingerprints(const Context&) override {
        if (fail) return std::unexpected(kFailed);
        return std::vector<std::string>{"SHA256:abc"};
    }
    Error DeEnroll(const Context&) override { return err(); }
    Error Decommission(const Context&, const std::string&) override { return err(); }
    // The failure travels inside the result here, not in a Result. Every package must be a valid
    // spec; the other arguments are not looked at.
    Logic::ApplyUpdatesResult ApplyUpdates(const Context&, const std::string&, const std::string&,
                                           bool, const std::vector<std::string>& pkgs,
                                           bool) override {
        for (const auto& p : pkgs) require(Apt::ValidPackageSpec(p));
        if (fail) return {.error = kFailed};
        return {.applied = {"kestova-pos"}};
    }
    Error AcceptMaintenanceTicket(const Context&, const std::string&, Time) override {
        return err();
    }
};

// Built once and shared by all inputs. The order of the members matters: dir is made before the
// store that lives in it, and the store and ops exist before the handler table is built from them.
struct Fixture {
    std::string dir;
    StateStore::FileStore store;
    NoOperations ops;
    Logic::HandlerTable handlers;
    // Pointers into the contract table, which must therefore outlive the fixture. A vector lets
    // one input byte pick an entry by index.
    std::vector<const KestovaPoSProto::CommandContract*> contracts;

    static std::string tempDir() {
        // mkdtemp writes the final name over the X characters in place, so it needs the string's
        // own writable buffer.
        std::string t = (std::filesystem::temp_directory_path() / "kestova-fuzz-XXXXXX").string();
        require(::mkdtemp(t.data()) != nullptr);
        return t;
    }

    Fixture() : dir(tempDir()), store(dir) {
        // An Error is true when something failed, hence the negation. The store is initialised
        // before anything is saved in it.
        require(!store.Init(Context::Background()));
        // Gives the store an enrolled terminal's identity, so a handler that loads one finds it.
        require(!store.Save(Context::Background(), StateStore::records::kIdentity,
                            Identity{.Serial = "S1", .Hostname = "till-01"}));
        handlers = Logic::CommandHandlers(ops.areas, store);
        for (const auto& [type, c] : KestovaPoSProto::CommandContracts()) contracts.push_back(&c);
    }
    ~Fixture() {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace

// libFuzzer calls this once, before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A rejected payload is logged, and so is a string field that is not
    // UTF-8; at the fuzzer's pace that is noise.
    Log::SetSink([](std::string_view) {});
    google::protobuf::SetLogHandler(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Made at the first input and kept, so whatever a handler writes to the store is still there
    // for later inputs.
    static Fixture f;
    if (size < 2) return 0;
    // The remainder keeps any byte in range: with 30 contracts, 200 would pick index 20. The same
    // byte picks the same type as long as the table is unchanged.
    const auto* contract = f.contracts[data[0] % f.contracts.size()];
    // Set anew for each input, so one failure does not carry over: 0x02 lets the operations
    // succeed and 0x03 makes them fail.
    f.ops.fail = data[1] & 1;
    auto payload = contract->NewPayload();
    // Bytes that do not decode as this type are ordinary input, not a finding, and never reach a
    // handler.
    if (!payload->ParseFromArray(data + 2, int(size - 2))) return 0;
    auto handler = f.handlers.find(contract->Type);
    // A command type in the contract table without a handler traps as soon as it is picked.
    require(handler != f.handlers.end());
    Context ctx = WithValue(Context::Background(), ContextValue::RequestIdCtxKey,
                            std::string("fuzz-request"));
    auto [msg, err] = handler->second(ctx, *payload);
    // What comes back is the contract's result, and it goes on the wire.
    if (msg) {
        // Comparing pointers is enough, because generated messages of one type share a single
        // descriptor.
        require(msg->GetDescriptor() == contract->NewResult()->GetDescriptor());
        std::string bytes;
        require(msg->SerializeToString(&bytes));
    } else {
        // A handler that returns no message must say why. When there is a message, the error is
        // not examined.
        require(bool(err));
    }
    return 0;
}
