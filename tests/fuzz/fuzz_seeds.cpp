// Writes the seed inputs of the fuzz targets (all but smbios_fuzz, which has
// its own) into DIRECTORY/<target>/, in each target's input form: well-formed
// answers, packets, PDUs and files of every kind the parsers tell apart, and
// a few of the faults they must refuse.
//   fuzz_seeds DIRECTORY
#include "proxy/packet.h"
#include "tests/support/channel_packets.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

// Set once by main before the first seed is written; every path seed() builds starts here.
std::string root;
// Cleared when an open, a write or a close fails and never set again, so one bad file does not
// stop the rest but still makes main return 1.
bool ok = true;

// Creates or replaces one file under root. The result of mkdir is ignored on purpose: from a
// target's second seed on, the directory exists already, and if it cannot be made, the fopen below
// fails and reports it. Names must be unique within a target, or the later seed replaces the
// earlier.
void seed(const std::string &target, const std::string &name, const Bytes &bytes)
{
    std::string dir = root + "/" + target;
    mkdir(dir.c_str(), 0755);
    FILE *f = fopen((dir + "/" + name).c_str(), "wb");
    if (f == nullptr) {
        perror(name.c_str());
        ok = false;
        return;
    }
    // An empty seed is valid and leaves an empty file; data() of an empty vector may be null, so
    // fwrite is not called for it.
    if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        ok = false;
    // Buffered bytes may reach the disk only here, so a full disk can show up as a failed close
    // after a successful fwrite.
    if (fclose(f) != 0)
        ok = false;
}

// Copies by the string's length, so embedded zeros are kept and no terminator is added. A caller
// whose packet needs a closing zero must supply it.
Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// One outcome record of the fuzz driver: ctl, length, packet.
Bytes record(uint8_t ctl, const Bytes &packet = {})
{
    Bytes r{ctl};
    // The low two bits alone decide whether a packet follows, so 0 | 4 (a packet, then a hang-up)
    // still carries one. For outcomes 1 and 2 the packet is left out: the driver would take its
    // bytes for the next records' ctl bytes.
    if ((ctl & 3) == 0 || (ctl & 3) == 3) {
        // The length goes low byte first: a 4084-byte packet gives F4 0F. It must fit 16 bits, and
        // the driver reads at most 4096 bytes of a packet.
        r.push_back(static_cast<uint8_t>(packet.size()));
        r.push_back(static_cast<uint8_t>(packet.size() >> 8));
        r.insert(r.end(), packet.begin(), packet.end());
    }
    return r;
}

// A KCS pass-through answer of the OEM NVRAM command: status, then the value.
Bytes kcs_answer(uint8_t status, const Bytes &value, uint8_t ccode = 0, uint16_t seqno = 1)
{
    // Eight header bytes, seven fixed bytes, then the value: the one-byte value {5} makes a packet
    // of 16 bytes. Header bytes that are not set below stay zero.
    Bytes p(8, 0);
    put_le16(p.data(), 0);
    // This seqno reaches the reader only from a record with ctl 0; with ctl 3 the driver
    // overwrites bytes 2-3.
    put_le16(p.data() + 2, seqno);
    put_le16(p.data() + 6, 1);
    // As in IPMI, the function number takes the upper six bits and the lower two stay 0, which
    // gives 0xDC.
    p.push_back(0x37 << 2);
    p.push_back(0x02);
    p.push_back(ccode);
    p.push_back(0x00);
    p.push_back(status);
    // The length field is taken from the value itself, so it is true in every answer built here;
    // the faulty seeds vary the status, the completion code, the seqno or the value instead.
    p.push_back(static_cast<uint8_t>(value.size()));
    p.push_back(static_cast<uint8_t>(value.size() >> 8));
    p.insert(p.end(), value.begin(), value.end());
    return p;
}

