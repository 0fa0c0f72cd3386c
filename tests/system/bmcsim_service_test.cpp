// The emulator's answers as the host's library sees them through the sim
// driver: status record, NVRAM variables, network settings, faults,
// injected packets, and its resistance to garbage.
#include "tests/system/bmcsim_system.h"

#include "utils/byte_order.h"
#include "utils/kzo_request.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using BmcsimServices = BmcsimTest;

// The header-only request that the library sends for a query.
Bytes query(uint16_t cmdno, uint16_t seqno = 0xDEAD)
{
    // The last two bytes, the svc field, stay 0. The pktsize of 8 is the bare header: query(2) is
    // 0800adde02000000.
    Bytes p(8, 0);
    put_le16(&p[0], 8);
    put_le16(&p[2], seqno);
    put_le16(&p[4], cmdno);
    return p;
}

// A KCS pass-through packet of the OEM NVRAM command with request data `data`.
Bytes nvram_request(uint16_t msgid, const Bytes &data)
{
    // Ten bytes come before the data: the 8-byte header, whose cmdno stays 0, and the two command
    // bytes. With 10 bytes of data the pktsize is 20.
    Bytes p(10 + data.size(), 0);
    put_le16(&p[0], static_cast<uint16_t>(p.size()));
    put_le16(&p[2], msgid);
    put_le16(&p[6], 0x0001);
    p[8] = 0xD8;
    p[9] = 0x02;
    std::copy(data.begin(), data.end(), p.begin() + 10);
    return p;
}

// The status record of generation 5, version 0x020A, 2019-05-17, seqno DEAD.
std::string default_status_record()
{
    // All bytes not set below must be 0 in the answer, since the whole record is compared.
    Bytes r(100, 0);
    // pktsize 100, the seqno of the query, and cmdno 0x8002, which is the query's 2 with the top
    // bit set.
    Bytes head = from_hex("6400adde02800000");
    std::copy(head.begin(), head.end(), r.begin());
    // The version 0x020A, low byte first, then the date packed into 32 bits as years since 1990 <<
    // 26, month << 22, day << 17. For 2019-05-17 that is 29, 5 and 17, giving 0x75620000.
    Bytes tail = from_hex("0a02"
                          "00006275");
    std::copy(tail.begin(), tail.end(), r.begin() + 16);
    r[71] = 5;
    return to_hex(r);
}

TEST_F(BmcsimServices, StatusQueryIsAnsweredWithTheStatusRecord)
{
    start();
    int fd = claim(4);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(to_hex(bmc_exchange(fd, query(0x0002))), default_status_record());
    kzo_driver_close(fd);

    std::vector<BmcsimEvent> ev = bmcsim_events(bmc);
    // Takes the first packet that came in on channel 4, which is the query above, because the test
    // sends nothing else.
    auto in = std::find_if(ev.begin(), ev.end(),
                           [](const BmcsimEvent &e) { return e.dir == "in" && e.channel == 4; });
    ASSERT_NE(in, ev.end());
    EXPECT_EQ(in->cmdno, 2);
    EXPECT_EQ(in->seqno, 0xDEAD);
    EXPECT_EQ(in->len, 8);
    EXPECT_EQ(in->hex, "0800adde02000000");
    EXPECT_EQ(in->service, "status");
    EXPECT_EQ(in->note, "");
    auto out =
        std::find_if(ev.begin(), ev.end(), [](const BmcsimEvent &e) { return e.dir == "out"; });
    ASSERT_NE(out, ev.end());
    EXPECT_EQ(out->hex, default_status_record());
    EXPECT_EQ(out->cmdno, 0x8002);
    EXPECT_EQ(out->pktsize, 100);
}

TEST_F(BmcsimServices, StatusRecordFollowsOptionsAndControl)
{
    start({"--generation", "4", "--firmware-version", "0x0310", "--date", "2021-02-03"});
    int fd = claim(2);
    ASSERT_GE(fd, 0);
    Bytes r = bmc_exchange(fd, query(0x0002, 77));
    ASSERT_EQ(r.size(), 100u);
    // The answer repeats the seqno of its query, here 77 instead of the default.
    EXPECT_EQ(get_le16(&r[2]), 77);
    EXPECT_EQ(r[71], 4);
    EXPECT_EQ(r[16], 0x10);
    EXPECT_EQ(r[17], 0x03);
    // 2021 is 31 years after 1990; February is 2 and the day is 3.
    EXPECT_EQ(get_le32(&r[18]), (31u << 26) | (2u << 22) | (3u << 17));
    // The change reaches a running emulator: the next query on the same descriptor already shows
    // it.
    ASSERT_TRUE(bmcsim_ctl_ok(bmc, "set generation 5"));
    r = bmc_exchange(fd, query(0x0002, 78));
    ASSERT_EQ(r.size(), 100u);
    EXPECT_EQ(r[71], 5);
    kzo_driver_close(fd);
}

