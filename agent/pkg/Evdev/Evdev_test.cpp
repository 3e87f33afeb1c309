/*
 * Exercises touch device discovery, the tap detector and the reader without input hardware.
 * Discovery tests write small text descriptions into a temporary directory; FakeSystem parses each
 * one when it is opened and answers ioctls from it, keyed by descriptor. Detector tests feed
 * hand-built events straight in and compare the averaged, normalised position. Reader tests push
 * packed binary records through a non-blocking pipe, so deadlines, draining and cancellation run
 * over real descriptors. The reader closes the descriptor it is given, so the pipe helper closes
 * just its write end.
 */
#include "agent/pkg/Evdev/Evdev.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/support/Testing.h"

namespace fs = std::filesystem;
using namespace Evdev;

namespace {

// A device described in the manner of an evemu recording:
//   N: <name>    I: <bus> <vendor> <product> (hex)    P: <prop bytes>
//   B: <type> <bitmap bytes...> (hex)    A: <code> <min> <max> <res> <value>
struct FakeNode {
    std::string name;
    bool hasId = false;
    input_id id{};
    std::map<int, std::vector<unsigned char>> bits;  // -1 = properties
    std::map<int, input_absinfo> abs;
};

// Each line is a letter, a colon, a space and a payload from offset 3. Unknown letters and lines
// under three characters are skipped, so a fixture may leave lines out and keep the defaults.
FakeNode parseFixture(const std::string& text) {
    FakeNode n;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 3) continue;
        std::istringstream ls(line.substr(3));
        switch (line[0]) {
            case 'N':
                n.name = line.substr(3);
                break;
            case 'I': {
                unsigned bus, v, p;
                ls >> std::hex >> bus >> v >> p;
                n.hasId = true;
                n.id.bustype = uint16_t(bus), n.id.vendor = uint16_t(v), n.id.product = uint16_t(p);
                break;
            }
            case 'P':
            case 'B': {
                int type = -1;
                unsigned b;
                // A B line spends its first number on the event type; a P line has none and keeps
                // -1. The rest are bitmap bytes, lowest first: "B: 00 0b" stores 0x0b under type
                // 0, which sets bits 0, 1 and 3.
                if (line[0] == 'B') ls >> std::hex >> b, type = int(b);
                while (ls >> std::hex >> b) n.bits[type].push_back((unsigned char)b);
                break;
            }
            case 'A': {
                int code;
                input_absinfo a{};
                // Numbers here are decimal, unlike the I, P and B lines: "A: 53 0 4095 0 100"
                // gives axis 53 the range 0 to 4095 and the current value 100.
                ls >> code >> a.minimum >> a.maximum >> a.resolution >> a.value;
                n.abs[code] = a;
                break;
            }
        }
    }
    return n;
}

// Answers the evdev requests of each fixture file opened through it.
struct FakeSystem {
    std::map<int, FakeNode> open;
    bool failAbs = false;
    // The returned callbacks capture this, so the FakeSystem must outlive the System and its
    // copies. It also means that failAbs takes effect on a System made earlier.
    System sys() {
        System s;
        s.open = [this](const std::string& path, int flags) {
            int fd = ::open(path.c_str(), flags);
            if (fd >= 0) open[fd] = parseFixture(TestSupport::ReadFile(path));
            return fd;
        };
        s.isCharDevice = [](int) { return true; };
        s.ioctl = [this](int fd, unsigned long req, void* arg) -> int {
            auto it = open.find(fd);
            if (it == open.end()) return -1;
            FakeNode& n = it->second;
            // The request word carries its own number and the caller's buffer size; that size
            // limits the bitmap and name copies below.
            unsigned nr = _IOC_NR(req), size = _IOC_SIZE(req);
            auto copyBits = [&](int type) {
                // Clearing the whole buffer first makes bits beyond a short fixture read as zero,
                // so a B line can stop at its last set byte. A type without a B line yields zeros,
                // not an error.
                std::memset(arg, 0, size);
                auto& b = n.bits[type];
                if (!b.empty()) std::memcpy(arg, b.data(), std::min<size_t>(b.size(), size));
                return int(size);
            };
            // Axis requests are numbered 0x40 plus the axis code, so axis 53 arrives as 0x75.
            // Bitmap requests, handled next, use 0x20 plus the event type.
            if (nr >= 0x40 && nr < 0x40 + ABS_CNT) {
                auto a = n.abs.find(int(nr - 0x40));
                if (failAbs || a == n.abs.end()) return -1;
                std::memcpy(arg, &a->second, sizeof(input_absinfo));
                return 0;
            }
            if (nr >= 0x20 && nr < 0x20 + EV_CNT) return copyBits(int(nr - 0x20));
            if (nr == 0x09) return copyBits(-1);
            if (nr == 0x06) {
                std::memset(arg, 0, size);
                // Copying at most size - 1 bytes leaves a zero from the memset as terminator. The
                // return value is the full name length even when the copy was cut.
                std::memcpy(arg, n.name.data(), std::min<size_t>(n.name.size(), size - 1));
                return int(n.name.size());
            }
            if (nr == 0x02) {
                if (!n.hasId) return -1;
                std::memcpy(arg, &n.id, sizeof n.id);
                return 0;
            }
            return -1;
        };
        return s;
    }
};

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/evdev-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(path / name) << text;
    }
};