// Byte 0 selects what is exercised: 0 in the exchange seeds, 1 in the get seeds, 2 for rev-mode
// and 3 for interval. Three more bytes of parameters follow it, then the driver records.
void kcs_seeds()
{
    // The ctl value that makes the driver put the last written packet's seqno into the answer. A
    // seed cannot know which seqno the code under test will choose, so a matching answer has to be
    // stamped.
    const uint8_t stamped = 3;
    seed("kcs_fuzz", "exchange", cat({{0, 0x36, 0x02, 16}, record(stamped, kcs_answer(0, {5}))}));
    // Five bytes end inside the eight-byte header that kcs_answer() lays out.
    seed("kcs_fuzz", "exchange-short", cat({{0, 0x36, 0x02, 4}, record(stamped, {1, 2, 3, 4, 5})}));
    // Written with ctl 0, so 0x7777 arrives as it stands instead of the request's seqno.
    seed("kcs_fuzz", "exchange-mismatch",
         cat({{0, 0x36, 0x02, 16}, record(0, kcs_answer(0, {5}, 0, 0x7777))}));
    // Ten reads that fail with EIO and one that finds nothing come before the good answer. Each of
    // these eleven outcomes is a single ctl byte without a length.
    seed("kcs_fuzz", "exchange-retry",
         cat({{0, 0x06, 0x01, 32},
              record(2),
              record(2),
              record(2),
              record(2),
              record(2),
              record(2),
              record(2),
              record(2),
              record(2),
              record(2),
              record(1),
              record(stamped, kcs_answer(0, {}))}));
    seed("kcs_fuzz", "get", cat({{1, 0, 1, 0}, record(stamped, kcs_answer(0, {1}))}));
    seed("kcs_fuzz", "get-too-long", cat({{1, 0, 1, 0}, record(stamped, kcs_answer(0, {1, 2}))}));
    seed("kcs_fuzz", "get-empty", cat({{1, 0, 1, 0}, record(stamped, kcs_answer(0, {}))}));
    seed("kcs_fuzz", "get-not-found", cat({{1, 1, 4, 0}, record(stamped, kcs_answer(0x88, {}))}));
    // The status stays 0 and only the completion code tells of the failure, so the two checks are
    // exercised apart; get-not-found does the reverse.
    seed("kcs_fuzz", "get-ccode", cat({{1, 2, 4, 0}, record(stamped, kcs_answer(0, {}, 0xC1))}));
    seed("kcs_fuzz", "rev-mode", cat({{2, 0, 0, 0}, record(stamped, kcs_answer(0, {1}))}));
    // Two answers for two requests: the first has status 0x88, as in get-not-found, the second
    // answers the request after it. Both are stamped, since each must carry the seqno of the
    // latest write.
    seed("kcs_fuzz", "rev-mode-create",
         cat({{2, 0, 0, 0},
              record(stamped, kcs_answer(0x88, {})),
              record(stamped, kcs_answer(0, {}))}));
    seed("kcs_fuzz", "rev-mode-mismatch",
         cat({{2, 0, 0, 0},
              record(0, kcs_answer(0, {1}, 0, 0x7777)),
              record(stamped, kcs_answer(0x01, {}))}));
    // The value is four bytes, 60 when read low byte first.
    seed("kcs_fuzz", "interval",
         cat({{3, 0, 0, 0}, record(stamped, kcs_answer(0, {0x3C, 0, 0, 0}))}));
    seed("kcs_fuzz", "interval-create",
         cat({{3, 1, 0, 0},
              record(stamped, kcs_answer(0x88, {})),
              record(stamped, kcs_answer(0x05, {}))}));
    // No record follows the parameters, so any read here finds nothing.
    seed("kcs_fuzz", "interval-other", {3, 3, 0, 0});
}

// A reverse control answer: seqno, errcode and the `more` word.
Bytes rev_answer(uint16_t seqno, uint32_t errcode, uint16_t more, size_t size = 20)
{
    // The packet is built first and the word at offset 14 written over it afterwards. That word is
    // the upper half of the 32-bit field at offset 12, which is passed as 0 here. `size` must be
    // at least 16, or the write would run past the packet.
    Bytes p = channel_packet(HELLO_RESPONSE_REV, seqno, errcode, 0, {}, size);
    put_le16(p.data() + 14, more);
    return p;
}

// The BMC's own requests, which an exchange carries out once it is over:
// a log line, then a power-off order (action 0) that carries the seqno of
// the request (stamped) and so looks like an answer to it.
Bytes requests_ahead()
{
    // The added zero counts towards the string's length, so text() copies it: 12 bytes, the last
    // one zero.
    std::string reason = std::string("maintenance") + '\0';
    // The 8 is the length of "fan 2 ok", held in the field where other packets have their error
    // code. The log line keeps its own seqno 5 (ctl 0); only the shutdown order is stamped.
    return cat({record(0, channel_packet(TLNK_OVL_LOG, 5, 8, 0, text("fan 2 ok"))),
                record(3, channel_packet(TLNK_SHUTDOWN, 0, 0, 36000, text(reason)))});
}

