// Proxy log calls, debug switches and dumps, read back from the captured
// system log. Runs inside the sandbox: the flag files live in its private /tmp.
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "proxy/control_exchange.h"
#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "tests/support/agentx_pdu.h"
#include "tests/support/sandbox_log.h"

namespace
{

// Checks when log calls reach the system log and in what form. A test puts flag files in place,
// runs proxy_debug_init() to turn them into the process-wide switches, makes log or dump calls and
// compares the lines that come back. That order matters, since a flag file created after the init
// has no effect until the next one. Reading back syncs with the capture, keeps this process's
// lines and moves the mark, so a second read in the same test sees just what was logged in
// between. The fixture clears files and switches before and after a test.
const char *const flag_files[] = {PROXY_DEBUG_FILE, PROXY_CHANNEL_DUMP_FILE,
                                  PROXY_AGENTX_DUMP_FILE};

// A missing file is no error. A test may also leave a directory under a flag name, which unlink()
// refuses, so rmdir() takes over for any failure other than ENOENT.
void remove_flag_files()
{
    for (const char *path : flag_files)
        if (unlink(path) != 0 && errno != ENOENT)
            rmdir(path);
}

// Creates a flag file owned by `uid`.
void make_flag_file(const char *path, uid_t uid = 0)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed ASSERT here leaves this helper but not the calling test, which then goes on and
    // fails at its own comparison.
    ASSERT_GE(fd, 0) << path;
    close(fd);
    // The group is set to 0 whatever the uid, so a file of user 1000 still has group 0 and shows
    // that the group does not count.
    ASSERT_EQ(chown(path, uid, 0), 0) << path;
}

// The member order is the order of the braces in the tests: {true, false, false} means that the
// general switch alone is on.
struct Switches {
    bool general, channel, agentx;
    bool operator==(const Switches &) const = default;
};

// Lets a failed EXPECT_EQ print the three switches by name instead of as raw bytes.
std::ostream &operator<<(std::ostream &os, const Switches &s)
{
    return os << "{general " << s.general << ", channel " << s.channel << ", agentx " << s.agentx
              << "}";
}

Switches switches()
{
    return {proxy_debug_on, proxy_channel_dump_on, proxy_agentx_dump_on};
}

class ProxyLogTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        remove_flag_files();
        proxy_debug_init();
        // The mark comes last, so whatever was logged before the test body stays out of the first
        // new_messages().
        syslog_mark();
    }
    void TearDown() override
    {
        remove_flag_files();
        // The switches are globals that outlive the fixture, so removing the files is not enough:
        // another init has to turn them off for the next test.
        proxy_debug_init();
    }

    // The lines this process logged since SetUp() or the last call.
    std::vector<SyslogLine> new_messages()
    {
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(syslog_sync());
        std::vector<SyslogLine> mine;
        // The log is shared with other processes, so foreign pids are dropped before a test
        // compares exact lists.
        for (const SyslogLine &line : syslog_since_mark())
            if (line.pid == getpid())
                mine.push_back(line);
        syslog_mark();
        return mine;
    }

    // The same, as captured.
    std::vector<std::string> new_lines()
    {
        std::vector<std::string> raw;
        for (const SyslogLine &line : new_messages())
            raw.push_back(line.raw);
        return raw;
    }

    // The texts of the new info lines; any other line is kept whole so that
    // it shows in a failure.
    std::vector<std::string> new_texts()
    {
        std::vector<std::string> texts;
        // An err line, for example, comes back as "daemon.err qeld[pid]: ..." and so cannot match
        // an expected bare text.
        for (const SyslogLine &line : new_messages())
            texts.push_back(line.raw.starts_with(info_prefix()) ? line.text : line.raw);
        return texts;
    }

    static std::string prefix(const char *level)
    {
        return std::string("daemon.") + level + " qeld[" + std::to_string(getpid()) + "]: ";
    }
    static std::string info_prefix() { return prefix("info"); }

    void switch_on(std::initializer_list<const char *> paths)
    {
        // This adds to the flag files already there. The single init after the loop sees the
        // complete set.
        for (const char *path : paths)
            make_flag_file(path);
        proxy_debug_init();
    }

    size_t seen = 0;
};