// EV_SYN, EV_KEY, EV_ABS in the type bitmap; ABS_MT_POSITION_X/Y (53, 54)
// are bits 5 and 6 of byte 6; ABS_X, ABS_Y bits 0 and 1 of byte 0;
// BTN_TOUCH (330) bit 2 of byte 41.
const std::string kTouchScreen =
    "N: ILITEK Multi-Touch Screen\nI: 0003 222a 0001\nP: 02\nB: 00 0b\n"
    "B: 03 03 00 00 00 00 00 60 02\n"
    "B: 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 04\n"
    "A: 53 0 4095 0 100\nA: 54 0 4095 0 200\nA: 0 0 4095 0 0\nA: 1 0 4095 0 0\n";
// Same bitmaps as the touch screen, but the property byte 01 sets bit 0 where the screen's 02 sets
// bit 1. Discovery still lists such a device, scored -175 against the screen's 185.
const std::string kTouchpad =
    "N: SynPS/2 Synaptics TouchPad\nI: 0003 0002 0007\nP: 01\nB: 00 0b\n"
    "B: 03 03 00 00 00 00 00 60 02\n"
    "B: 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 04\n"
    "A: 53 0 1000 0 0\nA: 54 0 1000 0 0\n";
const std::string kSingleTouch =
    "N: Plain Panel\nI: 0019 0001 0002\nP: 00\nB: 00 0b\nB: 03 03\n"
    "A: 0 100 900 0 0\nA: 1 100 900 0 0\n";

}  // namespace

TEST(EvdevDiscovery, ScoresAndOrdersCandidates) {
    TempDir dir;
    FakeSystem fake;
    dir.write("event2", kTouchScreen);
    dir.write("event10", kTouchScreen);
    dir.write("event3", kTouchpad);
    dir.write("event4", "N: Keyboard\nB: 00 03\n");  // no EV_ABS
    dir.write("mouse0", kTouchScreen);               // not an event node
    auto list = List(dir.path, fake.sys());
    ASSERT_TRUE(list.has_value());
    // event2, event10 and event3 remain: the keyboard's type bitmap 03 lacks bit 3, and mouse0
    // fails on its name despite valid contents.
    ASSERT_EQ(list->size(), 3u);
    // Equal scores keep the text order of the names: event10 before event2.
    EXPECT_EQ(fs::path((*list)[0].Path).filename(), "event10");
    EXPECT_EQ(fs::path((*list)[1].Path).filename(), "event2");
    EXPECT_EQ((*list)[0].score, 185);
    EXPECT_EQ((*list)[2].score, -175);
    const Device& d = (*list)[0];
    EXPECT_TRUE(d.Direct);
    EXPECT_TRUE(d.Multitouch);
    EXPECT_EQ(d.VIDPID(), "222a:0001");
    EXPECT_EQ(d.Name, "ILITEK Multi-Touch Screen");
    EXPECT_EQ(d.X.Maximum, 4095);
}

