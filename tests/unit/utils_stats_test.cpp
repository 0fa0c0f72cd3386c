// The statistics file: made, counted into by several processes at once,
// replaced by rename while a reader maps the old one, read back, read
// while it is cut and grown in place, and refused by the reader when it is
// damaged or its process has gone. Runs
// inside the sandbox (it makes files as root).
#include "utils/stats.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nuv_version.h"
#include "tests/support/named_cases.h"
#include "tests/support/stats_cutter.h"
#include "utils/byte_order.h"
#include "utils/proc_stat.h"

namespace
{

// Exercises the statistics file from both sides. stats_open() creates it and points each declared
// counter at its slot, stats_count() adds through that slot, and stats_read() parses the file into
// a StatsFile that stats_live() checks against the running process. Some tests go round the reader
// and look at raw bytes, to pin the layout itself. The counters are globals that each stats_open()
// binds afresh, so a test has to open before it counts. The tests share one directory, and what
// one leaves there the next one finds.
constexpr const char *DIR_PATH = "/tmp/stats";
const std::string PATH = std::string(DIR_PATH) + "/test.stats";

// These outlive a single test. The next stats_open() that declares them moves them to a new file
// whose counts start at 0.
StatsCounter events;
StatsCounter failures;
StatsCounter labelled;

// The order here is the order of the entries in the file, so entries[0] is "events" and entries[2]
// is "sent". The first declaration leaves out kind and label to exercise the defaults; its kind is
// read back as STATS_EVENTS.
std::vector<StatsDecl> three()
{
    return {
        {&events, "events", "things that happened"},
        {&failures, "failures", "things that failed", STATS_FAILURES},
        {&labelled, "sent", "datagrams sent", STATS_EVENTS, "destination", "192.0.2.1"},
    };
}

std::vector<uint8_t> file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string &path, const std::vector<uint8_t> &b)
{
    // Truncating matters for the shortened cases: without it the tail of a longer earlier file
    // would remain and hide the cut.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The names in DIR_PATH.
std::vector<std::string> dir_names()
{
    std::vector<std::string> names;
    DIR *d = opendir(DIR_PATH);
    // If the directory cannot be opened, d is null, the loop ends at once and the list is empty.
    while (dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    }
    if (d)
        closedir(d);
    return names;
}

class StatsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The result is ignored because the directory normally exists already, left by an earlier
        // test.
        mkdir(DIR_PATH, 0755);
        std::string err;
        ASSERT_EQ(stats_open(PATH, "nuvtest", three(), err), 0) << err;
    }
};

TEST_F(StatsTest, DeclaredCountersAreReadBackWithTheirCounts)
{
    // Taken after SetUp() opened the file but before any counting. A stamp can therefore not be
    // earlier than this, while the start time can, which is why its check below allows one second.
    time_t before = time(nullptr);
    stats_count(events);
    stats_count(events, 41);
    stats_count(labelled, 7);
    std::string err;
    StatsFile f;
    ASSERT_EQ(stats_read(PATH, &f, err), 0) << err;
    EXPECT_EQ(f.daemon, "nuvtest");
    EXPECT_EQ(f.version, NUV_VERSION);
    EXPECT_EQ(f.pid, getpid());
    // The pid alone does not identify a process, since the system reuses pids; the start time
    // recorded with it tells two holders of one pid apart.
    EXPECT_EQ(f.start_ticks, stats_process_start(getpid()));
    EXPECT_NE(f.start_ticks, 0u);
    EXPECT_GE(f.started, before - 1);
    ASSERT_EQ(f.entries.size(), 3u);
    const StatsEntry &e = f.entries[0];
    EXPECT_EQ(e.name, "events");
    EXPECT_EQ(e.help, "things that happened");
    EXPECT_EQ(e.kind, STATS_EVENTS);
    EXPECT_EQ(e.value, 42u);
    EXPECT_GE(e.stamp, static_cast<uint64_t>(before));
    EXPECT_EQ(f.entries[1].kind, STATS_FAILURES);
    EXPECT_EQ(f.entries[1].value, 0u);
    EXPECT_EQ(f.entries[1].stamp, 0u) << "never counted, never stamped";
    EXPECT_EQ(f.entries[2].label_key, "destination");
    EXPECT_EQ(f.entries[2].label, "192.0.2.1");
    EXPECT_EQ(f.entries[2].value, 7u);
    std::string why;
    EXPECT_TRUE(stats_live(f, why)) << why;

    struct stat st {
    };
    ASSERT_EQ(stat(PATH.c_str(), &st), 0);
    // The mask 07777 drops the file type but keeps the set-id and sticky bits, so the test would
    // notice those too.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
    // One header and three entries: 128 + 3 * 256 = 896 bytes.
    EXPECT_EQ(static_cast<size_t>(st.st_size), STATS_HEADER_SIZE + 3 * STATS_ENTRY_SIZE);
    // The listing is compared whole, so any other file in the directory whose name does not begin
    // with a dot would show up here as well.
    EXPECT_EQ(dir_names(), std::vector<std::string>{"test.stats"}) << "no temporary name left";
}