TEST_F(BmcsimServices, NvramGetSetAndMissingVariable)
{
    start();
    int fd = claim(3);
    ASSERT_GE(fd, 0);
    // get "RZHVM6" into a 1-byte destination: missing.
    Bytes get = from_hex("1400"
                         "0100"
                         "0000"
                         "0100"
                         "d8"
                         "02"
                         "040100525a48564d3600");
    // Command byte d8 comes back as dc. A missing variable shows in the word after the eleventh
    // byte, 0x8800, followed by a size of 0. So the reply has 11 + 2 + 2 = 15 bytes.
    EXPECT_EQ(to_hex(bmc_exchange(fd, get)), "0f00010000800100dc0200"
                                             "00880000");
    // set "RZHVM6" to 0x01, then get it back.
    Bytes set = nvram_request(2, from_hex("050100525a48564d360001"));
    EXPECT_EQ(to_hex(bmc_exchange(fd, set)), "0d00020000800100dc0200"
                                             "0000");
    Bytes get3 = nvram_request(3, from_hex("040100525a48564d3600"));
    // Status 0, size 1 and the byte 01 follow the same eleven bytes, which makes 16 (0x10).
    EXPECT_EQ(to_hex(bmc_exchange(fd, get3)), "1000030000800100dc0200"
                                              "0000010001");
    // The control socket sees the same store.
    EXPECT_EQ(bmcsim_ctl(bmc, "nvram get RZHVM6"), (std::vector<std::string>{"01", "ok"}));
    kzo_driver_close(fd);
}

TEST_F(BmcsimServices, NvramFileSurvivesARestart)
{
    const std::vector<std::string> args = {"--nvram", "/tmp/bmcsim-nvram-test"};
    // A file left by an earlier run that broke off could supply the value and hide a failed save.
    unlink("/tmp/bmcsim-nvram-test");
    start(args);
    int fd = claim(0);
    ASSERT_GE(fd, 0);
    // set "RZHVMA" to 4 bytes 10 0e 00 00
    Bytes set = nvram_request(1, from_hex("050400525a48564d4100100e0000"));
    EXPECT_EQ(to_hex(bmc_exchange(fd, set)), "0d00010000800100dc0200"
                                             "0000");
    kzo_driver_close(fd);
    // stop() expects exit status 0, so the first emulator has ended before the second one opens
    // the file. The value can then only come from there.
    stop();

    start(args);
    // The old descriptor belonged to the first emulator, so the channel is claimed again.
    fd = claim(0);
    ASSERT_GE(fd, 0);
    Bytes get = nvram_request(2, from_hex("040400525a48564d4100"));
    EXPECT_EQ(to_hex(bmc_exchange(fd, get)), "1300020000800100dc0200"
                                             "00000400"
                                             "100e0000");
    kzo_driver_close(fd);
    unlink("/tmp/bmcsim-nvram-test");
}

TEST_F(BmcsimServices, NetworkSettingsFollowTheOptions)
{
    start({"--ipv4", "10.1.2.3", "--ipv6", "fe80::1@1", "--ipv6", "2001:db8::7"});
    int fd = claim(1);
    ASSERT_GE(fd, 0);
    Bytes v4 = bmc_exchange(fd, query(0x0032));
    ASSERT_EQ(v4.size(), 276u);
    EXPECT_EQ(to_hex(Bytes(v4.begin() + 32, v4.begin() + 36)), "0302010a");
    Bytes v6 = bmc_exchange(fd, query(0x0120));
    ASSERT_EQ(v6.size(), 512u);
    EXPECT_EQ(get_le32(&v6[8]), 0u);
    EXPECT_EQ(get_le32(&v6[12]), 3u);
    // The address records start at offset 20 and are 20 bytes apart. Byte 18 of a record holds the
    // number given after the @, so it is 1 for fe80::1@1 and 0 for the second address, which has
    // none.
    EXPECT_EQ(v6[20 + 18], 1);
    EXPECT_EQ(to_hex(Bytes(v6.begin() + 40, v6.begin() + 56)), "20010db8000000000000000000000007");
    EXPECT_EQ(v6[40 + 18], 0);
    ASSERT_TRUE(bmcsim_ctl_ok(bmc, "set ipv6-errcode 3"));
    v6 = bmc_exchange(fd, query(0x0120));
    ASSERT_EQ(v6.size(), 512u);
    // With an errcode set, the answer keeps its 512 bytes but the word at offset 12 drops to 0.
    EXPECT_EQ(get_le32(&v6[8]), 3u);
    EXPECT_EQ(get_le32(&v6[12]), 0u);
    kzo_driver_close(fd);
}