TEST(EvdevDiscovery, SingleTouchAxesAndFindRules) {
    TempDir dir;
    FakeSystem fake;
    // Only ABS_MT_POSITION_X: not multitouch, probed on ABS_X / ABS_Y.
    dir.write("event0",
              "N: Half MT\nB: 00 0b\nB: 03 03 00 00 00 00 00 20\nA: 0 0 10 0 0\n"
              "A: 1 0 20 0 0\nA: 53 0 99 0 0\n");
    dir.write("event1", kSingleTouch);
    auto d = Find(dir.path, (dir.path / "event0").string(), fake.sys());
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(d->Multitouch);
    // 20 is the maximum of axis 1, which shows that the single-touch pair was read; the fixture
    // has no range for axis 54 at all.
    EXPECT_EQ(d->Y.Maximum, 20);

    auto best = Find(dir.path, "", fake.sys());
    ASSERT_TRUE(best.has_value());

    TempDir empty;
    auto none = Find(empty.path, "", fake.sys());
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().Text(), "no touch device found");

    struct Case {
        std::string path;
    } refused[] = {
        {(dir.path / "missing").string()},
        {(dir.path / "event9").string()},         // absent
        {"/tmp/event1"},                          // outside the input directory
        {(dir.path / ".." / "event1").string()},  // climbing out
        {(dir.path / "event1x").string()},
    };
    // Every refusal gives the same kind of error and quotes the requested path unchanged, even the
    // one containing "..".
    for (const auto& c : refused) {
        auto r = Find(dir.path, c.path, fake.sys());
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_TRUE(Is(r.error(), kNoTouchDevice));
        EXPECT_EQ(r.error().Text(),
                  "no touch device found: " + c.path + " is not an absolute-axis input device");
    }

    // event1 is otherwise acceptable in form, so this covers a node whose bitmaps can be read but
    // whose axis ranges cannot.
    fake.failAbs = true;
    EXPECT_FALSE(Find(dir.path, (dir.path / "event1").string(), fake.sys()).has_value());
}

TEST(EvdevDiscovery, RealSystemRefusesNodesThatAreNotCharacterDevices) {
    TempDir dir;
    // A FIFO named like an event node must neither hang nor be probed.
    ASSERT_EQ(::mkfifo((dir.path / "event0").c_str(), 0600), 0);
    dir.write("event1", kTouchScreen);
    // No System is passed, so the default one judges the node type. Opening a FIFO for reading
    // blocks until a writer appears unless the open is non-blocking.
    auto r = Find(dir.path, (dir.path / "event0").string());
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(Find(dir.path, (dir.path / "event1").string()).has_value());
    auto list = List(dir.path);
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->empty());
}

namespace {
// The spans differ so that swapped axes show up: a raw 500 is 0.5 on X but 0.25 on Y.
Device screen(bool multitouch = true) {
    Device d;
    d.Multitouch = multitouch;
    d.X = {0, 1000, 0, 0};
    d.Y = {0, 2000, 0, 0};
    return d;
}
Event E(uint16_t t, uint16_t c, int32_t v) { return Event{t, c, v}; }
const Event kSyn = E(kEvSyn, kSynReport, 0);

std::vector<Tap> feedAll(Detector& det, const std::vector<Event>& evs) {
    std::vector<Tap> taps;
    for (const auto& e : evs) {
        Tap t;
        if (det.Feed(e, t)) taps.push_back(t);
    }
    return taps;
}
}  // namespace