// The header and an entry, byte by byte, as a reader of another build
// would find them.
TEST_F(StatsTest, TheLayoutIsTheDocumentedOne)
{
    // Eight different bytes, so that a swapped byte order or a value cut to 32 bits cannot pass.
    // The counter starts at 0, so one call leaves exactly this number.
    stats_count(labelled, 0x0102030405060708ULL);
    std::vector<uint8_t> b = file_bytes(PATH);
    ASSERT_EQ(b.size(), STATS_HEADER_SIZE + 3 * STATS_ENTRY_SIZE);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "NUVSTATS");
    // Literal offsets and sizes are used instead of the STATS_ constants: changing a constant
    // would otherwise change the layout and the test together.
    EXPECT_EQ(get_le32(&b[8]), 1u);
    EXPECT_EQ(get_le32(&b[12]), 128u);
    EXPECT_EQ(get_le32(&b[16]), 256u);
    EXPECT_EQ(get_le32(&b[20]), 3u);
    EXPECT_EQ(get_le32(&b[24]), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(get_le64(&b[32]), stats_process_start(getpid()));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&b[48])), "nuvtest");
    // The third entry starts at 128 + 2 * 256 = 640. The offsets below count from there.
    const uint8_t *e = &b[128 + 2 * 256];
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(e)), "sent");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(e + 48)), "destination");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(e + 64)), "192.0.2.1");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(e + 128)), "datagrams sent");
    EXPECT_EQ(get_le32(e + 232), STATS_EVENTS);
    EXPECT_EQ(get_le64(e + 240), 0x0102030405060708ULL);
    EXPECT_NE(get_le64(e + 248), 0u);
}

// Processes forked after the mapping count into the same file, at the same
// time, and no count is lost.
TEST_F(StatsTest, ForkedProcessesCountIntoTheSameFile)
{
    constexpr int CHILDREN = 4;
    constexpr int EACH = 50000;
    std::vector<pid_t> pids;
    for (int i = 0; i < CHILDREN; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int n = 0; n < EACH; n++)
                stats_count(events);
            // _exit() ends the child without running the exit handlers and test teardown it
            // inherited from the parent.
            _exit(0);
        }
        pids.push_back(pid);
    }
    // The parent counts before it waits, so five processes compete for one slot. An update that
    // was not atomic could lose counts here.
    for (int n = 0; n < EACH; n++)
        stats_count(events);
    for (pid_t pid : pids)
        waitpid(pid, nullptr, 0);
    StatsFile f;
    std::string err;
    ASSERT_EQ(stats_read(PATH, &f, err), 0) << err;
    // Four children and the parent, 50000 each: 250000. The children were waited for above, so no
    // count is still on its way.
    EXPECT_EQ(f.entries[0].value, static_cast<uint64_t>((CHILDREN + 1) * EACH));
}