TEST_F(BmcsimServices, FaultsSpoilTheAnswersAsAsked)
{
    // Given at start-up, this fault must already hit the very first answer on channel 6.
    start({"--fault", "6 seqno once"});
    int fd = claim(6);
    ASSERT_GE(fd, 0);
    Bytes r = bmc_exchange(fd, query(0x0002, 10));
    ASSERT_EQ(r.size(), 100u);
    // The seqno fault answers with the query's number plus one, so 10 comes back as 11.
    EXPECT_EQ(get_le16(&r[2]), 11) << "the seqno fault from the command line";
    r = bmc_exchange(fd, query(0x0002, 10));
    EXPECT_EQ(get_le16(&r[2]), 10) << "a once-fault applied twice";

    ASSERT_TRUE(bmcsim_ctl_ok(bmc, "fault 6 short 12 once"));
    // The answer is cut to 12 bytes, but its pktsize still says 0x64, which is 100.
    EXPECT_EQ(to_hex(bmc_exchange(fd, query(0x0002, 1))), "640001000280000000000000");

    ASSERT_TRUE(bmcsim_ctl_ok(bmc, "fault all errcode 9 once"));
    r = bmc_exchange(fd, query(0x0032, 1));
    ASSERT_EQ(r.size(), 276u);
    EXPECT_EQ(get_le32(&r[8]), 9u);

    ASSERT_TRUE(bmcsim_ctl_ok(bmc, "fault 6 drop once"));
    // The temporary packet lives until the end of the full expression, so data() stays valid
    // during the write.
    ASSERT_EQ(kzo_driver_write(fd, query(0x0002, 2).data(), 8), 8);
    // Three tries of 100 ms each pass without a packet.
    EXPECT_TRUE(read_packet(fd, 3).empty()) << "a dropped answer arrived";

    ASSERT_TRUE(bmcsim_ctl_ok(bmc, "fault 6 delay 300 once"));
    // Taken before the write, so that the whole delay falls inside the measured time.
    long long t0 = monotonic_ms();
    ASSERT_EQ(kzo_driver_write(fd, query(0x0002, 3).data(), 8), 8);
    r = read_packet(fd, 20);
    long long took = monotonic_ms() - t0;
    ASSERT_EQ(r.size(), 100u);
    EXPECT_EQ(get_le16(&r[2]), 3);
    // 10 ms less than the delay asked for, as both times are cut to whole milliseconds.
    EXPECT_GE(took, 290);

    // Given without `once` and for one command only, so it survives the status query below and
    // also its own use.
    ASSERT_TRUE(bmcsim_fault(bmc, "6 hangup", KZO_CMD_IPV4));
    EXPECT_EQ(bmc_exchange(fd, query(0x0002, 4)).size(), 100u)
        << "the hang-up is for cmd 0x32 only";
    ASSERT_EQ(kzo_driver_write(fd, query(0x0032, 5).data(), 8), 8);
    bool closed = false;
    EXPECT_TRUE(read_packet(fd, 10, &closed).empty());
    // An empty packet alone could also mean silence; `closed` tells that the BMC hung up.
    EXPECT_TRUE(closed);
    kzo_driver_close(fd);
    // The earlier faults were all `once` and are used up, so only the hang-up is left to clear.
    EXPECT_EQ(bmcsim_ctl(bmc, "fault clear"), (std::vector<std::string>{"cleared 1", "ok"}));
}

TEST_F(BmcsimServices, InjectedPacketReachesTheHolder)
{
    start();
    int fd = claim(11);
    ASSERT_GE(fd, 0);
    // The packet goes out exactly as given, even where it contradicts itself: pktsize says 26 and
    // the length word 10, but 21 bytes with 5 of text arrive.
    ASSERT_TRUE(bmcsim_ctl_ok(bmc, "inject 11 1a00 0000 9500 0d00 0a00 0000 0000 0000 68656c6c6f"));
    EXPECT_EQ(to_hex(read_packet(fd)), "1a00000095000d000a0000000000000068656c6c6f");
    EXPECT_FALSE(bmcsim_ctl_ok(bmc, "inject 12 00")) << "inject on a channel without holder";
    kzo_driver_close(fd);
}