TEST(EvdevDetector, TapSequences) {
    // Events read as type, code, value: type 3 carries axes, type 1 keys, and code 57 with value
    // -1 lifts the finger. In the first case the two reports sample X at 500 and 502; their mean,
    // 501 over a span of 1000, gives 0.501.
    struct Case {
        const char* name;
        bool multitouch;
        bool seed;
        std::vector<Event> events;
        int taps;
        // Fractions of each axis span. In the four-sample case X is 0 three times and 1000 once,
        // so the mean is 250 and the result 0.25.
        double x, y;
        // samples counts the ones kept. The six-sample case expects 5 and 1, and its mean ignores
        // the far point: 500 of 1000 is 0.5.
        int samples, dropped;
    } cases[] = {
        {"multitouch tap",
         true,
         false,
         {E(3, 57, 1), E(3, 53, 500), E(3, 54, 1000), kSyn, E(3, 53, 502), kSyn, E(3, 57, -1),
          kSyn},
         1,
         0.501,
         0.5,
         2,
         0},
        {"tracking id before positions takes first sample at report",
         true,
         false,
         {E(3, 57, 3), E(3, 53, 100), E(3, 54, 200), kSyn, E(3, 57, -1)},
         1,
         0.1,
         0.1,
         1,
         0},
        {"other slots and ABS_X change nothing",
         true,
         false,
         {E(3, 57, 1), E(3, 53, 500), E(3, 54, 1000), kSyn, E(3, 47, 1), E(3, 53, 900),
          E(3, 57, -1), E(3, 47, 0), E(3, 0, 10), E(3, 1, 10), kSyn, E(3, 57, -1)},
         1,
         0.5,
         0.5,
         2,
         0},
        {"press and release without positions use the seed",
         true,
         true,
         {E(3, 57, 1), E(3, 57, -1)},
         1,
         0.25,
         0.25,
         1,
         0},
        {"no known position: no tap",
         true,
         false,
         {E(3, 57, 1), kSyn, E(3, 57, -1)},
         0,
         0,
         0,
         0,
         0},
        {"single-touch keys",
         false,
         false,
         {E(3, 0, 1000), E(3, 1, 0), E(1, 330, 1), kSyn, E(1, 330, 0)},
         1,
         1,
         0,
         2,
         0},
        {"release without press",
         false,
         false,
         {E(3, 0, 5), E(3, 1, 5), E(1, 330, 0)},
         0,
         0,
         0,
         0,
         0},
        {"out-of-range values clamp",
         false,
         false,
         {E(3, 0, -50), E(3, 1, 5000), E(1, 272, 1), kSyn, E(1, 272, 0)},
         1,
         0,
         1,
         2,
         0},
        // The press takes the fresh position as its first sample, each report one more.
        {"six samples, one far away is dropped",
         false,
         false,
         {E(3, 0, 500), E(3, 1, 1000), E(1, 330, 1), kSyn, kSyn, kSyn, kSyn, E(3, 0, 1000),
          E(3, 1, 2000), kSyn, E(1, 330, 0)},
         1,
         0.5,
         0.5,
         5,
         1},
        {"five identical samples drop nothing",
         false,
         false,
         {E(3, 0, 500), E(3, 1, 1000), E(1, 330, 1), kSyn, kSyn, kSyn, kSyn, E(1, 330, 0)},
         1,
         0.5,
         0.5,
         5,
         0},
        {"four samples are never filtered",
         false,
         false,
         {E(3, 0, 0), E(3, 1, 0), E(1, 330, 1), kSyn, kSyn, E(3, 0, 1000), E(3, 1, 2000), kSyn,
          E(1, 330, 0)},
         1,
         0.25,
         0.25,
         4,
         0},
    };
    for (const auto& c : cases) {
        Detector det(screen(c.multitouch));
        if (c.seed) det.Seed(250, 500);
        auto taps = feedAll(det, c.events);
        ASSERT_EQ(int(taps.size()), c.taps) << c.name;
        if (!c.taps) continue;
        EXPECT_NEAR(taps[0].X, c.x, 1e-9) << c.name;
        EXPECT_NEAR(taps[0].Y, c.y, 1e-9) << c.name;
        EXPECT_EQ(taps[0].Samples, c.samples) << c.name;
        EXPECT_EQ(taps[0].Dropped, c.dropped) << c.name;
    }
}