TEST_F(ProxyLogTest, SwitchNeedsARegularFileOfUserZero)
{
    // The lambdas capture nothing, so they convert to the plain function pointer in `setup`.
    const struct {
        const char *what;
        void (*setup)();
        Switches expected;
    } cases[] = {
        {"no files", [] {}, {false, false, false}},
        {"all three, owner 0",
         [] {
             for (const char *p : flag_files)
                 make_flag_file(p);
         },
         {true, true, true}},
        {"general owned by 1000",
         [] {
             // Each switch is judged by its own file: the wrong owner of one leaves the other two
             // on.
             make_flag_file(PROXY_DEBUG_FILE, 1000);
             make_flag_file(PROXY_CHANNEL_DUMP_FILE);
             make_flag_file(PROXY_AGENTX_DUMP_FILE);
         },
         {false, true, true}},
        {"channel dump owned by 1000, group 0",
         [] {
             make_flag_file(PROXY_DEBUG_FILE);
             make_flag_file(PROXY_CHANNEL_DUMP_FILE, 1000);
         },
         {true, false, false}},
        {"agentx only, mode 000 and content",
         [] {
             // The other cases use empty files with mode 0644. This one has content and no
             // permission bits and still counts, so neither matters.
             make_flag_file(PROXY_AGENTX_DUMP_FILE);
             int fd = open(PROXY_AGENTX_DUMP_FILE, O_WRONLY);
             ASSERT_EQ(write(fd, "0\n", 2), 2);
             close(fd);
             chmod(PROXY_AGENTX_DUMP_FILE, 0);
         },
         {false, false, true}},
        // Only a regular file counts, and a link is never followed.
        {"a directory owned by 0",
         [] { ASSERT_EQ(mkdir(PROXY_DEBUG_FILE, 0755), 0); },
         {false, false, false}},
        {"a FIFO owned by 0",
         [] { ASSERT_EQ(mkfifo(PROXY_CHANNEL_DUMP_FILE, 0644), 0); },
         {false, false, false}},
        {"link owned by 1000 to a file of 0",
         [] {
             make_flag_file("/tmp/proxy_target");
             ASSERT_EQ(symlink("/tmp/proxy_target", PROXY_DEBUG_FILE), 0);
             // lchown() changes the link itself, where chown() would follow it and change the
             // target.
             ASSERT_EQ(lchown(PROXY_DEBUG_FILE, 1000, 1000), 0);
         },
         {false, false, false}},
        {"link owned by 0 to a file of 0",
         [] {
             // Link and target would both pass the owner test here, so the refusal can only come
             // from the file being a link.
             make_flag_file("/tmp/proxy_target");
             ASSERT_EQ(symlink("/tmp/proxy_target", PROXY_AGENTX_DUMP_FILE), 0);
         },
         {false, false, false}},
        {"link owned by 0 to a file of 1000",
         [] {
             make_flag_file("/tmp/proxy_target", 1000);
             ASSERT_EQ(symlink("/tmp/proxy_target", PROXY_CHANNEL_DUMP_FILE), 0);
         },
         {false, false, false}},
        {"dangling link",
         [] { ASSERT_EQ(symlink("/tmp/proxy_nowhere", PROXY_DEBUG_FILE), 0); },
         {false, false, false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Leftovers of the previous case have to go first, or symlink(), mkdir() and mkfifo()
        // would fail with EEXIST. Removing a flag link does not touch its target, hence the
        // separate unlink().
        remove_flag_files();
        unlink("/tmp/proxy_target");
        c.setup();
        proxy_debug_init();
        EXPECT_EQ(switches(), c.expected);
    }
    unlink("/tmp/proxy_target");
}

TEST_F(ProxyLogTest, SwitchesAreReadOnlyAtInit)
{
    switch_on({PROXY_DEBUG_FILE, PROXY_CHANNEL_DUMP_FILE});
    make_flag_file(PROXY_AGENTX_DUMP_FILE);
    unlink(PROXY_DEBUG_FILE);
    // The files now say general off and agentx on, but the switches still hold what the init
    // found.
    EXPECT_EQ(switches(), (Switches{true, true, false}));
    proxy_debug("still on\n");
    EXPECT_EQ(new_texts(), std::vector<std::string>{"still on"});

    // A new init turns off what has gone and on what has come.
    proxy_debug_init();
    EXPECT_EQ(switches(), (Switches{false, true, true}));
}

TEST_F(ProxyLogTest, DebugLinesNeedTheGeneralSwitch)
{
    uint8_t pkt[16] = {0x30, 0, 1, 0, 0x94, 0x80, 13, 0};
    uint8_t pdu[20] = {1, 1};
    switch_on({PROXY_CHANNEL_DUMP_FILE, PROXY_AGENTX_DUMP_FILE});
    proxy_debug("hidden\n");
    // Both dump switches are on, yet the dumps stay silent like proxy_debug() because the general
    // switch is off. proxy_log() depends on no switch.
    dump_channel(pkt, sizeof pkt);
    dump_agentx(pdu, sizeof pdu);
    proxy_log(LOG_INFO, "shown\n");
    EXPECT_EQ(new_texts(), std::vector<std::string>{"shown"});
}

TEST_F(ProxyLogTest, DumpsNeedTheirOwnSwitch)
{
    uint8_t pkt[16] = {0x30};
    uint8_t pdu[20] = {1, 1};
    switch_on({PROXY_DEBUG_FILE});
    dump_channel(pkt, sizeof pkt);
    // The two header builders dump the packet they have built, so they have to be silent too while
    // the channel switch is off.
    init_fwd_hdr(pkt, 1, SNMP_HELLO_HELLO, SNMP_HELLO_MODE);
    init_rev_hdr(pkt, 1, NUV_HELLO_REV, 0);
    dump_agentx(pdu, sizeof pdu);
    proxy_debug("general only\n");
    EXPECT_EQ(new_texts(), std::vector<std::string>{"general only"});
}

TEST_F(ProxyLogTest, ChannelDumpLines)
{
    switch_on({PROXY_DEBUG_FILE, PROXY_CHANNEL_DUMP_FILE});

    uint8_t pkt[48] = {};
    packet_set_pktsize(pkt, 48);
    packet_set_seqno(pkt, 65535);
    packet_set_cmdno(pkt, SNMP_AGENTX_REV);
    packet_set_svc(pkt, PKT_SVC_PROXY);
    // All 32 bits set are printed as the signed number -1.
    packet_set_errcode(pkt, 0xffffffff);
    packet_set_agentx_resp_len(pkt, 32);
    dump_channel(pkt, sizeof pkt);
    EXPECT_EQ(new_texts(), (std::vector<std::string>{
                               "TLNK:",
                               " pktsize = 48, seqno = 65535, cmdno = 8194, svc = d",
                               " errcode = -1, pktsize = 48, agentx_resp_len = 32",
                           }));

    uint8_t rev[16];
    // No dump_channel() call is needed, as init_rev_hdr() dumps its result. The length 70000 does
    // not fit 16 bits and has to come out uncut, while pktsize stays at the 16 bytes of the
    // header.
    init_rev_hdr(rev, 9, NUV_HELLO_CONNECT, 70000);
    EXPECT_EQ(new_texts(), (std::vector<std::string>{
                               "TLNK:",
                               " pktsize = 16, seqno = 9, cmdno = 193, svc = d",
                               " errcode = 3, pktsize = 16, agentx_resp_len = 70000",
                           }));
}

TEST_F(ProxyLogTest, ShortForwardPacketDumpStaysInsideItsBuffer)
{
    switch_on({PROXY_DEBUG_FILE, PROXY_CHANNEL_DUMP_FILE});

    // The 12 bytes end where an unreadable page begins: a read past them
    // ends the test with a fault.
    long page = sysconf(_SC_PAGESIZE);
    void *map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    uint8_t *base = static_cast<uint8_t *>(map);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    // With 4096-byte pages the packet starts at offset 4084 and its last byte is the last readable
    // one.
    uint8_t *pkt = base + page - PKT_FWD_CTRL_SIZE;

    init_fwd_hdr(pkt, 5, SNMP_HELLO_BYE, SNMP_HELLO_MODE);
    dump_channel(pkt, PKT_FWD_CTRL_SIZE);
    // The mode is the upper half: 4 * 65536 + 2 = 262146. The length field would lie behind the 12
    // bytes and shows as 0.
    const std::vector<std::string> lines = {
        "TLNK:",
        " pktsize = 12, seqno = 5, cmdno = 93, svc = d",
        // operation 2 and mode word 4 make up the 32 bits at offset 8.
        " errcode = 262146, pktsize = 12, agentx_resp_len = 0",
    };
    std::vector<std::string> twice = lines;
    // One dump comes from init_fwd_hdr() and an equal one from the explicit dump_channel().
    twice.insert(twice.end(), lines.begin(), lines.end());
    EXPECT_EQ(new_texts(), twice);

    // Shorter still (the last 6 bytes: svc, operation, mode): every field
    // that does not fit shows as 0.
    dump_channel(base + page - 6, 6);
    // The bytes are read as if a packet began there: svc 13 lands in pktsize, operation 2 in seqno
    // and mode 4 in cmdno. The real svc was printed as d, so that field is hexadecimal.
    EXPECT_EQ(new_texts(), (std::vector<std::string>{
                               "TLNK:",
                               " pktsize = 13, seqno = 2, cmdno = 4, svc = 0",
                               " errcode = 0, pktsize = 13, agentx_resp_len = 0",
                           }));
    munmap(map, 2 * page);
}

TEST_F(ProxyLogTest, AgentxDumpLines)
{
    switch_on({PROXY_DEBUG_FILE, PROXY_AGENTX_DUMP_FILE});
    Bytes pdu = agentx_pdu_ids(AGENTX_CLOSE_PDU, 5, 0x6a, 0x12345678, {0, 0, 0, 0});
    dump_agentx(pdu.data(), pdu.size());
    // The ids are hexadecimal, padded to eight columns, and the other numbers decimal. The header
    // is one message with a newline inside, so the list has two elements, not three.
    EXPECT_EQ(new_texts(),
              (std::vector<std::string>{
                  "dump_agentx()",
                  "AgentX: version = 1 type = 2 flags = 0 payload_length = 4\nsessionID=       5 "
                  "transactionID =       6a packetID = 12345678",
              }));

    // A network-order PDU shows the same numbers.
    Bytes be = agentx_pdu_ids(AGENTX_RESPONSE_PDU, 5, 0, 0, {}, AGENTX_NETWORK_BYTE_ORDER);
    dump_agentx(be.data(), be.size());
    // Read in the wrong byte order, session 5 would show as 5000000.
    EXPECT_EQ(new_texts(),
              (std::vector<std::string>{
                  "dump_agentx()",
                  "AgentX: version = 1 type = 18 flags = 16 payload_length = 0\nsessionID=       5 "
                  "transactionID =        0 packetID =        0",
              }));
}

TEST_F(ProxyLogTest, IdentityPidFacilityAndLevel)
{
    switch_on({PROXY_DEBUG_FILE});
    proxy_log(LOG_ALERT, "alert %d\n", 1);
    proxy_log(LOG_ERR, "err %s\n", "two");
    proxy_log(LOG_INFO, "info\n");
    proxy_debug("debug %c\n", 'x');
    // Raw lines are compared so that the level counts: proxy_debug() logs at info, like a plain
    // LOG_INFO call.
    EXPECT_EQ(new_lines(), (std::vector<std::string>{
                               prefix("alert") + "alert 1",
                               prefix("err") + "err two",
                               prefix("info") + "info",
                               prefix("info") + "debug x",
                           }));
}

TEST_F(ProxyLogTest, LongTextIsCutAt511)
{
    switch_on({PROXY_DEBUG_FILE});
    const std::string a511(511, 'a');
    // 516 characters go in and "bcdef" is lost. The debug call below loses its "z" by the same
    // limit.
    proxy_log(LOG_INFO, "%s", (a511 + "bcdef").c_str());
    proxy_debug("%s", (a511 + "z").c_str());
    // 510 characters are under the limit and arrive whole.
    proxy_log(LOG_INFO, "%s", a511.substr(1).c_str());
    EXPECT_EQ(new_texts(), (std::vector<std::string>{a511, a511, a511.substr(1)}));
}

TEST_F(ProxyLogTest, PercentInTextIsWrittenLiterally)
{
    switch_on({PROXY_DEBUG_FILE});
    // The formatted text must not serve as a format a second time: its %s and %d would fetch
    // arguments that do not exist, and %n would write to memory. A %% in the caller's own format
    // still becomes one percent sign.
    proxy_log(LOG_ERR, "reason: %s\n", "at 100%s %d %n");
    proxy_debug("%s", "%s%s%s");
    proxy_log(LOG_INFO, "load 50%%\n");
    EXPECT_EQ(new_lines(), (std::vector<std::string>{
                               prefix("err") + "reason: at 100%s %d %n",
                               prefix("info") + "%s%s%s",
                               prefix("info") + "load 50%",
                           }));
}

// opendir() holds a descriptor that is counted as well. It is there in both counts, so it cancels
// out in a comparison. The result is -1 if the directory cannot be opened.
int open_descriptors()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            count++;
    closedir(dir);
    return count;
}

TEST_F(ProxyLogTest, NoDescriptorStaysOpenBetweenMessages)
{
    int before = open_descriptors();
    proxy_log(LOG_INFO, "one\n");
    proxy_log(LOG_ERR, "two\n");
    EXPECT_EQ(open_descriptors(), before);
    // Shows that both messages went out, without which an unchanged descriptor count would mean
    // nothing.
    EXPECT_EQ(new_texts().size(), 2u);
}

} // namespace