// In the nuvd_hello_fuzz seeds byte 0 is even for a greeting and odd for a farewell. In the
// nuvrev_hello_fuzz seeds its low two bits are 0 for the hello, 1 for the connect and 2 for the
// farewell. Driver records follow.
void hello_seeds()
{
    const uint8_t stamped = 3;
    // Combined with an outcome by OR: 1 | 4 is a read that finds nothing and then hangs up, 0 | 4
    // delivers a packet first. Records after such an outcome are never read.
    const uint8_t hang_up = 4;
    seed("nuvd_hello_fuzz", "requests-then-match",
         cat({{0}, requests_ahead(), record(stamped, hello_answer(0))}));
    seed("nuvd_hello_fuzz", "bye-requests",
         cat({{1}, requests_ahead(), record(0, hello_answer(0))}));
    seed("nuvrev_hello_fuzz", "hello-requests",
         cat({{0}, requests_ahead(), record(stamped, rev_answer(0, 0, 0))}));
    seed("nuvrev_hello_fuzz", "connect-requests",
         cat({{1}, requests_ahead(), record(0, rev_answer(1, 0, 0))}));
    seed("nuvd_hello_fuzz", "match", cat({{0}, record(stamped, hello_answer(0))}));
    // A foreign seqno and an empty read both come before the match, so the greeting must go on
    // reading past each of them to succeed.
    seed("nuvd_hello_fuzz", "skip-then-match",
         cat({{2}, record(0, hello_answer(0x7777)), record(1), record(stamped, hello_answer(0))}));
    seed("nuvd_hello_fuzz", "error", cat({{4}, record(stamped, hello_answer(0, 5))}));
    seed("nuvd_hello_fuzz", "short", cat({{0}, record(stamped, hello_answer(0, 0, 8))}));
    seed("nuvd_hello_fuzz", "read-fails", cat({{0}, record(2)}));
    seed("nuvd_hello_fuzz", "silent", {0});
    seed("nuvd_hello_fuzz", "hang-up", cat({{0}, record(1 | hang_up)}));
    seed("nuvd_hello_fuzz", "bye", cat({{1}, record(0, hello_answer(0))}));
    seed("nuvd_hello_fuzz", "bye-error", cat({{7}, record(0, hello_answer(0, 3))}));
    seed("nuvd_hello_fuzz", "bye-silent", {1});

    seed("nuvrev_hello_fuzz", "hello", cat({{0}, record(stamped, rev_answer(0, 0, 0))}));
    // The first answer announces more, the second does so under a foreign seqno, and the third,
    // with its `more` word at 0, ends the series.
    seed("nuvrev_hello_fuzz", "hello-more",
         cat({{4},
              record(stamped, rev_answer(0, 0, 1)),
              record(0, rev_answer(0x7777, 0, 1)),
              record(stamped, rev_answer(0, 0, 0))}));
    seed("nuvrev_hello_fuzz", "hello-short", cat({{8}, record(stamped, rev_answer(0, 0, 0, 16))}));
    seed("nuvrev_hello_fuzz", "hello-error", cat({{0}, record(stamped, rev_answer(0, 9, 0))}));
    seed("nuvrev_hello_fuzz", "hello-silent", {0});
    seed("nuvrev_hello_fuzz", "hello-hang-up",
         cat({{0}, record(0 | hang_up, rev_answer(5, 0, 0))}));
    seed("nuvrev_hello_fuzz", "connect", cat({{1}, record(0, rev_answer(1, 0, 0))}));
    // Sixteen bytes is the shortest answer that still holds the whole `more` word at offsets
    // 14-15.
    seed("nuvrev_hello_fuzz", "connect-16", cat({{13}, record(0, rev_answer(2, 0, 0, 16))}));
    seed("nuvrev_hello_fuzz", "connect-read-fails", cat({{1}, record(2)}));
    // The full-size farewell answer is 4084 bytes; bye-short below sends the default 20 with the
    // same contents otherwise.
    seed("nuvrev_hello_fuzz", "bye", cat({{2}, record(0, rev_answer(0, 0, 0, 4084))}));
    seed("nuvrev_hello_fuzz", "bye-short", cat({{2}, record(0, rev_answer(0, 0, 0))}));
    seed("nuvrev_hello_fuzz", "bye-error", cat({{14}, record(0, rev_answer(0, 4, 0, 4084))}));
}

// A status answer of `size` bytes: generation, version word, date field.
Bytes status_answer(int8_t generation, size_t size = 100)
{
    // Fields that do not fit are left out, so a short answer is a cut-off long one: with 40 bytes
    // the date is there but the generation at offset 71 is not. The first three words are written
    // unconditionally, so `size` must be at least 6.
    Bytes p(size, 0);
    put_le16(p.data(), static_cast<uint16_t>(size));
    put_le16(p.data() + 2, 0xDEAD);
    put_le16(p.data() + 4, 0x8002);
    if (size >= 22) {
        put_le16(p.data() + 16, 0x020A);
        // Three numbers packed into one word: 29 in bits 26-31, 5 in bits 22-25 and 17 in bits
        // 17-21, together 0x75620000. It ends at offset 21, hence the test for 22 bytes.
        put_le32(p.data() + 18, (29u << 26) | (5u << 22) | (17u << 17));
    }
    // A negative generation is stored in two's complement: -5 becomes 0xFB.
    if (size > 71)
        p[71] = static_cast<uint8_t>(generation);
    return p;
}

// Byte 0 chooses the source of the status: after 0 come driver records, after 1 the text of a
// cache file.
void status_seeds()
{
    seed("status_fuzz", "answer-5", cat({{0}, record(0, status_answer(5))}));
    seed("status_fuzz", "answer-4", cat({{0}, record(0, status_answer(4))}));
    seed("status_fuzz", "answer-negative", cat({{0}, record(0, status_answer(-5))}));
    seed("status_fuzz", "answer-short", cat({{0}, record(0, status_answer(5, 40))}));
    seed("status_fuzz", "answer-late",
         cat({{0}, record(1), record(1), record(2), record(0, status_answer(5))}));
    // Ten failed reads: a record with ctl 2 is just that byte, so pushing the bare 2 is the same
    // as appending record(2).
    Bytes failed{0};
    for (int i = 0; i < 10; i++)
        failed.push_back(2);
    seed("status_fuzz", "answer-failed", failed);
    seed("status_fuzz", "answer-empty", {0});
    seed("status_fuzz", "cache-5", cat({{1}, text("Kzo5\r\n")}));
    seed("status_fuzz", "cache-4", cat({{1}, text("Kzo4\r\nKzo5\r\n")}));
    seed("status_fuzz", "cache-blank", cat({{1}, text(" Kzo5\r\n")}));
    seed("status_fuzz", "cache-lower", cat({{1}, text("kzo5\r\n")}));
    // Twenty digits exceed what a 64-bit integer can hold, so the conversion has to deal with
    // overflow; the next seed does the same below zero.
    seed("status_fuzz", "cache-huge", cat({{1}, text("Kzo99999999999999999999\r\n")}));
    seed("status_fuzz", "cache-huge-negative", cat({{1}, text("Kzo-99999999999999999999\r\n")}));
    seed("status_fuzz", "cache-empty", {1});
}