TEST(EvdevDetector, FortySamplesAtMostAndFingerDownAtReset) {
    Detector det(screen(false));
    std::vector<Event> evs = {E(3, 0, 100), E(3, 1, 100), E(1, 330, 1)};
    // The press takes one sample and each report offers another, 61 in all, so a count of 40 can
    // come only from the cap.
    for (int i = 0; i < 60; i++) evs.push_back(kSyn);
    evs.push_back(E(1, 330, 0));
    auto taps = feedAll(det, evs);
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0].Samples, 40);

    // A finger already down when a target begins makes no tap when lifted;
    // its movement after the reset is the next press's first sample.
    Detector d2(screen(false));
    feedAll(d2, {E(3, 0, 100), E(3, 1, 100), E(1, 330, 1), kSyn});
    d2.Reset();
    EXPECT_TRUE(feedAll(d2, {E(3, 0, 300), E(3, 1, 600), kSyn, E(1, 330, 0)}).empty());
    auto next = feedAll(d2, {E(1, 330, 1), E(1, 330, 0)});
    ASSERT_EQ(next.size(), 1u);
    EXPECT_NEAR(next[0].X, 0.3, 1e-9);
    EXPECT_EQ(next[0].Samples, 1);
}

TEST(EvdevDetector, SpanZeroNormalisesToHalf) {
    // X has 5 as both minimum and maximum, so there is no span to divide by and the result is the
    // middle. Y takes the usual path, 7 of 10.
    Tap t = Average({{7, 7}}, AxisRange{5, 5, 0, 0}, AxisRange{0, 10, 0, 0});
    EXPECT_EQ(t.X, 0.5);
    EXPECT_NEAR(t.Y, 0.7, 1e-9);
}

namespace {
// Packs one event in the layout the reader decodes: type at offset 16, code at 18, value at 20, in
// host byte order. The bytes before them stay zero.
std::string record(uint16_t type, uint16_t code, int32_t value) {
    std::string r(kRecordSize, '\0');
    std::memcpy(&r[16], &type, 2);
    std::memcpy(&r[18], &code, 2);
    std::memcpy(&r[20], &value, 4);
    return r;
}
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int p[2];
        ::pipe2(p, O_CLOEXEC | O_NONBLOCK);
        r = p[0];
        w = p[1];
    }
    ~Pipe() {
        // The read end is left alone because each test hands it to a Reader, whose destructor
        // closes it. A second close could hit a descriptor number already reused elsewhere.
        if (w >= 0) ::close(w);
    }
    void put(const std::string& s) { ASSERT_EQ(::write(w, s.data(), s.size()), ssize_t(s.size())); }
};
}  // namespace

TEST(EvdevReader, TapsFromAStreamWithDeadlinesAndDrain) {
    Pipe p;
    Reader reader(screen(false), p.r);
    // Queued before the drain: discarded.
    p.put(record(3, 0, 900) + record(3, 1, 900) + record(1, 330, 1) + record(0, 0, 0));
    reader.Drain(Context::Background());

    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A tap, then the start of another in the same read: the rest is dropped.
        std::string s = record(3, 0, 100) + record(3, 1, 200) + record(1, 330, 1) +
                        record(0, 0, 0) + record(1, 330, 0) + record(1, 330, 1);
        p.put(s);
    });
    // NextTap returns at the first completed tap, so the second press in the same batch never
    // reaches the detector.
    auto tap = reader.NextTap(Context::Background(), Time::Now().Add(kMinute));
    writer.join();
    ASSERT_TRUE(tap.has_value()) << tap.error().Text();
    EXPECT_NEAR(tap->X, 0.1, 1e-9);
    EXPECT_NEAR(tap->Y, 0.1, 1e-9);

    // A partial record at the end of a read is ignored.
    p.put(record(1, 330, 1) + record(1, 330, 0).substr(0, 10));
    // The cut record holds the release, so the press never completes. NextTap waits in polls of up
    // to 200 ms and checks the deadline between them, so it can return somewhat after the 300 ms.
    auto timedOut = reader.NextTap(Context::Background(), Time::Now().Add(300 * kMillisecond));
    ASSERT_FALSE(timedOut.has_value());
    EXPECT_TRUE(Is(timedOut.error(), kTapTimeout));

    // Deadline already passed, or the context already ended: no read.
    EXPECT_TRUE(Is(reader.NextTap(Context::Background(), Time::Now()).error(), kTapTimeout));
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    EXPECT_TRUE(Is(reader.NextTap(ctx, Time::Now().Add(kSecond)).error(), kCanceled));
}

