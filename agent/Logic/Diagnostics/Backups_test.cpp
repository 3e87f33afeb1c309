/*
 * Exercises backup creation, listing, upload and the background send through a real Diagnostics
 * object, with real archives on disk and local fakes in place of the management server and the
 * upload storage. The fixture writes a small data directory, owns a clock that the tests move by
 * hand, and can rebuild the object when an option changes. A send runs on another thread, so the
 * tests queue the server's replies first, start the send, then call Join before they look at
 * markers, queued results or list states. Digests and archive integrity are checked with outside
 * tools, so the code under test does not vouch for itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent/DB/StateStore/FileStore.h"
#include "agent/DataStructures/Store.h"
#include "agent/Logic/Diagnostics/Diagnostics.h"
#include "agent/pkg/Backup/Backup.h"
#include "agent/pkg/enums/error.h"
#include "base/Exec.h"
#include "base/Format.h"
#include "base/Fsync.h"
#include "proto/command.pb.h"
#include "proto/device.pb.h"
#include "tests/support/EarlyReplySink.h"
#include "tests/support/FakeHTTPServer.h"
#include "tests/support/FakeManagementServer.h"
#include "tests/support/IdleClients.h"
#include "tests/support/StubAreas.h"
#include "tests/support/Testing.h"

namespace Logic {

// Makes Join public, so a test can wait for background sends without destroying the object.
struct DiagnosticsTestPeer : Diagnostics {
    using Diagnostics::Diagnostics;
    using Diagnostics::Join;
    // Lets a test hold the backup lock as a running backup would. RETURN_CAPABILITY tells the
    // thread safety analysis that the returned reference is that very mutex.
    static Mutex& backupMutex(Diagnostics& d) RETURN_CAPABILITY(d.backupMutex_) {
        return d.backupMutex_;
    }
};

namespace {

const Time kStart = Time::FromUnix(1765000000);

// The stream is a temporary, so the file is flushed and closed by the end of the statement. An
// existing file is replaced.
void put(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// The tool prints 64 hex digits followed by the file name, and only the digits are kept.
std::string sha256sum(const std::string& path) {
    Exec::Output o = Exec::Run(Context::Background(), {.argv = {"sha256sum", path}});
    EXPECT_FALSE(o.error);
    return o.out.substr(0, 64);
}

// The same digest for bytes in memory, passed on standard input, so an upload's body can be
// compared with the file it came from.
std::string sha256Of(const std::string& bytes) {
    Exec::Output o = Exec::Run(Context::Background(), {.argv = {"sha256sum"}, .stdinData = bytes});
    EXPECT_FALSE(o.error);
    return o.out.substr(0, 64);
}

// The area over a real state store, the PoS data in a temporary directory,
// the fake management server and a loopback server for the uploads; the
// clock moves a second per backup.
struct Fixture {
    // Declared first and so destroyed last, after the store and the Diagnostics object that work
    // inside it.
    TestSupport::TempDir tmp;
    std::shared_ptr<StateStore::FileStore> store =
        std::make_shared<StateStore::FileStore>(tmp.Join("state"));
    TestSupport::FakeManagementServer server;
    TestSupport::FakeHTTPServer http;
    std::shared_ptr<ManagementServer::Client> client;
    // Atomic because the send thread reads the clock too, for the marker and for the queued
    // result.
    std::atomic<int64_t> seconds{kStart.Unix()};
    // Time stands still between backups, which lets a test compare SentAt with an exact value.
    Runtime runtime{[this] { return Time::FromUnix(seconds.load()); }, nullptr};
    // Zero leaves the archive's own default limit in place. A new value takes effect at the next
    // build().
    int64_t maxMB = 0;
    // The panel, which the backups never reach.
    TestSupport::StubAreas others;
    // Holds references to runtime and others, so it is declared after them and destroyed before
    // them.
    std::unique_ptr<DiagnosticsTestPeer> diag;

    // The two files written here are what the first test counts: one in a subdirectory and one at
    // the top level, hence two files and the names "orders/" and "till.db".
    Fixture() {
        EXPECT_FALSE(store->Init(Context::Background()));
        client = ManagementServer::Client::New(server.Address(), true);
        EXPECT_FALSE(client->Connect(Context::Background()));
        client->SetDeviceJWT("device-jwt");
        EXPECT_FALSE(File::MkdirAll(tmp.Join("data/orders"), 0700));
        put(tmp.Join("data/orders/1.json"), "{\"order\":1}");
        put(tmp.Join("data/till.db"), std::string(5000, 'x'));
        // Comes last, when the client is connected. noTools is declared further down but is
        // already initialised, since all members are built before the constructor's body runs.
        build();
    }
    // The backups run no tool.
    std::shared_ptr<Systemd::Client> noTools = std::make_shared<Systemd::Client>(
        Systemd::Client::Options{.runner = [](const Context&, const Exec::Command& cmd) {
            return Exec::Output{.error = Error::New("no tool in this test: " + cmd.argv.at(0))};
        }});
    // Replaces the object with one that has the current maxMB. Archives and markers stay on disk,
    // while send states held in memory are lost with the old object.
    void build() {
        diag = std::make_unique<DiagnosticsTestPeer>(
            runtime, DiagnosticsAreas{.panel = others},
            DiagnosticsOptions{.stateStore = store,
                               .managementServer = client,
                               .systemd = noTools,
                               .apt = TestSupport::IdleApt(tmp.Path()),
                               .cups = TestSupport::IdleCUPS(),
                               .hardware = TestSupport::IdleHardware(tmp.Path()),
                               .posDataDir = tmp.Join("data"),
                               .backupDir = tmp.Join("backups"),
                               .backupMaxMB = maxMB,
                               .agentVersion = "1.2.3"});
    }
    // The clock moves first, so no two backups share a time. If the backup fails, the test records
    // it and goes on with an empty result.
    DataStructures::BackupResult backup() {
        seconds += 1;
        auto r = diag->BackupPoSData(Context::Background());
        EXPECT_TRUE(r.has_value()) << r.error().Text();
        return r.value_or(DataStructures::BackupResult{});
    }
    std::string path(const DataStructures::BackupResult& b) {
        return tmp.Join("backups/kestova-pos-backup-" + b.Id + ".zip");
    }
    // Returns a copy because the list ends with the call. A missing id is recorded as a failure
    // and gives an empty record, so the caller's own checks fail too and nothing crashes.
    DataStructures::BackupResult listed(const std::string& id) {
        auto list = diag->ListBackups(Context::Background());
        for (const auto& b : *list)
            if (b.Id == id) return b;
        ADD_FAILURE() << "not listed: " << id;
        return {};
    }
    // Queues one reply for the next RequestBackupUpload. An empty URL makes the case where the
    // server answers without offering one.
    void uploadURL(const std::string& url) {
        device::RequestBackupUploadResponse r;
        r.set_upload_url(url);
        server.requestBackupUpload.Push(r);
    }
};

TEST(BackupSend, UploadsTheArchiveMarksItAndQueuesOneResult) {
    Fixture f;
    auto b = f.backup();
    EXPECT_EQ(b.Files, 2);
    EXPECT_EQ(b.TopLevel, (std::vector<std::string>{"orders/", "till.db"}));
    EXPECT_EQ(b.SHA256, sha256sum(f.path(b)));
    // Reads the archive back with an independent tool; the merged output explains a failure.
    Exec::Output unzip =
        Exec::Run(Context::Background(), {.argv = {"unzip", "-t", f.path(b)}, .mergeOutput = true});
    EXPECT_FALSE(unzip.error) << unzip.out;
    // The query plays the part of a signed URL's secret, and the log check further down looks for
    // exactly this text.
    f.uploadURL(f.http.URL("/backups/put?X-Sig=secret"));
    TestSupport::LogCapture logs;

    auto started = f.diag->SendBackupToServer(Context::Background(), b.Id);
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    EXPECT_EQ(started->State, "sending");
    EXPECT_EQ(started->Id, b.Id);
    // Seven characters of "backup-" plus 32 hex digits from 16 random bytes make 39. The next
    // check starts at position 7 to skip the prefix.
    EXPECT_EQ(started->RequestId.size(), 39u);
    EXPECT_EQ(started->RequestId.find_first_not_of("0123456789abcdef", 7), std::string::npos);
    EXPECT_TRUE(started->RequestId.starts_with("backup-")) << started->RequestId;
    // Everything below depends on the finished send; without the wait the checks would race with
    // the other thread.
    f.diag->Join();

    auto req = f.server.Requests<device::RequestBackupUploadRequest>("RequestBackupUpload");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].schema_version(), device::SCHEMA_VERSION_V1);
    EXPECT_EQ(req[0].request_id(), started->RequestId);
    EXPECT_EQ(req[0].bytes(), b.Bytes);
    EXPECT_EQ(req[0].snapshot_at(), f.listed(b.Id).SnapshotAt.Unix());  // the file's time
    EXPECT_EQ(req[0].files_size(), 0);

    auto uploads = f.http.Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].Header("content-type"), "application/zip");
    EXPECT_EQ(uploads[0].Header("content-length"), std::to_string(b.Bytes));
    // Compares the received body with the file on disk, so a cut or altered upload fails even if
    // the headers are right.
    EXPECT_EQ(sha256Of(uploads[0].body), sha256sum(f.path(b)));

    EXPECT_TRUE(File::Exists(f.path(b) + ".sent"));
    auto listedAfter = f.listed(b.Id);
    EXPECT_TRUE(listedAfter.Uploaded);
    EXPECT_EQ(listedAfter.SendRequestId, started->RequestId);
    // The clock has not moved since the backup, so the marker's time equals the current one.
    EXPECT_EQ(listedAfter.SentAt, Time::FromUnix(f.seconds.load()));
    // Empty because the send entry was erased once the marker was in place.
    EXPECT_EQ(listedAfter.SendState, "");
    EXPECT_EQ(logs.Text().find("X-Sig=secret"), std::string::npos) << logs.Text();

    auto queued = f.store->ListQueuedResults(Context::Background());
    ASSERT_TRUE(queued.has_value());
    ASSERT_EQ(queued->size(), 1u);
    EXPECT_EQ((*queued)[0].RequestId, started->RequestId);
    EXPECT_TRUE((*queued)[0].Success);
    EXPECT_EQ((*queued)[0].Message, "sent from the maintenance UI");
    device::PosBackupResult payload;
    ASSERT_TRUE(
        payload.ParseFromArray((*queued)[0].Payload.data(), int((*queued)[0].Payload.size())));
    EXPECT_EQ(payload.bytes(), b.Bytes);
    EXPECT_EQ(payload.request_id(), started->RequestId);

    // The send entry is gone by now, so this refusal comes from the marker on disk.
    auto again = f.diag->SendBackupToServer(Context::Background(), b.Id);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(Is(again.error(), error::kIncorrectStatus));
    EXPECT_EQ(again.error().Text(), "incorrect status: this backup is already on the server");
    // Shaped like a backup id, but no archive has it.
    EXPECT_TRUE(Is(f.diag->SendBackupToServer(Context::Background(), "19990101-000000").error(),
                   error::kItemNotFound));
    auto summary = f.diag->BackupSummary(Context::Background());
    EXPECT_EQ(summary.LocalCount, 1);
    EXPECT_EQ(summary.SentCount, 1);
}

TEST(BackupSend, FailuresAreListedWithTheirReason) {
    Fixture f;
    auto b = f.backup();
    // The three replies are used up in the order they are queued and must match the order of the
    // reasons in the loop: an RPC error, an empty URL, then a URL whose storage answers 403.
    f.server.requestBackupUpload.Push(
        TestSupport::RPCReply<device::RequestBackupUploadResponse>::Error(
            grpc::StatusCode::PERMISSION_DENIED, "no"));
    f.uploadURL("");
    f.uploadURL(f.http.URL("/refused"));
    f.http.ServeOnce("PUT", "/refused", {.status = 403});
    std::string ids;
    for (std::string reason :
         {"the server would not issue an upload URL", "the server issued no upload URL",
          "the archive could not be uploaded"}) {
        // From the second round on this is also a retry, since the "failed" entry of the round
        // before must not block a new send.
        auto r = f.diag->SendBackupToServer(Context::Background(), b.Id);
        ASSERT_TRUE(r.has_value()) << reason;
        // The ids seen so far are joined in one string. They all have the same length and prefix,
        // so finding one inside it means a repeat.
        EXPECT_EQ(ids.find(r->RequestId), std::string::npos);  // a new id each time
        ids += r->RequestId;
        f.diag->Join();
        auto l = f.listed(b.Id);
        EXPECT_EQ(l.SendState, "failed");
        EXPECT_EQ(l.SendMessage, reason);
        EXPECT_EQ(l.SendRequestId, r->RequestId);
        EXPECT_FALSE(l.Uploaded);
    }
    EXPECT_FALSE(File::Exists(f.path(b) + ".sent"));
    // A failed send must leave nothing that would later be reported as a success.
    EXPECT_TRUE(f.store->ListQueuedResults(Context::Background())->empty());

    // The upload alone: the status line's text, no marker.
    f.http.ServeOnce("PUT", "/direct", {.status = 403});
    Error err = f.diag->UploadBackup(Context::Background(), b.Id, f.http.URL("/direct"));
    EXPECT_EQ(err.Text(), "uploading the backup answered 403 Forbidden");
    // The request count is taken before the call with an empty URL, to prove that its success
    // involved no traffic.
    size_t before = f.http.Requests().size();
    EXPECT_FALSE(f.diag->UploadBackup(Context::Background(), b.Id, ""));
    EXPECT_EQ(f.http.Requests().size(), before);
    EXPECT_TRUE(Is(f.diag->UploadBackup(Context::Background(), "nope", f.http.URL("/x")),
                   error::kItemNotFound));
    // A direct upload that succeeds still leaves the backup unmarked, because the marker belongs
    // to the send.
    ASSERT_FALSE(f.diag->UploadBackup(Context::Background(), b.Id, f.http.URL("/ok")));
    EXPECT_FALSE(f.listed(b.Id).Uploaded);
}

// A storage that answers 200 at once and closes has not taken the archive:
// no "backup uploaded", no marker, the send listed as failed, nothing queued.
TEST(BackupSend, AnEarlyAnswerIsNoUpload) {
    Fixture f;
    // Incompressible, so the archive is far larger than the sockets' buffers.
    std::string random(16000000, '\0');
    ASSERT_TRUE(std::ifstream("/dev/urandom", std::ios::binary).read(random.data(), random.size()));
    put(f.tmp.Join("data/till.db"), random);
    auto b = f.backup();
    // Confirms that compression did not shrink the random data, since the case depends on a body
    // that is still being written when the answer arrives.
    ASSERT_GT(b.Bytes, 16000000);
    TestSupport::EarlyReplySink sink;
    TestSupport::LogCapture logs;

    Error err = f.diag->UploadBackup(Context::Background(), b.Id, sink.URL("/put?X-Sig=secret"));
    ASSERT_TRUE(err);
    // The message has to give the full size and say that the answer came too early, so the reader
    // can tell this from a refusal by status.
    EXPECT_NE(err.Text().find(fmt::format("of {} bytes", b.Bytes)), std::string::npos)
        << err.Text();
    EXPECT_NE(err.Text().find("before it had the whole body"), std::string::npos) << err.Text();

    // Runs the same storage through the whole send, which must treat the early answer as a failed
    // upload.
    f.uploadURL(sink.URL("/put?X-Sig=secret"));
    ASSERT_TRUE(f.diag->SendBackupToServer(Context::Background(), b.Id).has_value());
    f.diag->Join();
    auto l = f.listed(b.Id);
    EXPECT_EQ(l.SendState, "failed");
    EXPECT_EQ(l.SendMessage, "the archive could not be uploaded");
    EXPECT_FALSE(l.Uploaded);
    EXPECT_FALSE(File::Exists(f.path(b) + ".sent"));
    EXPECT_TRUE(f.store->ListQueuedResults(Context::Background())->empty());
    EXPECT_EQ(logs.Count("backup uploaded"), 0) << logs.Text();
    // One request from the direct upload and one from the send: neither was retried.
    EXPECT_EQ(sink.Requests(), 2);
}

TEST(BackupSend, EndsAtTheStopAndNeverRunsAfterIt) {
    Fixture f;
    auto b = f.backup();
    // The server holds its answer; the stop ends the send meanwhile.
    device::RequestBackupUploadResponse r;
    r.set_upload_url(f.http.URL("/put"));
    f.server.requestBackupUpload.Push(TestSupport::RPCReply<device::RequestBackupUploadResponse>{
        grpc::Status::OK, r, kSecond * 600});
    ASSERT_TRUE(f.diag->SendBackupToServer(Context::Background(), b.Id).has_value());
    // Waits until the server has the call, so the stop below interrupts a request under way and
    // not one that has yet to begin.
    ASSERT_TRUE(f.server.WaitForCalls("RequestBackupUpload", 1));
    auto t0 = std::chrono::steady_clock::now();
    f.runtime.Stop();
    f.diag->Join();
    // The held answer would take 600 seconds and the send's own limit is 15 minutes, so ending
    // within 60 shows that the stop did it, with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    EXPECT_TRUE(f.http.Uploads().empty());

    // Started after the stop: nothing is asked of the server.
    f.server.ClearRecords();
    // Accepted because the interrupted send was recorded as failed, not as still sending. The
    // background task then sees the stop and returns before its first request.
    ASSERT_TRUE(f.diag->SendBackupToServer(Context::Background(), b.Id).has_value());
    f.diag->Join();
    EXPECT_TRUE(f.server.Calls("RequestBackupUpload").empty());
}

TEST(BackupCreate, OneAtATimeLimitAndSummary) {
    Fixture f;
    auto ctx = Context::Background();
    auto none = f.diag->BackupSummary(ctx);
    EXPECT_EQ(none.LocalCount, 0);
    EXPECT_EQ(none.SentCount, 0);
    EXPECT_TRUE(none.LatestAt.IsZero());
    EXPECT_EQ(none.LatestBytes, 0);

    // Three backups are as many as are kept, so none is pruned and the count below is 3.
    auto a = f.backup();
    f.backup();
    auto c = f.backup();
    // Writes the marker directly on the oldest archive, which shows that the summary takes its
    // sent count from disk and not from sends in memory.
    ASSERT_FALSE(Backup::MarkSent(ctx, f.path(a), "backup-x", kStart));
    auto s = f.diag->BackupSummary(ctx);
    EXPECT_EQ(s.LocalCount, 3);
    EXPECT_EQ(s.SentCount, 1);
    // The newest by the archive file's time.
    EXPECT_EQ(s.LatestAt, f.listed(c.Id).SnapshotAt);
    EXPECT_EQ(s.LatestBytes, c.Bytes);
    auto file = f.diag->OpenBackup(ctx, c.Id);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(int64_t((*file)->Size()), c.Bytes);
    EXPECT_TRUE(Is(f.diag->OpenBackup(ctx, "nope").error(), error::kItemNotFound));

    // Over the limit: both errors stay testable.
    put(f.tmp.Join("data/big.bin"), std::string(1100000, 'b'));
    // One megabyte is 1048576 bytes, and the new file alone has 1100000.
    f.maxMB = 1;
    // The limit is copied into the options at construction, so the object must be built again.
    f.build();
    f.seconds += 1;
    auto big = f.diag->BackupPoSData(ctx);
    ASSERT_FALSE(big.has_value());
    EXPECT_TRUE(Is(big.error(), error::kIncorrectStatus));
    EXPECT_TRUE(Is(big.error(), Backup::kTooLarge)) << big.error().Text();

    // While one runs, another is refused at once.
    f.maxMB = 0;
    // Back to the default limit, so that the lock is the one reason left for a refusal.
    f.build();
    f.seconds += 1;
    // Holding the lock stands in for a backup under way, with no need to time a real one.
    DiagnosticsTestPeer::backupMutex(*f.diag).Lock();
    auto second = f.diag->BackupPoSData(ctx);
    DiagnosticsTestPeer::backupMutex(*f.diag).Unlock();
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(Is(second.error(), error::kIncorrectStatus));
    EXPECT_EQ(second.error().Text(), "incorrect status: a backup is already running");
    // Works again once the lock is free, so the refused call left nothing locked behind it.
    EXPECT_TRUE(f.diag->BackupPoSData(ctx).has_value());
}

}  // namespace
}  // namespace Logic