// One item of the fuzzed agent's input (tests/fuzz/agentx_sender.h): kind,
// flag clear or the connection's order under the flag, p0, a 16-bit word,
// and for a Notify a context.
Bytes sender_item(uint8_t kind, bool clear, uint8_t p0 = 0, uint16_t word = 0, bool context = false)
{
    // The kind takes the low three bits, so it must stay below 8 to keep clear of the two flags.
    // The word goes high byte first: kind 0, p0 11, word 30 with a context gives 10 0B 00 1E.
    return {static_cast<uint8_t>(kind | (clear ? 8 : 0) | (context ? 16 : 0)), p0,
            static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
}

// The agent's items shared by the seeds of both targets that take them.
// Kinds: 0 a whole PDU (type 1 + p0, payload 4 * word), 3 too long to
// forward (payload 4064 + 4 * word), 4 a lying length, 5 a header out of
// step (p0 0 version, 1 type, 2 length), 6 a PDU in the other order, 7 a
// new connection (p0 1: big-endian under the flag).
struct SenderSeed {
    // Points at a string literal, so it stays valid however the list is copied. The callers append
    // a suffix that tells which send sizes they put in front.
    const char *name;
    Bytes items;
};

std::vector<SenderSeed> sender_seeds()
{
    // Six good PDUs of types 1, 12, 18, 6, 12 and 13 with payloads of 24, 80, 36, 280, 120 and 0
    // bytes. Placed between the faulty items below, they show whether the framing finds its way
    // back afterwards.
    Bytes whole = cat({sender_item(0, false, 0, 6), sender_item(0, false, 11, 20),
                       sender_item(0, false, 17, 9), sender_item(0, true, 5, 70),
                       sender_item(0, false, 11, 30, true), sender_item(0, false, 12, 0)});
    Bytes rfc = sender_item(7, false, 1), host = sender_item(7, false, 0);
    // 4064 + 4 * 229 is a payload of 4980 bytes, which with the 20-byte header makes a PDU of
    // 5000.
    Bytes long_5000 = sender_item(3, false, 11, 229);
    // The sizes sit at the limits. Word 1015 gives a good PDU of 4080 bytes, while the shortest
    // long one has 4084. Word 15367 gives a payload of 65,532, the last multiple of 4 below
    // 65,536, where lying lengths begin. In the out-of-step items, 99 << 8 and 2 << 8 put the
    // number in the word's high byte, which sender_item() writes first.
    return {
        {"whole", whole},
        {"largest", cat({sender_item(0, false, 11, 1015), whole, sender_item(0, true, 2, 1015)})},
        {"long-5000", cat({whole, long_5000, whole})},
        {"long-each-form", cat({sender_item(3, true, 0, 979), whole, long_5000, whole,
                                sender_item(3, false, 4, 15367), whole})},
        {"out-of-step-each", cat({whole, sender_item(5, false, 0, 0), whole, host, whole,
                                  sender_item(5, true, 1, 99 << 8), whole, rfc, whole,
                                  sender_item(5, false, 2, 7), whole})},
        // The rows of a flag-clear 70,012-byte payload, a version-2 header,
        // and 65,536 and 131,072 under an RFC peer's flag, tiled.
        {"lies", cat({whole,
                      sender_item(4, true, 0, 1119),
                      whole,
                      host,
                      whole,
                      sender_item(5, false, 0, 2 << 8),
                      whole,
                      rfc,
                      whole,
                      sender_item(4, false, 128, 0),
                      whole,
                      rfc,
                      whole,
                      sender_item(4, false, 128, 1 << 8),
                      whole,
                      rfc,
                      sender_item(4, false, 128, 0),
                      whole,
                      host,
                      sender_item(4, false, 128, 3 << 8),
                      whole,
                      host,
                      sender_item(4, false, 40, 0xfff0)})},
        {"other-order",
         cat({whole, sender_item(6, false, 0, 5), whole, rfc, whole, sender_item(6, false, 0, 1014),
              host, sender_item(6, false, 0, 3), whole, rfc, sender_item(6, false, 0, 60)})},
        {"connections", cat({whole, rfc, whole, host, long_5000, whole, rfc,
                             sender_item(0, false, 12, 0), whole})},
    };
}

// Each of the eight item lists is written three times with other send sizes, so the same PDUs
// arrive once in large pieces, once byte by byte and once mixed.
void framing_seeds()
{
    for (const SenderSeed &s : sender_seeds()) {
        std::string name = s.name;
        // Byte 0: the number of sizes less one, and bit 4 for an RFC peer
        // first; then the send sizes.
        seed("agentx_framing_fuzz", name + "-host", cat({{0, 255}, s.items}));
        // Size byte 0 means sends of one byte, so headers and payloads are split at every offset
        // the sized sends reach.
        seed("agentx_framing_fuzz", name + "-rfc-bytewise", cat({{0x10, 0}, s.items}));
        // 0x13 is four sizes (3 + 1) plus bit 4 for the RFC peer. By the rule of send_size() they
        // are 7, 4032, 20 and 4672 bytes, used in turn.
        seed("agentx_framing_fuzz", name + "-mixed-sends", cat({{0x13, 6, 190, 19, 200}, s.items}));
    }
}

// The component keeps its name and version in attributes, the bulletin in elements, and the two
// spell the release date differently, so both sets of tags need their own seed.
void inventory_seeds()
{
    seed("sw_inventory_fuzz", "component",
         text("<component>\n"
              "  <componentNameSpec name=\"abc\" uiString=\"The ABC driver\"/>\n"
              "  <componentVersionSpec version=\"1.2.3-1OEM\" uiString=\"1.2.3\"/>\n"
              "  <vendor>Acme</vendor>\n"
              "  <summary>ABC driver</summary>\n"
              "  <description>Drives the ABC</description>\n"
              "  <releaseDate>2024-01-02</releaseDate>\n"
              "</component>\n"));
    seed("sw_inventory_fuzz", "bulletin",
         text("<bulletin>\n"
              "  <name>xyz</name>\n"
              "  <version>7.0.3</version>\n"
              "  <vendor>Acme</vendor>\n"
              "  <summary>XYZ module</summary>\n"
              "  <description>The XYZ</description>\n"
              "  <release-date>2023-05-06</release-date>\n"
              "  <installdate>2024-02-03</installdate>\n"
              "  <acceptance-level>certified</acceptance-level>\n"
              "  <tag>module</tag>\n"
              "</bulletin>\n"));
    // The quote, the vendor and the tag are never closed and the summary is empty, so a search for
    // the end of a value must cope with finding none, or nothing before it.
    seed("sw_inventory_fuzz", "unclosed",
         text("<componentNameSpec name=\"open\n<vendor>Acme\n<tag>driver\n<summary></summary>\n"));
    seed("sw_inventory_fuzz", "long",
         text("<summary>" + std::string(5000, 's') + "</summary>\n<name>" + std::string(300, 'n') +
              "</name>\n"));
}

// A channel packet of `cmd` holding `pdu`.
Bytes agentx_packet(uint16_t cmd, const Bytes &pdu, uint32_t errcode = 0)
{
    // The length field is the true size of the PDU; seeds that need a false one overwrite it
    // afterwards.
    return channel_packet(cmd, 7, errcode, static_cast<uint32_t>(pdu.size()), pdu);
}

Bytes log_packet(const std::string &line, uint16_t len)
{
    Bytes p = channel_packet(TLNK_OVL_LOG, 9, 0, 0, text(line));
    // The length is given apart from the text so that it can lie: log-long-len claims 999 for the
    // nine characters of "cut short". It is written over the low half of the error code field.
    put_le16(p.data() + 8, len);
    return p;
}

// The action travels in the error code's place and the delay in the length's place. The reason
// gets the closing zero that shutdown-no-end leaves out. By the rules in fuzz_requests.h the reply
// to seqno 41 carries 42.
Bytes shutdown_packet(uint32_t action, uint32_t delay, const std::string &reason)
{
    Bytes r = text(reason);
    r.push_back(0);
    return channel_packet(TLNK_SHUTDOWN, 41, action, delay, r);
}

AgentxPdu full_notify(bool network_order)
{
    AgentxPdu n;
    n.network_order = network_order;
    n.uptime(4242)
        .trap_oid("1.3.6.1.4.1.674.10892.5.3.2.1.0.2102")
        .number(2, "1.3.6.1.4.1.674.1.1", static_cast<uint32_t>(-5))
        .number(65, "1.3.6.1.4.1.674.1.2", 7)
        .number(66, "1.3.6.1.4.1.674.1.3", 8)
        .octets(4, "1.3.6.1.4.1.674.1.4", "a text value")
        .octets(68, "1.3.6.1.4.1.674.1.5", std::string("\x01\x02\x03", 3))
        .octets(64, "1.3.6.1.4.1.674.1.6", std::string("\xC0\x00\x02\x01", 4))
        .objid("1.3.6.1.4.1.674.1.7", "1.3.6.1.2.1.1.1")
        .raw(70, "1.3.6.1.4.1.674.1.8", counting(8))
        .raw(5, "1.3.6.1.4.1.674.1.9", {})
        .octets(4, "1.3.6.1.6.3.18.1.4.0", "community");
    return n;
}

Bytes reset_notify()
{
    AgentxPdu n;
    n.uptime(1).trap_oid("1.3.6.1.4.1.674.10892.5.3.6061");
    return n.pdu();
}

Bytes standard_notify()
{
    AgentxPdu n;
    // The OID is SNMP's own coldStart, outside the enterprise branch that the other two
    // notifications use.
    n.uptime(9).trap_oid("1.3.6.1.6.3.1.1.5.1");
    return n.pdu();
}

// main calls this for both daemons' receive targets, so one set of packets serves both. Byte 0
// belongs to the target; the rest is a single packet without a driver record around it.
void channel_seeds(const std::string &target)
{
    Bytes response = agentx_pdu(AGENTX_RESPONSE_PDU, 5, counting(12));
    seed(target, "agentx", cat({{0}, agentx_packet(SNMP_AGENTX, full_notify(true).pdu())}));
    // The command and the PDU's byte order change together: SNMP_AGENTX_REV carries the
    // little-endian form.
    seed(target, "agentx-le", cat({{0}, agentx_packet(SNMP_AGENTX_REV, full_notify(false).pdu())}));
    seed(target, "agentx-reply", cat({{0}, agentx_packet(SNMP_AGENTX_REPLY, response)}));
    seed(target, "agentx-dumps", cat({{7}, agentx_packet(SNMP_AGENTX, standard_notify())}));
    seed(target, "agentx-error", cat({{0}, agentx_packet(SNMP_AGENTX, response, 5)}));
    seed(target, "agentx-reset", cat({{0}, agentx_packet(SNMP_AGENTX, reset_notify())}));
    seed(target, "unknown-cmd", cat({{0}, agentx_packet(0x1234, standard_notify())}));
    seed(target, "unknown-cmd-errno", cat({{0x50}, agentx_packet(0x1234, standard_notify())}));
    Bytes long_len = agentx_packet(SNMP_AGENTX, response);
    // Only the length field is falsified: it claims 4000 bytes, far more than the packet holds.
    // The next seed tells the same lie in the packet size at offset 0 and leaves this field true.
    put_le32(long_len.data() + 12, 4000);
    seed(target, "agentx-len-past-end", cat({{0}, long_len}));
    Bytes big_pktsize = agentx_packet(SNMP_AGENTX, response);
    put_le16(big_pktsize.data(), 4000);
    seed(target, "agentx-pktsize-past-end", cat({{0}, big_pktsize}));
    seed(target, "log", cat({{0}, log_packet("Fan 1 failed", 12)}));
    seed(target, "log-long-len", cat({{1}, log_packet("cut short", 999)}));
    seed(target, "shutdown-reboot", cat({{1}, shutdown_packet(1, 30, "a fan failure")}));
    seed(target, "shutdown-poweroff", cat({{0}, shutdown_packet(0, 0, "the power button")}));
    seed(target, "shutdown-abort", cat({{0}, shutdown_packet(2, 0, "a cancel")}));
    Bytes no_end = channel_packet(TLNK_SHUTDOWN, 41, 0, 5, text("no end"));
    seed(target, "shutdown-no-end", cat({{3}, no_end}));
    seed(target, "hello", cat({{0}, channel_packet(HELLO_RESPONSE, 0, 0, 0, counting(4))}));
    seed(target, "hello-error",
         cat({{0}, channel_packet(HELLO_RESPONSE_REV, 0, 3, 0, counting(4))}));
    // Nothing follows the 16-byte header, and packets of 16 bytes or fewer are not handled at all.
    seed(target, "header-only", cat({{0}, channel_packet(SNMP_AGENTX, 1, 0, 0)}));
    // Long enough to be dispatched, but carrying no PDU.
    seed(target, "agentx-no-pdu", cat({{0}, channel_packet(SNMP_AGENTX, 1, 0, 0, counting(4))}));
}

void decode_seeds()
{
    seed("trap_decode_fuzz", "full-be", cat({{0}, full_notify(true).pdu()}));
    seed("trap_decode_fuzz", "full-le", cat({{1}, full_notify(false).pdu()}));
    seed("trap_decode_fuzz", "standard", cat({{0}, standard_notify()}));
    seed("trap_decode_fuzz", "reset", cat({{0}, reset_notify()}));
    Bytes cut = full_notify(true).pdu();
    // The last binding is "community", nine characters padded to twelve, so taking nine bytes off
    // ends the PDU inside that text. The lengths in front of it still claim the whole.
    cut.resize(cut.size() - 9);
    seed("trap_decode_fuzz", "cut", cat({{1}, cut}));
    AgentxPdu odd;
    // An address of five bytes where an IPv4 address has four.
    odd.uptime(3).trap_oid("1.3.6.1.4.1.1.2.0.9").octets(64, "1.3.6.1.4.1.1.3", "12345");
    odd.raw(128, "1.3.6.1.4.1.1.4", {}).raw(999, "1.3.6.1.4.1.1.5", counting(4));
    seed("trap_decode_fuzz", "odd-values", cat({{1}, odd.pdu()}));
    // Values longer than the debug lines' hexadecimal renderings show.
    AgentxPdu long_values;
    long_values.uptime(3).trap_oid("1.3.6.1.4.1.1.2.0.9");
    long_values.octets(4, "1.3.6.1.4.1.1.3", std::string(200, 'v'));
    long_values.octets(68, "1.3.6.1.4.1.1.4", std::string(128, 'w'));
    seed("trap_decode_fuzz", "long-values-debug", cat({{1}, long_values.pdu()}));
}

// The agent's connections: flags (bit 0 the debug lines, bit 1 an RFC peer
// first), the number of send sizes less one, the sizes, then the items.
void agent_seeds()
{
    // The same item lists as in framing_seeds(), behind a longer head: {0, 0, 255} is no flags and
    // one size of 8192 bytes; {3, 2, 5, 30, 150} is both flags and three sizes, 6, 31 and 1472
    // bytes.
    for (const SenderSeed &s : sender_seeds()) {
        std::string name = s.name;
        seed("nuvrev_agent_fuzz", name + "-host", cat({{0, 0, 255}, s.items}));
        seed("nuvrev_agent_fuzz", name + "-rfc-debug", cat({{3, 2, 5, 30, 150}, s.items}));
    }
}

void snmp_xml_seeds()
{
    const std::string head = "<?xml version=\"1.0\"?>\n<config>\n<snmpSettings>\n";
    seed("snmp_xml_fuzz", "enabled",
         text(head + "<enable>true</enable>\n<port>161</port>\n<communities>public</communities>\n"
                     "<targets>192.0.2.1@162 public;192.0.2.2@1162 my secret</targets>\n"
                     "</snmpSettings>\n</config>\n"));
    seed("snmp_xml_fuzz", "disabled",
         text(head + "<enable>false</enable>\n<targets>192.0.2.1@162 public</targets>\n"));
    // Five destinations spread over three elements, so the list must be gathered across lines and
    // its limit is met in the middle of the file.
    seed("snmp_xml_fuzz", "four",
         text("<enable>true</enable>\n<targets>a@162 1;b@162 2</targets>\n"
              "<targets>c@162 3;d@162 4</targets>\n<targets>e@162 5</targets>\n"));
    // In turn: no community, no port number, a leading blank, a host of 40 characters, a value
    // that runs on to the next line and an empty element.
    seed("snmp_xml_fuzz", "odd-entries",
         text("<enable>true\n<targets>nospace@162;x@ y; lead@162 c;" + std::string(40, 'h') +
              "@162 c</targets>\n<targets>split\n</targets>\n<targets></targets>\n"));
}

void localcli_seeds()
{
    const std::string head = "Name  IPv4 Address  IPv4 Netmask   IPv4 Broadcast  Address Type\n"
                             "----  ------------  -------------  --------------  ------------\n";
    // The wanted interface is in the second row, so the first has to be passed over by name.
    seed("localcli_fuzz", "vmk0",
         cat({{0},
              text(head + "vmk1  10.0.0.5      255.0.0.0      10.255.255.255  STATIC\n"
                          "vmk0  192.0.2.7     255.255.255.0  192.0.2.255     DHCP\n")}));
    // The name contains vmk0 without being equal to it, and a tab separates the columns.
    seed("localcli_fuzz", "debug", cat({{1}, text(head + "xvmk0y\t198.51.100.1 x\n")}));
    seed("localcli_fuzz", "no-address", cat({{1}, text(head + "vmk0\n  vmk0   \n")}));
    // Forty characters are far more than the 15 of the longest dotted IPv4 address; a usable row
    // for the same interface follows.
    seed("localcli_fuzz", "long-address",
         cat({{1}, text(head + "vmk0 " + std::string(40, '1') + "\nvmk0 192.0.2.9\n")}));
    seed("localcli_fuzz", "heads-only", cat({{0}, text(head)}));
}

// The trap sender's input (trap_send_fuzz.cpp): a destination is an
// address form and its bytes, then a community form and its bytes.
Bytes be32(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

Bytes send_dest4(uint8_t b, uint8_t c, uint8_t d, const Bytes &community)
{
    return cat({{0, b, c, d}, community});
}

Bytes send_community(const std::string &community)
{
    // Form 2 is a length byte and the text, so the community may have at most 255 characters. The
    // one-byte forms {0} and {3} used below need no text.
    return cat({{2, static_cast<uint8_t>(community.size())}, text(community)});
}

// A binding name or OID value of sub-identifiers.
Bytes send_oid(const std::vector<uint32_t> &sub)
{
    // A count byte, then four bytes for each sub-identifier: ten of them take 41 bytes. At most
    // 255 fit the count.
    Bytes b{static_cast<uint8_t>(sub.size())};
    for (uint32_t v : sub)
        b = cat({b, be32(v)});
    return b;
}

// The fields must come in this order, since nothing marks where one ends: a flags byte, the trap's
// OID form and numbers, the number of destinations less one, the destinations, the number of
// bindings, and the bindings, each a type, a name and a value. A wrong count shifts the meaning of
// everything behind it.
void trap_send_seeds()
{
    const Bytes public_ = {3};
    const Bytes empty = {0};
    const Bytes enterprise = cat({{2}, be32(11), be32(4321)});
    const Bytes name = send_oid({1, 3, 6, 1, 4, 1, 232, 2, 1, 0});
    seed("trap_send_fuzz", "one-dest",
         cat({{0}, enterprise, {0}, send_dest4(0, 0, 1, public_), {0}}));
    seed("trap_send_fuzz", "empty-community",
         cat({{0},
              enterprise,
              {1},
              send_dest4(0, 0, 1, empty),
              send_dest4(0, 0, 1, send_community("second")),
              {1, 4},
              name,
              {4},
              text("fan!")}));
    seed("trap_send_fuzz", "longest-community",
         cat({{0}, enterprise, {1}, {2, 1, 'c'}, send_dest4(1, 2, 3, public_), {0}}));
    seed("trap_send_fuzz", "ipv6",
         cat({{0},
              enterprise,
              {2},
              {2},
              send_community("bare"),
              {3},
              send_community("brackets"),
              send_dest4(0, 0, 3, send_community("four")),
              {0}}));
    // The count comes first and must match the loop, which adds one binding for each type from 0
    // to 7.
    Bytes every = {8};
    for (uint8_t t = 0; t < 8; t++) {
        every = cat({every, {t}, name});
        // Types 4 and 5 take a length and bytes, here with a zero in the middle so that treating
        // them as a C string would lose the B. Type 7 takes an OID. The others take a number close
        // to the top of 32 bits: 0xfffffff9 for type 0 up to 0xffffffff for type 6.
        if (t == 4 || t == 5)
            every = cat({every, {3, 'A', 0, 'B'}});
        else if (t == 7)
            every = cat({every, send_oid({1, 3, 6, 1, 4, 1, 232, 0, 11})});
        else
            every = cat({every, be32(0xfffffff9u + t)});
    }
    seed("trap_send_fuzz", "every-type",
         cat({{0}, enterprise, {0}, send_dest4(0, 0, 1, public_), every}));
    Bytes thirty = {30};
    // Every binding has its own name, ending in i, and its own value from 100 to 3000, so a lost
    // or swapped one can be told. Each takes 42 bytes.
    for (uint32_t i = 1; i <= 30; i++)
        thirty = cat({thirty, {2}, send_oid({1, 3, 6, 1, 4, 1, 232, 3, i}), be32(i * 100)});
    seed("trap_send_fuzz", "thirty-bindings",
         cat({{0}, enterprise, {0}, send_dest4(0, 0, 1, public_), thirty}));
    seed("trap_send_fuzz", "standard-no-host",
         cat({{2}, {1, 3}, be32(500), {0}, send_dest4(0, 0, 2, public_), {0}}));
    seed("trap_send_fuzz", "no-oid",
         cat({{6}, {0}, be32(9), {1}, send_dest4(0, 0, 1, public_), {4, 1}, {0}}));
    seed("trap_send_fuzz", "no-address",
         cat({{0}, enterprise, {1}, {4, 3}, send_dest4(0, 0, 2, public_), {0}}));
    // The second binding has type 8, one past the types that every-type covers, and comes after a
    // good one.
    seed("trap_send_fuzz", "binding-not-forwarded",
         cat({{0},
              enterprise,
              {0},
              send_dest4(0, 0, 1, public_),
              {2, 0},
              name,
              be32(1),
              {8},
              name,
              be32(2)}));
    seed("trap_send_fuzz", "broadcast",
         cat({{0},
              enterprise,
              {1},
              send_dest4(255, 255, 255, public_),
              send_dest4(0, 0, 1, public_),
              {0}}));
    seed("trap_send_fuzz", "debug-dotted-oid",
         cat({{1},
              {3, 3},
              be32(1),
              be32(0),
              be32(7),
              be32(0),
              {0},
              send_dest4(9, 9, 9, send_community("a b")),
              {1, 4, 0},
              {200},
              Bytes(200, 'x')}));
}

// A statistics file of `entries` entries as a daemon lays it out (the
// layout of utils/stats.h, written here by hand).
Bytes stats_file(uint32_t entries)
{
    // Starts as zeros, which end the names copied in below without their terminators and fill the
    // fields left unset. Two entries make 128 + 2 * 256 = 640 bytes.
    Bytes f(128 + entries * 256, 0);
    memcpy(f.data(), "NUVSTATS", 8);
    put_le32(f.data() + 8, 1);
    put_le32(f.data() + 12, 128);
    // The header states the entry size and, in the next field, their number. The faulty seeds make
    // these disagree with the length of the file.
    put_le32(f.data() + 16, 256);
    put_le32(f.data() + 20, entries);
    put_le32(f.data() + 24, 31);
    memcpy(f.data() + 48, "nuvrev", 6);
    memcpy(f.data() + 64, "1.0.0", 5);
    for (uint32_t i = 0; i < entries; i++) {
        uint8_t *e = f.data() + 128 + i * 256;
        memcpy(e, "datagrams_sent", 14);
        memcpy(e + 48, "destination", 11);
        memcpy(e + 64, "fe80::1%lo", 10);
        memcpy(e + 128, "trap datagrams sent", 19);
        put_le32(e + 232, 1);
        // The entries differ in this value alone, 1010, 1011 and so on, so a reader that mixes
        // them up can be noticed. The four bytes behind it stay zero.
        put_le32(e + 240, 1010 + i);
        put_le32(e + 248, 1800000000);
    }
    return f;
}

void stats_read_seeds()
{
    Bytes two = stats_file(2);
    seed("stats_read_fuzz", "two-entries", two);
    seed("stats_read_fuzz", "no-entries", stats_file(0));
    // Eight bytes are missing from the second entry while the header still announces two whole
    // ones.
    seed("stats_read_fuzz", "cut-short", Bytes(two.begin(), two.end() - 8));
    Bytes longer = two;
    // A third entry's worth of zeros follows the two that the header announces: 896 bytes instead
    // of 640.
    longer.resize(two.size() + 256);
    seed("stats_read_fuzz", "too-long", longer);
    Bytes wide = two;
    put_le32(wide.data() + 16, 8192);
    seed("stats_read_fuzz", "wide-entries", wide);
    // As long as no-entries, 128 bytes, but this header still announces two entries.
    seed("stats_read_fuzz", "header-only", Bytes(two.begin(), two.begin() + 128));
}

void nuvctl_texts_seeds()
{
    // One document with a comment, a single-quoted attribute, named and numeric character
    // references, a CDATA section and a processing instruction, all of which may stand in
    // well-formed XML.
    seed("nuvctl_texts_fuzz", "snmp-xml",
         text("<?xml version=\"1.0\"?>\n<!-- host -->\n<config><snmpSettings a='1'>"
              "<enable>true</enable><targets>127.0.0.1@162 p&amp;q;[::1]@162 &#x41;</targets>"
              "<c><![CDATA[<x>]]></c><?pi x?></snmpSettings></config>\n"));
    // Begins with a UTF-8 byte order mark and declares an entity of its own, which the text then
    // uses.
    seed("nuvctl_texts_fuzz", "doctype",
         text("\xef\xbb\xbf<!DOCTYPE c [<!ENTITY x \"y\">]>\n<c>&x;</c>"));
    seed("nuvctl_texts_fuzz", "broken", text("<config>\n<enable>true</config></enable>"));
    // An escape sequence that clears a terminal, a control character encoded in two bytes,
    // separators and a backslash, an invalid byte, a character cut short and, last, a valid
    // two-byte one.
    seed("nuvctl_texts_fuzz", "controls",
         text("clear\x1b[2J \xc2\x9b a|b=c \\x41 \xff\xe2\x82 caf\xc3\xa9"));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz_seeds DIRECTORY\n");
        return 2;
    }
    root = argv[1];
    // Makes the last part of the path only. If a parent is missing this fails unnoticed, and the
    // first fopen reports it.
    mkdir(root.c_str(), 0755);
    kcs_seeds();
    status_seeds();
    framing_seeds();
    inventory_seeds();
    channel_seeds("nuvd_recv_fuzz");
    channel_seeds("nuvrev_recv_fuzz");
    decode_seeds();
    agent_seeds();
    hello_seeds();
    snmp_xml_seeds();
    localcli_seeds();
    trap_send_seeds();
    stats_read_seeds();
    nuvctl_texts_seeds();
    return ok ? 0 : 1;
}