// A panel that streams without a pause: the drain ends at its bound, and an
// ended context ends it at once.
TEST(EvdevReader, DrainIsBounded) {
    {  // Always readable.
        int fd = ::open("/dev/zero", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Reader reader(screen(false), fd);
        std::atomic<bool> drained{false};
        std::thread t([&] {
            reader.Drain(Context::Background());
            drained = true;
        });
        for (int i = 0; i < 3000 && !drained; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(drained) << "the drain of an always-readable node did not end within 30 s";
        if (!drained) {  // lets the thread end: /dev/null reads as the end of the file
            int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ::dup2(nul, fd);
            ::close(nul);
        }
        // The thread uses reader and drained by reference, so it must finish before either goes
        // out of scope.
        t.join();
    }
    {  // What lies beyond the bound stays for the next tap; an ended context reads nothing.
        Pipe p;
        // The filler and the tap must fit in one non-blocking write while nobody reads. The call
        // returns the capacity granted, hence the comparison.
        ASSERT_GE(::fcntl(p.w, F_SETPIPE_SZ, 1 << 20), 200000);
        std::string filler;
        // Drain reads up to 64 records at a time and counts after each read, so stopping exactly
        // at the bound needs kDrainRecords to be a multiple of 64. With a bound of 100, the second
        // read would take 28 records too many and swallow the tap's five.
        for (size_t i = 0; i < kDrainRecords; ++i) filler += record(0, 0, 0);
        const std::string tapRecords = record(3, 0, 100) + record(3, 1, 200) + record(1, 330, 1) +
                                       record(0, 0, 0) + record(1, 330, 0);
        p.put(filler + tapRecords);
        auto queued = [&] {
            int n = -1;
            ::ioctl(p.r, FIONREAD, &n);
            return n;
        };
        Reader reader(screen(false), p.r);
        auto [ended, cancel] = WithCancel(Context::Background());
        cancel();
        reader.Drain(ended);
        EXPECT_EQ(queued(), int(filler.size() + tapRecords.size()));
        reader.Drain(Context::Background());
        // Exactly the bound when it is the count that ends it, more on a machine
        // so slow that the time does.
        EXPECT_GE(queued(), int(tapRecords.size()));
        auto tap = reader.NextTap(Context::Background(), Time::Now().Add(kMinute));
        ASSERT_TRUE(tap.has_value()) << tap.error().Text();
        EXPECT_NEAR(tap->X, 0.1, 1e-9);
    }
}

TEST(EvdevReader, CancellationEndsTheWait) {
    Pipe p;
    Reader reader(screen(false), p.r);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel();
    });
    auto start = std::chrono::steady_clock::now();
    // The wait is cut into polls of at most 200 ms with a context check between them, so a cancel
    // after 50 ms ends an hour-long wait soon. The 60 s limit merely leaves room for a slow
    // machine.
    auto r = reader.NextTap(ctx, Time::Now().Add(kHour));
    t.join();
    EXPECT_TRUE(Is(r.error(), kCanceled));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(EvdevReader, OpenSeedsTheCurrentPosition) {
    TempDir dir;
    FakeSystem fake;
    dir.write("event0", kTouchScreen);
    auto dev = Find(dir.path, "", fake.sys());
    ASSERT_TRUE(dev.has_value());
    auto r = Open(*dev, fake.sys());
    ASSERT_TRUE(r.has_value());
    // Press and release with no positions: the seeded 100, 200 of 4095.
    Tap t;
    Detector& det = (*r)->detector();
    // No coordinate comes between press and release, so the position can come only from the value
    // fields of the fixture's lines for axes 53 and 54.
    det.Feed(E(3, 57, 1), t);
    ASSERT_TRUE(det.Feed(E(3, 57, -1), t));
    EXPECT_NEAR(t.X, 100.0 / 4095, 1e-9);
    EXPECT_NEAR(t.Y, 200.0 / 4095, 1e-9);
    Device missing;
    missing.Path = (dir.path / "nope").string();
    EXPECT_FALSE(Open(missing, fake.sys()).has_value());
}