TEST_F(BmcsimServices, ControlClientReportsThroughItsExitStatus)
{
    start();
    std::string prog = bmcsim_program();
    EXPECT_EQ(system((prog + " ctl --ctl " + bmc.ctl + " nvram set RZHVM6 01 >/dev/null").c_str()),
              0);
    EXPECT_EQ(bmcsim_ctl(bmc, "nvram get RZHVM6"), (std::vector<std::string>{"01", "ok"}));
    // system() returns a wait status and not the exit code, hence the two macros. The client exits
    // with 1 when the emulator turns the command down and with 2 when it cannot reach the control
    // socket.
    int st = system((prog + " ctl --ctl " + bmc.ctl + " nvram get NOPE 2>/dev/null").c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
    st = system((prog + " ctl --ctl /tmp/bmcsim/none show 2>/dev/null").c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2);
}

// A header whose fields are drawn mostly from the values the services know,
// so that the bodies behind them get parsed too.
void random_packet(std::mt19937 &rng, Bytes &p)
{
    static const uint16_t cmdnos[] = {
        0x0000,    KZO_CMD_STATUS, KZO_CMD_IPV4,      KZO_CMD_IPV6,       SNMP_HELLO,
        NUV_HELLO, SNMP_AGENTX,    SNMP_AGENTX_REPLY, TLNK_OVL_LOG_REPLY, TLNK_SHUTDOWN_REPLY};
    static const uint16_t svcs[] = {0, 1, 13};
    // Lengths run from 0 to 4096, both included. Packets too short for a field are left as pure
    // noise, so each write below first checks the length.
    size_t len = rng() % 4097;
    p.resize(len);
    for (uint8_t &b : p)
        b = static_cast<uint8_t>(rng());
    if (len >= 8) {
        if (rng() % 4 != 0)
            put_le16(&p[4], cmdnos[rng() % std::size(cmdnos)]);
        if (rng() % 4 != 0)
            put_le16(&p[6], svcs[rng() % std::size(svcs)]);
        // Half of the packets keep a random pktsize. The rest get either their true length or a
        // small number from 0 to 63, so that both honest and wrong sizes occur.
        if (rng() % 2 == 0)
            put_le16(&p[0], static_cast<uint16_t>(rng() % 2 ? len : rng() % 64));
    }
    // The command bytes that nvram_request() writes, followed below by 4 (get) or 5 (set), lead
    // the noise into the NVRAM code.
    if (len >= 10 && rng() % 2 == 0) {
        p[8] = 0xD8;
        p[9] = 0x02;
    }
    if (len >= 11 && rng() % 2 == 0)
        p[10] = static_cast<uint8_t>(rng() % 2 ? 4 : 5);
}

TEST_F(BmcsimServices, KeepsAnsweringAfterRandomPackets)
{
    start();
    int fd = claim(5);
    ASSERT_GE(fd, 0);
    // The fixed seed and the plain use of % give the same packets in each run, so the packet
    // number in a failure message can be reproduced.
    std::mt19937 rng(20240517);
    Bytes p;
    std::vector<uint8_t> sink(KZO_DRIVER_BUFSIZE);
    for (int i = 0; i < 10000; i++) {
        random_packet(rng, p);
        ASSERT_EQ(kzo_driver_write(fd, p.data(), p.size()), static_cast<ssize_t>(p.size()))
            << "packet " << i;
        // Takes the answers that are already there without waiting, so that they do not pile up
        // while the loop keeps writing.
        while (recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
        }
    }
    // The answers to the garbage may still be on their way; the status
    // answer is the one with this seqno.
    ASSERT_EQ(kzo_driver_write(fd, query(0x0002, 0x4242).data(), 8), 8);
    Bytes r;
    // `r` starts empty, and its size is tested before the seqno is read from it. Late answers are
    // skipped, for at most 200 reads of 100 ms.
    for (int i = 0; i < 200 && !(r.size() == 100 && get_le16(&r[2]) == 0x4242); i++)
        r = read_packet(fd, 1);
    ASSERT_EQ(r.size(), 100u) << "no status answer after the random packets";
    // The seqno here is 0x4242 and not DEAD, so pktsize and seqno are left out: 4 bytes, which are
    // 8 hex digits.
    EXPECT_EQ(to_hex(Bytes(r.begin() + 4, r.end())), default_status_record().substr(8))
        << "status record changed";
    kzo_driver_close(fd);

    std::vector<BmcsimEvent> ev = bmcsim_events(bmc);
    size_t in = 0;
    size_t noted = 0;
    bool short_noted = false;
    bool unknown_noted = false;
    for (const BmcsimEvent &e : ev) {
        if (e.dir != "in")
            continue;
        in++;
        noted += !e.note.empty();
        // rfind() with position 0 tests whether the note begins with the text.
        short_noted |= e.note.rfind("short packet", 0) == 0;
        unknown_noted |= e.note.rfind("unknown command", 0) == 0;
    }
    // The 10000 random packets and the final status query: each one is recorded, empty ones
    // included.
    EXPECT_EQ(in, 10001u);
    EXPECT_GT(noted, 5000u);
    EXPECT_TRUE(short_noted);
    EXPECT_TRUE(unknown_noted);
}

} // namespace