// A new start replaces the file by rename: whoever maps the old one (a
// reader, or a process of the earlier run) keeps it whole, and the new
// file starts from 0.
TEST_F(StatsTest, AFreshStartReplacesTheFileWithoutCuttingTheOldOne)
{
    stats_count(events, 5);
    int fd = open(PATH.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat old_st {
    };
    fstat(fd, &old_st);
    // The mapping stays valid after its descriptor is closed and keeps the old inode alive, even
    // once no name refers to it.
    void *old = mmap(nullptr, static_cast<size_t>(old_st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(old, MAP_FAILED);

    std::string err;
    StatsCounter only;
    ASSERT_EQ(stats_open(PATH, "nuvtest", {{&only, "only", "the one counter"}}, err), 0) << err;
    stats_count(only, 3);
    // Handles not declared again count nowhere that anybody reads.
    EXPECT_EQ(events.slot, stats_unmapped);
    // Must neither crash nor reach the old mapping, whose value is checked to be still 5 below.
    stats_count(events);

    struct stat new_st {
    };
    ASSERT_EQ(stat(PATH.c_str(), &new_st), 0);
    // A different inode proves a replacement. Truncating the file in place would keep the inode
    // and make a reader's access to the lost pages fail with SIGBUS.
    EXPECT_NE(new_st.st_ino, old_st.st_ino);
    const uint8_t *o = static_cast<const uint8_t *>(old);
    EXPECT_EQ(get_le32(o + 20), 3u);
    EXPECT_EQ(get_le64(o + STATS_HEADER_SIZE + STATS_OFF_VALUE), 5u) << "the old file is intact";
    munmap(old, static_cast<size_t>(old_st.st_size));

    StatsFile f;
    ASSERT_EQ(stats_read(PATH, &f, err), 0) << err;
    ASSERT_EQ(f.entries.size(), 1u);
    EXPECT_EQ(f.entries[0].value, 3u);
    EXPECT_EQ(dir_names(), std::vector<std::string>{"test.stats"});
}

TEST(StatsOpen, WithoutADirectoryItCountsInPrivateMemory)
{
    StatsCounter c;
    std::string err;
    // The call reports failure, yet the counter gets a usable slot, so a program can go on
    // counting without checking whether the file could be made.
    EXPECT_EQ(stats_open("/tmp/no-such-dir/x.stats", "nuvtest", {{&c, "c", "a counter"}}, err), -1);
    EXPECT_NE(err.find("/tmp/no-such-dir/x.stats"), std::string::npos) << err;
    EXPECT_NE(c.slot, stats_unmapped);
    stats_count(c, 2);
    stats_count(c);
    EXPECT_EQ(stats_value(c), 3u);
}

// A file system without room for every page of the file: no file is made
// (a page it could not give later would end the process that touches it),
// and the counting goes on in private memory.
TEST(StatsOpen, OnAFullFileSystemItCountsInPrivateMemory)
{
    const char *full = "/tmp/stats-full";
    mkdir(full, 0755);
    ASSERT_EQ(mount("tmpfs", full, "tmpfs", 0, "size=4k"), 0) << strerror(errno);
    std::vector<StatsCounter> counters(20);
    std::vector<StatsDecl> decls;
    for (StatsCounter &c : counters)
        decls.push_back({&c, "c", "a counter"});
    std::string err;
    EXPECT_EQ(stats_open(std::string(full) + "/x.stats", "nuvtest", decls, err), -1);
    EXPECT_NE(err.find(strerror(ENOSPC)), std::string::npos) << err;
    DIR *d = opendir(full);
    int names = 0;
    while (dirent *e = d ? readdir(d) : nullptr)
        names += e->d_name[0] != '.';
    if (d)
        closedir(d);
    EXPECT_EQ(names, 0) << "a file was left";
    stats_count(counters[19], 4);
    EXPECT_EQ(stats_value(counters[19]), 4u);
    umount(full);
}

TEST(StatsOpen, TextsLongerThanTheirFieldsAreCut)
{
    mkdir(DIR_PATH, 0755);
    StatsCounter c;
    std::string label(100, 'a');
    std::string err;
    ASSERT_EQ(stats_open(PATH, "a-daemon-name-too-long",
                         {{&c, "c", "h", STATS_EVENTS, "k", label.c_str()}}, err),
              0)
        << err;
    StatsFile f;
    ASSERT_EQ(stats_read(PATH, &f, err), 0) << err;
    // Fifteen characters, followed by a terminating zero. The label below is likewise cut to one
    // less than its field, so a text read from the file ends inside it.
    EXPECT_EQ(f.daemon, "a-daemon-name-t");
    EXPECT_EQ(f.entries[0].label, std::string(STATS_LABEL_SIZE - 1, 'a'));
}

// Damaged files, each made from a sound one by one change.
struct Damage {
    const char *label;
    // Edits the bytes of a sound file in memory; it may change their number as well as their
    // values.
    std::function<void(std::vector<uint8_t> &)> change;
    const char *error;
};

class StatsReadDamaged : public ::testing::TestWithParam<Damage>
{
};

TEST_P(StatsReadDamaged, IsRefusedWithItsReason)
{
    mkdir(DIR_PATH, 0755);
    std::string err;
    ASSERT_EQ(stats_open(PATH, "nuvtest", three(), err), 0) << err;
    std::vector<uint8_t> b = file_bytes(PATH);
    // The damaged copy has its own name, so the file that the process maps is left as it is.
    std::string damaged = std::string(DIR_PATH) + "/damaged.stats";
    GetParam().change(b);
    write_bytes(damaged, b);
    StatsFile f;
    EXPECT_EQ(stats_read(damaged, &f, err), -1);
    EXPECT_EQ(err, GetParam().error);
}

const Damage damages[] = {
    {"other magic", [](std::vector<uint8_t> &b) { b[0] = 'X'; }, "not a statistics file"},
    {"version 2", [](std::vector<uint8_t> &b) { put_le32(&b[8], 2); }, "version 2, not 1"},
    {"cut short", [](std::vector<uint8_t> &b) { b.resize(b.size() - 8); },
     "cut short: 888 bytes, the header says 896"},
    {"too long", [](std::vector<uint8_t> &b) { b.resize(b.size() + 256); },
     "too long: 1152 bytes, the header says 896"},
    {"more entries than bytes", [](std::vector<uint8_t> &b) { put_le32(&b[20], 4); },
     "cut short: 896 bytes, the header says 1152"},
    {"entries out of alignment", [](std::vector<uint8_t> &b) { put_le32(&b[16], 260); },
     "a header of impossible sizes"},
    {"header smaller than its fields", [](std::vector<uint8_t> &b) { put_le32(&b[12], 8); },
     "a header of impossible sizes"},
    {"header out of alignment", [](std::vector<uint8_t> &b) { put_le32(&b[12], 132); },
     "a header of impossible sizes"},
    {"entries smaller than their fields", [](std::vector<uint8_t> &b) { put_le32(&b[16], 8); },
     "a header of impossible sizes"},
    {"more entries than a file may hold",
     [](std::vector<uint8_t> &b) {
         put_le32(&b[20], static_cast<uint32_t>(STATS_ENTRIES_MAX) + 1);
     },
     "a header of impossible sizes"},
    {"header larger than a reader takes", [](std::vector<uint8_t> &b) { put_le32(&b[12], 8192); },
     "a header of impossible sizes"},
    {"entries larger than a reader takes",
     [](std::vector<uint8_t> &b) { put_le32(&b[16], 0x7ffffff8); }, "a header of impossible sizes"},
    {"less than a header", [](std::vector<uint8_t> &b) { b.resize(100); },
     "cut short: 100 bytes, less than a header"},
    {"empty", [](std::vector<uint8_t> &b) { b.clear(); }, "cut short: 0 bytes, less than a header"},
};

INSTANTIATE_TEST_SUITE_P(Table, StatsReadDamaged, ::testing::ValuesIn(damages), LabelName());

StatsMany many;

// A file cut short and grown again in place while it is read (which no
// daemon does, but anyone with the right may): every read either gives
// the whole file or says what was wrong with what it read; none kills the
// reader, as a read through a mapping would (SIGBUS: the file spans pages
// and is cut to less than one).
TEST(StatsRead, AFileCutAndGrownInPlaceWhileReadIsRefusedNotFatal)
{
    mkdir(DIR_PATH, 0755);
    std::string err;
    ASSERT_EQ(stats_open_many(many, PATH, err), 0) << err;
    pid_t cutter = stats_cutter_start(PATH, 200);
    ASSERT_GT(cutter, 0);
    for (int i = 0; i < 300; i++) {
        StatsFile f;
        if (stats_read(PATH, &f, err) == 0) {
            ASSERT_EQ(f.entries.size(), STATS_MANY);
            // Whole, or as the cut left it for a moment: its bytes zero.
            for (size_t k = 0; k < f.entries.size(); k++) {
                const std::string &name = f.entries[k].name;
                EXPECT_TRUE(name.empty() || name == many.names[k]) << name;
            }
        } else {
            EXPECT_EQ(err.rfind("cut short: ", 0), 0u) << err;
        }
    }
    EXPECT_TRUE(stats_cutter_stop(cutter)) << "the cutter stopped cutting";
}

TEST(StatsRead, AMissingFileAndALinkAreRefused)
{
    mkdir(DIR_PATH, 0755);
    StatsFile f;
    std::string err;
    EXPECT_EQ(stats_read(std::string(DIR_PATH) + "/none.stats", &f, err), -1);
    EXPECT_EQ(err, "no such file");
    std::string link = std::string(DIR_PATH) + "/link.stats";
    unlink(link.c_str());
    ASSERT_EQ(symlink(PATH.c_str(), link.c_str()), 0);
    EXPECT_EQ(stats_read(link, &f, err), -1) << "a link is not followed";
    // Neither is read, and a FIFO does not hold the reader until it has a
    // writer.
    std::string fifo = std::string(DIR_PATH) + "/fifo.stats";
    std::string dir = std::string(DIR_PATH) + "/dir.stats";
    unlink(fifo.c_str());
    rmdir(dir.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    for (const std::string &p : {fifo, dir}) {
        err.clear();
        EXPECT_EQ(stats_read(p, &f, err), -1) << p;
        EXPECT_EQ(err, "not a regular file") << p;
    }
}

// The start time and the other fields of a process whose name holds blanks
// and parentheses (the name ends at the last ')' of the line), as the
// kernel's line gives it; none for a process that does not exist.
TEST(StatsProcessStart, IsField22AfterAnyName)
{
    for (const char *name : {"plain", "a) b (c", ") ) )", "x 1 2 3 4 5 6 7", "(((((((((((((("}) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_NAME, name);
            char c = 1;
            if (write(ready[1], &c, 1) != 1)
                _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        std::ifstream in("/proc/" + std::to_string(child) + "/stat");
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_NE(line.find(name), std::string::npos) << line;
        unsigned long long start = 0;
        // Fields 3 to 21 skipped, 22 read.
        ASSERT_EQ(sscanf(line.c_str() + line.rfind(')') + 1,
                         " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d "
                         "%*d %llu",
                         &start),
                  1)
            << line;
        EXPECT_EQ(stats_process_start(child), start) << name;
        EXPECT_NE(start, 0u);
        ProcStat st;
        ASSERT_TRUE(proc_stat_read(child, st)) << name;
        EXPECT_EQ(st.pid, child);
        EXPECT_EQ(st.comm, name);
        EXPECT_EQ(st.ppid, getpid()) << name;
        EXPECT_EQ(st.start, start) << name;
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        EXPECT_EQ(stats_process_start(child), 0u) << name;
    }
}

// A file whose process has ended, is a zombie, or whose pid now belongs
// to a process started at another time, is not current.
TEST(StatsLive, TheRecordedProcessMustStillRun)
{
    StatsFile f;
    f.pid = getpid();
    f.start_ticks = stats_process_start(getpid());
    std::string why;
    EXPECT_TRUE(stats_live(f, why));
    f.start_ticks += 1;
    EXPECT_FALSE(stats_live(f, why));
    EXPECT_EQ(why, "pid " + std::to_string(getpid()) + " is another process now");
    // No start time recorded (a daemon writes 0 where /proc tells none),
    // while this pid's start time can be read: a forged or foreign file.
    f.start_ticks = 0;
    EXPECT_FALSE(stats_live(f, why));
    EXPECT_EQ(why, "pid " + std::to_string(getpid()) + " is another process now");

    // No process: 0 and -1 would name this process's group and every
    // process to kill().
    for (int pid : {0, -1}) {
        f.pid = pid;
        EXPECT_FALSE(stats_live(f, why)) << pid;
        EXPECT_EQ(why, "pid " + std::to_string(pid) + " has ended");
    }

    pid_t child = fork();
    if (child == 0)
        _exit(0);
    // Ended, not yet reaped: a zombie.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    f.pid = child;
    f.start_ticks = stats_process_start(child);
    EXPECT_FALSE(stats_live(f, why));
    EXPECT_EQ(why, "pid " + std::to_string(child) + " has ended");
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(stats_live(f, why));
    EXPECT_EQ(why, "pid " + std::to_string(child) + " has ended");
}

} // namespace
