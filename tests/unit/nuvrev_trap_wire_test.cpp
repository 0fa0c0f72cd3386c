// The SNMPv1 message of each trap, byte for byte: the Notify-PDU is decoded
// and its message encoded for the destination's community, by the daemon's
// encoder and by net-snmp's (tests/support/library_trap.h), and both are
// compared with the datagrams that the library's own sessions put on the
// wire for the same traps (captured at a UDP socket).
#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <net/if.h>
#include <string>
#include <vector>

#include "nuvrev/trap_decode.h"
#include "nuvrev/trap_send.h"
#include "proxy/snmp_config.h"
#include "tests/support/agentx_pdu.h"
#include "tests/support/hex.h"
#include "tests/support/library_trap.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Root of the enterprise identifiers in the tables below. Its encoding, 2b 06 01 04 01 81 68,
// recurs in most expected messages: 1.3 packs into 2b (40 + 3 = 43), and 232 exceeds 127, so it
// takes two octets, 81 68 (1 * 128 + 104). Changing it invalidates those hexadecimal strings.
const std::string E = "1.3.6.1.4.1.232";

// Builds long runs of one octet in an expected message. The part is the two hexadecimal digits of
// an octet, so times counts octets: repeat("78", 3000) stands for a value of 3000 letters x.
std::string repeat(const std::string &part, size_t times)
{
    std::string s;
    for (size_t i = 0; i < times; i++)
        s += part;
    return s;
}

// One row of the tables. Rows are filled by position, so the member order matters, and a row that
// needs another host must also spell out its community, as the NoHostAddress row does with
// "public".
struct WireCase {
    std::string name;
    // A function rather than finished bytes, so the PDU is built inside the running test and not
    // while the tables are put together.
    std::function<Bytes()> pdu;
    std::string message; // hexadecimal; empty when nothing is sent
    std::string community = "public";
    std::string host = "192.0.2.7";
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter. It has to
// stay in the namespace of WireCase, or a failure would show a raw byte dump of the struct in
// place of the case name.
void PrintTo(const WireCase &c, std::ostream *os)
{
    *os << c.name;
}

// The standard traps and other notification identifiers, with only the
// uptime and trap OID bindings (so none is forwarded).
std::vector<WireCase> identity_cases()
{
    // The rows probe how a trap OID splits into enterprise, generic and specific trap. Under
    // 1.3.6.1.6.3.1.1.5 a last number of 1 to 6 gives generic 0 to 5 and specific 0. Otherwise
    // generic is 6, the last number is the specific trap, and one zero right before it is dropped:
    // 1.3.6.1.4.1.0.0.7 gives enterprise 1.3.6.1.4.1.0 and specific 7. A lone sub-identifier
    // leaves nothing for an enterprise, so no trap goes out.
    static const char *const ids[][2] = {
        {"ColdStart", "1.3.6.1.6.3.1.1.5.1"},
        {"WarmStart", "1.3.6.1.6.3.1.1.5.2"},
        {"LinkDown", "1.3.6.1.6.3.1.1.5.3"},
        {"LinkUp", "1.3.6.1.6.3.1.1.5.4"},
        {"AuthenticationFailure", "1.3.6.1.6.3.1.1.5.5"},
        {"EgpNeighborLoss", "1.3.6.1.6.3.1.1.5.6"},
        {"BeyondTheStandardTraps", "1.3.6.1.6.3.1.1.5.7"},
        {"BelowTheStandardTraps", "1.3.6.1.6.3.1.1.5.0"},
        {"UnderAStandardTrap", "1.3.6.1.6.3.1.1.5.3.1"},
        {"NoZeroBeforeTheLast", "1.3.6.1.4.1.232.5"},
        {"LargestSpecificTrap", "1.3.6.1.4.1.232.0.4294967295"},
        {"EnterpriseEndingInZero", "1.3.6.1.4.1.0.0.7"},
        {"TwoSubIdentifiers", "1.3"},
        {"OneSubIdentifier", "1"},
    };
    // Runs parallel to ids: entry i is the message for row i, so a new row needs an entry at the
    // same place in both arrays. Adjacent literals join into one string and a comma ends a
    // message; a forgotten comma would merge two messages and shift the ones after it. The empty
    // last entry marks the trap that is not sent.
    static const char *const messages[] = {
        "302902010004067075626c6963a41c06082b060106030101054004c0000207020100020100430210"
        "e13000",
        "302902010004067075626c6963a41c06082b060106030101054004c0000207020101020100430210"
        "e13000",
        "302902010004067075626c6963a41c06082b060106030101054004c0000207020102020100430210"
        "e13000",
        "302902010004067075626c6963a41c06082b060106030101054004c0000207020103020100430210"
        "e13000",
        "302902010004067075626c6963a41c06082b060106030101054004c0000207020104020100430210"
        "e13000",
        "302902010004067075626c6963a41c06082b060106030101054004c0000207020105020100430210"
        "e13000",
        "302902010004067075626c6963a41c06082b060106030101054004c0000207020106020107430210"
        "e13000",
        "302902010004067075626c6963a41c06082b060106030101054004c0000207020106020100430210"
        "e13000",
        "302a02010004067075626c6963a41d06092b06010603010105034004c00002070201060201014302"
        "10e13000",
        "302802010004067075626c6963a41b06072b0601040181684004c0000207020106020105430210e1"
        "3000",
        "302c02010004067075626c6963a41f06072b0601040181684004c0000207020106020500ffffffff"
        "430210e13000",
        "302702010004067075626c6963a41a06062b06010401004004c0000207020106020107430210e130"
        "00",
        "302202010004067075626c6963a4150601014004c0000207020106020103430210e13000",
        "",
    };
    std::vector<WireCase> cases;
    for (size_t i = 0; i < sizeof(ids) / sizeof(ids[0]); i++) {
        std::string oid = ids[i][1];
        // The lambda holds its own copy of oid, because it is called long after this loop's
        // variable is gone. The uptime 4321 is 0x10e1, the 43 02 10 e1 near the end of the
        // messages.
        cases.push_back({ids[i][0], [oid] { return notify_pdu(oid, 4321); }, messages[i]});
    }
    return cases;
}

// Traps whose bindings are forwarded. The helper calls take a type number first, and it reappears
// as the tag octet of the value: 4 as 04, 66 as 42, 67 as 43. The uptime and the trap OID become
// header fields of the Trap-PDU and are not repeated in the binding list.
std::vector<WireCase> value_cases()
{
    return {
        {"EnterpriseTrap",
         [] {
             // E.0.11 splits into enterprise E and specific trap 11 (02 01 0b). The uptime 987654
             // is 0x0f1206 and takes three octets.
             return notify_pdu(E + ".0.11", 987654, [](AgentxPdu &b) {
                 b.octets(4, E + ".2.1.0", "fan 2 failed");
                 b.number(2, E + ".2.2.0", 3);
             });
         },
         "305602010004067075626c6963a44906072b0601040181684004c000020702010602010b43030f12"
         "06302d301a060a2b060104018168020100040c66616e2032206661696c6564300f060a2b06010401"
         "8168020200020103"},
        {"ValuesWithTheirTypes", [] { return notify_pdu(E + ".0.12", 1, every_value_type); },
         "3081bf02010004067075626c6963a481b106072b0601040181684004c000020702010602010c4301"
         "01308196300c06072b0601040109010201f9301006072b060104010902410500ffffffff30100607"
         "2b060104010903420500ee6b2800300d06072b06010401090443020096300e06072b060104010905"
         "0403410042300e06072b0601040109064403010002300f06072b0601040109074004c63364013014"
         "06072b06010401090806092b060104018168000b300c06072b06010401090b02010b"},
        {"StandardTrap",
         [] {
             // A standard trap with a binding: the generic number is 2, the specific 0, and the
             // interface binding follows in the list. The uptime 500 is 0x01f4.
             return notify_pdu("1.3.6.1.6.3.1.1.5.3", 500,
                               [](AgentxPdu &b) { b.number(2, "1.3.6.1.2.1.2.2.1.1.2", 2); });
         },
         "303a02010004067075626c6963a42d06082b060106030101054004c0000207020102020100430201"
         "f43011300f060a2b060102010202010102020102"},
        {"ThirtyBindings",
         [] {
             // Enough bindings to push the lengths past 255, so they take the form 82 plus two
             // octets. The list is 0x01fd = 509 octets: the first binding has 16, the other 29
             // have 17, since 100 fits one octet while 200 needs a leading zero (00 c8) to stay
             // positive.
             return notify_pdu(E + ".0.30", 1, [](AgentxPdu &b) {
                 for (uint32_t i = 1; i <= 30; i++)
                     b.number(66, E + ".3." + std::to_string(i), i * 100);
             });
         },
         "3082022802010004067075626c6963a482021906072b0601040181684004c000020702010602011e"
         "430101308201fd300e06092b0601040181680301420164300f06092b0601040181680302420200c8"
         "300f06092b06010401816803034202012c300f06092b060104018168030442020190300f06092b06"
         "01040181680305420201f4300f06092b060104018168030642020258300f06092b06010401816803"
         "07420202bc300f06092b060104018168030842020320300f06092b06010401816803094202038430"
         "0f06092b060104018168030a420203e8300f06092b060104018168030b4202044c300f06092b0601"
         "04018168030c420204b0300f06092b060104018168030d42020514300f06092b060104018168030e"
         "42020578300f06092b060104018168030f420205dc300f06092b060104018168031042020640300f"
         "06092b0601040181680311420206a4300f06092b060104018168031242020708300f06092b060104"
         "01816803134202076c300f06092b0601040181680314420207d0300f06092b060104018168031542"
         "020834300f06092b060104018168031642020898300f06092b0601040181680317420208fc300f06"
         "092b060104018168031842020960300f06092b0601040181680319420209c4300f06092b06010401"
         "8168031a42020a28300f06092b060104018168031b42020a8c300f06092b060104018168031c4202"
         "0af0300f06092b060104018168031d42020b54300f06092b060104018168031e42020bb8"},
        {"LargeMessage",
         [] {
             // One value of 3000 octets makes each enclosing length use two octets as well. The
             // value length is 0x0bb8 = 3000, and the binding around it 0x0bc7 = 3015: 11 octets
             // of name, 4 of value header, and the value.
             return notify_pdu(E + ".0.31", 2, [](AgentxPdu &b) {
                 b.octets(4, E + ".4.1", std::string(3000, 'x'));
             });
         },
         "30820bf602010004067075626c6963a4820be706072b0601040181684004c000"
         "020702010602011f43010230820bcb30820bc706092b060104018168040104820bb8" +
             repeat("78", 3000)},
        {"ResetNotification", [] { return notify_pdu(E + ".0.6061", 77); },
         "3023020100040161a41b06072b0601040181684004c0000207020106020217ad43014d3000", "a"},
        {"AgentString",
         [] {
             return notify_pdu(E + ".0.3", 30,
                               [](AgentxPdu &b) { b.octets(4, E + ".5.1", "split in two"); });
         },
         "304202010004067075626c6963a43506072b0601040181684004c000020702010602010343011e30"
         "1b301906092b0601040181680501040c73706c697420696e2074776f"},
        {"LittleEndianPdu",
         [] {
             // The PDU is built in little-endian order, so network_order has to be cleared before
             // the first field is written. The value 0x01020304 has four different octets, which
             // makes a missed or doubled byte swap visible; on the wire it is 41 04 01 02 03 04.
             AgentxPdu b;
             b.network_order = false;
             b.uptime(40).trap_oid(E + ".0.4").number(65, E + ".7.1", 0x01020304);
             return b.pdu();
         },
         "303a02010004067075626c6963a42d06072b0601040181684004c000020702010602010443012830"
         "13301106092b0601040181680701410401020304"},
        // As net-snmp's agentxtrap raises them through the BMC.
        {"SubAgentEnterpriseTrap",
         [] {
             return notify_pdu(E + ".0.6061", 12345, [](AgentxPdu &b) {
                 b.octets(4, E + ".2.1.0", "fan 2 failed");
                 // The PDU field is unsigned, so -3 travels as its 32-bit two's complement. The
                 // expected message holds 02 01 fd: the decoder must restore the sign and the
                 // encoder must shorten it to one octet.
                 b.number(2, E + ".2.2.0", static_cast<uint32_t>(-3));
                 // The largest 32-bit counter needs five octets, 00 ff ff ff ff, because without
                 // the leading zero BER would read it as negative.
                 b.number(65, E + ".2.3.0", 4294967295u);
                 b.octets(64, E + ".2.4.0", std::string("\xc6\x33\x64\x09", 4));
                 b.objid(E + ".2.5.0", E + ".9");
             });
         },
         "30819802010004067075626c6963a4818a06072b0601040181684004c0000207020106020217ad43"
         "023039306e301a060a2b060104018168020100040c66616e2032206661696c6564300f060a2b0601"
         "040181680202000201fd3013060a2b060104018168020300410500ffffffff3012060a2b06010401"
         "81680204004004c63364093016060a2b06010401816802050006082b06010401816809"},
        {"SubAgentStandardTrap",
         [] {
             // Same split as StandardTrap, with another interface and an uptime of 700 (0x02bc).
             return notify_pdu("1.3.6.1.6.3.1.1.5.3", 700,
                               [](AgentxPdu &b) { b.number(2, "1.3.6.1.2.1.2.2.1.1.4", 4); });
         },
         "303a02010004067075626c6963a42d06082b060106030101054004c0000207020102020100430202"
         "bc3011300f060a2b060102010202010104020104"},
        {"SubAgentThirtyBindings",
         [] {
             return notify_pdu(E + ".0.30", 1234, [](AgentxPdu &b) {
                 // Steps of 7 cross the one-octet limit inside the list: binding 18 has 126 (42 01
                 // 7e), binding 19 has 133, which needs a leading zero (42 02 00 85). The two
                 // binding sizes, 16 and 17 octets, both have to be added into the list length.
                 // This case also uses a community other than the default.
                 for (uint32_t i = 1; i <= 30; i++)
                     b.number(66, E + ".3." + std::to_string(i), i * 7);
             });
         },
         "3082021502010004036f6e65a482020906072b0601040181684004c000020702010602011e430204"
         "d2308201ec300e06092b0601040181680301420107300e06092b060104018168030242010e300e06"
         "092b0601040181680303420115300e06092b060104018168030442011c300e06092b060104018168"
         "0305420123300e06092b060104018168030642012a300e06092b0601040181680307420131300e06"
         "092b0601040181680308420138300e06092b060104018168030942013f300e06092b060104018168"
         "030a420146300e06092b060104018168030b42014d300e06092b060104018168030c420154300e06"
         "092b060104018168030d42015b300e06092b060104018168030e420162300e06092b060104018168"
         "030f420169300e06092b0601040181680310420170300e06092b0601040181680311420177300e06"
         "092b060104018168031242017e300f06092b060104018168031342020085300f06092b0601040181"
         "6803144202008c300f06092b060104018168031542020093300f06092b0601040181680316420200"
         "9a300f06092b0601040181680317420200a1300f06092b0601040181680318420200a8300f06092b"
         "0601040181680319420200af300f06092b060104018168031a420200b6300f06092b060104018168"
         "031b420200bd300f06092b060104018168031c420200c4300f06092b060104018168031d420200cb"
         "300f06092b060104018168031e420200d2",
         "one"},
        {"MarkedNotification",
         [] {
             return notify_pdu(E + ".0.77", 100,
                               [](AgentxPdu &b) { b.octets(4, E + ".5.1", "mk:00000001"); });
         },
         "304102010004067075626c6963a43406072b0601040181684004c000020702010602014d43016430"
         "1a301806092b0601040181680501040b6d6b3a3030303030303031"},
        // Trap OID 0.5: no enterprise of its own, the library's goes out.
        {"EmptyEnterprise",
         [] {
             // The 5 becomes the specific trap and the zero before it is dropped, which leaves no
             // sub-identifier. The enterprise in the message is then 2b 06 01 04 01 03 01 01, that
             // is 1.3.6.1.4.1.3.1.1.
             return notify_pdu("0.5", 100,
                               [](AgentxPdu &b) { b.octets(4, E + ".5.1", "mk:00000003"); });
         },
         "304202010004067075626c6963a43506082b060104010301014004c0000207020106020105430164"
         "301a301806092b0601040181680501040b6d6b3a3030303030303033"},
        {"HardwareEvent",
         [] {
             return notify_pdu(E + ".0.11", 123456, [](AgentxPdu &b) {
                 b.octets(4, E + ".2.1.0", "Fan 2 in system board failed");
                 b.number(2, E + ".2.2.0", 3);
                 b.number(65, E + ".2.3.0", 42);
                 // The explicit length is needed: the second octet is zero, and a string built
                 // from the literal alone would end there, after one octet.
                 b.octets(64, E + ".2.4.0", std::string("\xc0\x00\x02\x07", 4));
             });
         },
         "30818b02010004067075626c6963a47e06072b0601040181684004c000020702010602010b430301"
         "e2403062302a060a2b060104018168020100041c46616e203220696e2073797374656d20626f6172"
         "64206661696c6564300f060a2b060104018168020200020103300f060a2b06010401816802030041"
         "012a3012060a2b0601040181680204004004c0000207"},
        // An uptime of 0 goes out as 0.
        {"ZeroUptime", [] { return notify_pdu(E + ".0.5", 0); },
         "302702010004067075626c6963a41a06072b0601040181684004c00002070201060201054301003000"},
        {"NoTrapOid",
         [] {
             // Without a trap OID there is nothing to derive the enterprise and the trap numbers
             // from, so the trap is refused even though it has an uptime and a valid data binding.
             AgentxPdu b;
             b.uptime(9).number(2, E + ".2.2.0", 3);
             return b.pdu();
         },
         ""},
        // A name of no sub-identifiers goes out as 0.0.
        {"EmptyBindingName",
         [] {
             return notify_pdu(E + ".0.13", 5, [](AgentxPdu &b) {
                 // The binding is written field by field here: the type, the reserved field, an
                 // empty name, and the value. The empty name appears in the message as 06 02 00
                 // 00.
                 b.u16(2);
                 b.u16(0);
                 b.oid("");
                 b.u32(5);
             });
         },
         "303002010004067075626c6963a42306072b0601040181684004c000020702010602010d43010530"
         "09300706020000020105"},
        {"LongestOids",
         [] {
             // Both identifiers get the same number of sub-identifiers but very different sizes.
             // The value text grows by 11 characters a turn, from 11 to 231, so the loop runs 20
             // times. The name encodes to 5 + 20 = 25 octets (06 19), the value to 5 + 20 * 5 =
             // 105 (06 69), because 4294967295 takes five octets, 8f ff ff ff 7f.
             std::string name = "1.3.6.1.4.1";
             std::string value = "1.3.6.1.4.1";
             while (value.size() <= 230) {
                 name += ".2";
                 value += ".4294967295";
             }
             // The lambda copies name and value, since both are locals of the enclosing function.
             return notify_pdu(E + ".0.14", 6,
                               [name, value](AgentxPdu &b) { b.objid(name, value); });
         },
         "3081b202010004067075626c6963a481a406072b0601040181684004c000020702010602010e4301"
         "0630818930818606192b06010401020202020202020202020202020202020202020206692b060104"
         "018fffffff7f8fffffff7f8fffffff7f8fffffff7f8fffffff7f8fffffff7f8fffffff7f8fffffff"
         "7f8fffffff7f8fffffff7f8fffffff7f8fffffff7f8fffffff7f8fffffff7f8fffffff7f8fffffff"
         "7f8fffffff7f8fffffff7f8fffffff7f8fffffff7f"},
        {"EdgeValues",
         [] {
             // The largest uptime also needs the leading zero: 43 05 00 ff ff ff ff.
             return notify_pdu(E + ".0.15", 4294967295u, [](AgentxPdu &b) {
                 // An empty string stays in the list as 04 00; it is not dropped.
                 b.octets(4, E + ".6.1", "");
                 // An address that does not have four octets goes out as four zeros (40 04 00 00
                 // 00 00), not as the three octets given.
                 b.octets(64, E + ".6.2", std::string("\x0a\x00\x01", 3));
                 // The smallest and the largest signed 32-bit values; both fill four octets (80 00
                 // 00 00 and 7f ff ff ff) and get no leading zero.
                 b.number(2, E + ".6.3", 0x80000000u);
                 b.number(2, E + ".6.4", 0x7fffffffu);
                 b.number(67, E + ".6.5", 0);
                 // One zero octet, which has to go out as data (44 01 00) and not be taken for the
                 // end of a string.
                 b.octets(68, E + ".6.6", std::string(1, '\0'));
                 // Octets above 7f and no valid text: the value is copied as it is, without any
                 // conversion.
                 b.octets(4, E + ".6.7", std::string("\xff\x80\x7f", 3));
             });
         },
         "3081a602010004067075626c6963a4819806072b0601040181684004c000020702010602010f4305"
         "00ffffffff307a300d06092b06010401816806010400301106092b06010401816806024004000000"
         "00301106092b0601040181680603020480000000301106092b060104018168060402047fffffff30"
         "0e06092b0601040181680605430100300e06092b0601040181680606440100301006092b06010401"
         "816806070403ff807f"},
    };
}

// Shapes of names and identifiers: written out or folded into the prefix
// byte, the metadata names found anywhere in a name, the bounds of an
// identifier's text, both byte orders.
std::vector<WireCase> shape_cases()
{
    return {
        {"NamesWrittenOut",
         [] {
             // The metadata bindings are written out in full too. They must still be recognised:
             // uptime 55 (43 01 37) and specific trap 21 (02 01 15) are in the header, and just
             // the two data bindings are in the list.
             AgentxPdu b;
             b.vb_head(67, "1.3.6.1.2.1.1.3.0", false).u32(55);
             b.vb_head(6, "1.3.6.1.6.3.1.1.4.1.0", false).oid(E + ".0.21", false);
             b.vb_head(2, E + ".8.1", false).u32(8);
             b.vb_head(6, E + ".8.2", false).oid("1.3.6.1.2.1.1", false);
             return b.pdu();
         },
         "304c02010004067075626c6963a43f06072b0601040181684004c000020702010602011543013730"
         "25300e06092b0601040181680801020108301306092b060104018168080206062b0601020101"},
        {"MetadataNamesAnywhereInTheName",
         [] {
             // The names are matched as text, so 1.3.6.1.2.1.1.30 counts as the uptime because it
             // begins with 1.3.6.1.2.1.1.3, and 11.3.6.1.2.1.1.3 because it contains it. Of
             // several matches the last one wins: the message has uptime 77 (4d) and specific trap
             // 22 (16), not 66 and 9.
             AgentxPdu b;
             b.number(2, "1.3.6.1.2.1.1.30", 66);              // the uptime
             b.vb_head(67, "11.3.6.1.2.1.1.3", false).u32(77); // the uptime again
             b.number(2, "1.3.6.1.2.1.1.4", 5);                // data
             b.objid("1.3.6.1.6.3.1.1.4.1.0", E + ".0.9");
             b.vb_head(6, "5.1.3.6.1.6.3.1.1.4.10", false).oid(E + ".0.22"); // the trap OID
             // Matched in the same way by 1.3.6.1.6.3.18.1.4 at its start and left out of the
             // list, whereas the next name, ending in .5, is passed on as data.
             b.octets(4, "1.3.6.1.6.3.18.1.40", "dropped");
             b.octets(4, "1.3.6.1.6.3.18.1.5", "kept");
             b.objid("1.3.6.1.6.3.1.1.4", E + ".7"); // data
             return b.pdu();
         },
         "305d02010004067075626c6963a45006072b0601040181684004c000020702010602011643014d30"
         "36300c06072b060102010104020105301006082b0601060312010504046b657074301406082b0601"
         "060301010406082b06010401816807"},
        {"EmptyTrapOidValueAfterAGoodOne",
         [] {
             // An empty trap OID is taken as the new value and replaces the good one, so the trap
             // can no longer be sent. Compare the case of the overlong trap OID below, which
             // leaves the earlier value in force.
             AgentxPdu b;
             b.uptime(3).trap_oid(E + ".0.5").trap_oid("");
             return b.pdu();
         },
         ""},
        {"EmptyOidValue",
         [] { return notify_pdu(E + ".0.23", 9, [](AgentxPdu &b) { b.objid(E + ".8.3", ""); }); },
         "303802010004067075626c6963a42b06072b0601040181684004c000020702010602011743010930"
         "11300f06092b060104018168080306020000"},
        {"TrapOidOfTheLongestText", [] { return notify_pdu(oid_of_length(E, 255), 10); },
         "30819f02010004067075626c6963a48191067e2b0601040181680707070707070707070707070707"
         "07070707070707070707070707070707070707070707070707070707070707070707070707070707"
         "07070707070707070707070707070707070707070707070707070707070707070707070707070707"
         "070707070707070707070707070707070707070707070707074004c000020702010602010743010a"
         "3000"},
        {"TrapOidBeyondTheLongestTextKeepsTheEarlierOne",
         [] {
             // The text of an identifier may have up to 255 characters. One more and the binding
             // is passed over, so the trap keeps E.0.24 (specific trap 18 hex) and its uptime of
             // 11.
             AgentxPdu b;
             b.uptime(11).trap_oid(E + ".0.24").trap_oid(oid_of_length(E, 256));
             return b.pdu();
         },
         "302702010004067075626c6963a41a06072b0601040181684004c000020702010602011843010b30"
         "00"},
        {"NameBeyondTheLongestTextIsSkipped",
         [] {
             // Three names around the limit of 255 characters. The first, of 256, is missing from
             // the message while the trap itself still goes out; the other two follow with values
             // 2 and 3. Both encode to 127 octets, and 2.999 starts with 88 37, which is 40 * 2 +
             // 999 = 1079 (8 * 128 + 55).
             return notify_pdu(E + ".0.25", 12, [](AgentxPdu &b) {
                 b.number(2, oid_of_length(E, 256), 1);
                 b.number(2, oid_of_length(E, 255), 2);
                 b.vb_head(2, oid_of_length("2.999", 255), false).u32(3);
             });
         },
         "3082013902010004067075626c6963a482012a06072b0601040181684004c0000207020106020119"
         "43010c3082010e308184067f2b060104018168070707070707070707070707070707070707070707"
         "07070707070707070707070707070707070707070707070707070707070707070707070707070707"
         "07070707070707070707070707070707070707070707070707070707070707070707070707070707"
         "07070707070707070707070707070707070707020102308184067f88370707070707070707070707"
         "07070707070707070707070707070707070707070707070707070707070707070707070707070707"
         "07070707070707070707070707070707070707070707070707070707070707070707070707070707"
         "07070707070707070707070707070707070707070707070707070707070707070707020103"},
        {"LittleEndianEveryType",
         [] {
             // The same bindings as ValuesWithTheirTypes in the other byte order. The binding list
             // of the two messages is identical; the specific trap and the uptime differ.
             AgentxPdu b;
             b.network_order = false;
             b.uptime(13).trap_oid(E + ".0.26");
             every_value_type(b);
             return b.pdu();
         },
         "3081bf02010004067075626c6963a481b106072b0601040181684004c000020702010602011a4301"
         "0d308196300c06072b0601040109010201f9301006072b060104010902410500ffffffff30100607"
         "2b060104010903420500ee6b2800300d06072b06010401090443020096300e06072b060104010905"
         "0403410042300e06072b0601040109064403010002300f06072b0601040109074004c63364013014"
         "06072b06010401090806092b060104018168000b300c06072b06010401090b02010b"},
        {"LargestSubIdentifiers",
         [] {
             // Sub-identifiers at the top of the 32-bit range. In the value 2.4294967295 the first
             // two numbers combine to 80 + 4294967295 = 4294967375, which no longer fits 32 bits;
             // it must be computed wider to give 90 80 80 80 4f.
             return notify_pdu("1.3.6.1.4.1.4294967295.0.4294967295", 14, [](AgentxPdu &b) {
                 b.objid("1.3.6.1.4.1.4294967295", "2.4294967295");
                 b.vb_head(2, "2.999.4294967295", false).u32(4);
             });
         },
         "305102010004067075626c6963a444060a2b060104018fffffff7f4004c0000207020106020500ff"
         "ffffff43010e30233013060a2b060104018fffffff7f0605908080804f300c060788378fffffff7f"
         "020104"},
        // The first two arcs of every identifier in one octet (40 X + Y):
        // the second may be up to 39 under a first of 0 or 1, any under 2.
        {"ArcsThatEncode",
         [] {
             // The values at the edges: 1.39 gives 79 (4f), 0.39 gives 39 (27), 2.40 gives 120
             // (78), and 2.999 gives 1079, which takes two octets (88 37). Names and values both
             // go through this rule.
             return notify_pdu(E + ".0.27", 15, [](AgentxPdu &b) {
                 b.vb_head(2, "1.39.1", false).u32(1);
                 b.vb_head(2, "0.39.2", false).u32(2);
                 b.vb_head(2, "2.40.3", false).u32(3);
                 b.vb_head(2, "2.999.4", false).u32(4);
                 b.objid(E + ".8.4", "0.39");
                 b.objid(E + ".8.5", "2.40.1");
             });
         },
         "306d02010004067075626c6963a46006072b0601040181684004c000020702010602011b43010f30"
         "46300706024f0102010130070602270202010230070602780302010330080603883704020104300e"
         "06092b0601040181680804060127300f06092b060104018168080506027801"},
    };
}

// The same trap to other communities and from other host addresses.
std::vector<WireCase> address_cases()
{
    // Shared by the rows; it captures nothing, so each row can keep its own copy.
    auto plain = [] { return notify_pdu(E + ".0.5", 4321); };
    return {
        {"CommunityWithASpace", plain,
         "302b02010004096669727374206f6e65a41b06072b0601040181684004c000020702010602010543"
         "0210e13000",
         "first one"},
        {"OtherCommunity", plain,
         "302402010004026333a41b06072b0601040181684004c0000207020106020105430210e13000", "c3"},
        {"NoHostAddress", plain,
         "302802010004067075626c6963a41b06072b060104018168400400000000020106020105430210e1"
         "3000",
         "public", ""},
        {"HostAddressNotIpv4", plain,
         "302802010004067075626c6963a41b06072b060104018168400400000000020106020105430210e1"
         "3000",
         "public", "not an address"},
        {"HostAddressAllOnes", plain,
         "302802010004067075626c6963a41b06072b0601040181684004ffffffff020106020105430210e1"
         "3000",
         "public", "255.255.255.255"},
        // A destination written "address@162 " (nothing after the space).
        {"EmptyCommunity", plain,
         "30220201000400a41b06072b0601040181684004c0000207020106020105430210e13000", ""},
        // The longest community kept: its length takes two bytes.
        {"LongestCommunity", plain,
         "3081a1020100047f" + repeat("63", 127) +
             "a41b06072b0601040181684004c0000207020106020105430210e13000",
         std::string(127, 'c')},
    };
}

// Sets the global address text that ends up as the agent address. Being global it outlasts a test,
// so whoever sets it clears it again with an empty string.
void set_host(const std::string &address)
{
    // Clearing the whole buffer and copying at most its size less one keeps the text terminated,
    // also when the address is too long and gets cut, and leaves nothing of a longer earlier
    // address behind.
    memset(host_ipaddress, 0, sizeof(host_ipaddress));
    strncpy(host_ipaddress, address.c_str(), sizeof(host_ipaddress) - 1);
}

// A PDU and its trap, whose string values point into it.
struct Decoded {
    // Owns the octets that trap points into, so it must live as long as trap and must not be
    // changed after decoding. Moving a Decoded keeps the buffer and the pointers valid; a copy
    // would have its own buffer while its trap still pointed into the first one.
    Bytes pdu;
    DecodedTrap trap;
    TrapIdentity identity{};
    bool sendable = false;
};

// The PDU's trap, decoded and checked as the sender checks it.
Decoded decoded(const Bytes &pdu)
{
    // The octets are copied in first and decoded from there, not from the argument: callers pass a
    // temporary that is gone when the result is used.
    Decoded d{pdu, {}};
    trap_decode(d.pdu.data(), d.pdu.size(), &d.trap);
    // Fills identity, which the encoder needs later; callers here look at sendable before they
    // encode.
    d.sendable = trap_sendable(d.trap, &d.identity);
    return d;
}

// The message of a trap that can be sent, by the daemon's encoder and by
// the library's (which must agree).
TrapMessage message_of(const Decoded &d, const std::string &community)
{
    // The daemon's message is made first and returned whatever the comparison says, so the caller
    // can still check it against the captured bytes. The library's PDU is built from the same
    // decoded trap, which means this compares the encoders and not the decoding.
    TrapMessage m = trap_message_make(d.trap, d.identity, community);
    LibraryTrapPdu pdu = library_trap_pdu(d.trap);
    // EXPECT and not ASSERT, because an ASSERT returns without a value and cannot be used in this
    // function. The test on pdu below keeps a failure from passing a null pointer on.
    EXPECT_NE(pdu, nullptr);
    if (pdu) {
        TrapMessage library = library_trap_message(pdu.get(), community);
        EXPECT_EQ(m.error, library.error);
        EXPECT_EQ(to_hex(m.bytes), to_hex(library.bytes)) << "the library's encoding";
    }
    return m;
}

// Runs around each case: the library is initialised before it is asked for a PDU, and the global
// host text is cleared afterwards, also when an ASSERT has ended the body early.
class TrapWire : public ::testing::TestWithParam<WireCase>
{
  protected:
    void SetUp() override { library_trap_init(); }
    void TearDown() override { set_host(""); }
};

TEST_P(TrapWire, MessageIsTheDatagramOfBefore)
{
    const WireCase &c = GetParam();
    // Has to come before the trap is decoded and encoded, since the expected bytes contain this
    // address.
    set_host(c.host);
    Decoded d = decoded(c.pdu());
    // An empty message means that both sides must refuse: the daemon's check says no and the
    // library builds no PDU. There is nothing to encode, so the test ends here.
    if (c.message.empty()) {
        EXPECT_FALSE(d.sendable) << "this trap was never sent";
        EXPECT_EQ(library_trap_pdu(d.trap), nullptr);
        return;
    }
    ASSERT_TRUE(d.sendable);
    // Also checks the two encoders against each other; the lines below then compare the result
    // with the captured datagram, so an error common to both would still show.
    TrapMessage m = message_of(d, c.community);
    EXPECT_EQ(m.error, 0);
    EXPECT_EQ(to_hex(m.bytes), c.message);
}

// Makes the case name the last part of the test name. GoogleTest accepts letters, digits and
// underscores there and wants the names unique within an instantiation, hence names such as
// NoHostAddress without spaces.
std::string case_name(const ::testing::TestParamInfo<WireCase> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Identities, TrapWire, ::testing::ValuesIn(identity_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Values, TrapWire, ::testing::ValuesIn(value_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Shapes, TrapWire, ::testing::ValuesIn(shape_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Addresses, TrapWire, ::testing::ValuesIn(address_cases()), case_name);

// One PDU encoded for several communities in turn: each message carries its
// own, never the one of an earlier encoding.
TEST(TrapWireCommunities, EachEncodingCarriesItsOwnCommunity)
{
    set_host("192.0.2.7");
    library_trap_init();
    Decoded d = decoded(notify_pdu(E + ".0.5", 4321));
    ASSERT_TRUE(d.sendable);
    // One Trap-PDU of the library for every community, as the daemon once
    // encoded it: the library must not keep an earlier community.
    LibraryTrapPdu pdu = library_trap_pdu(d.trap);
    ASSERT_NE(pdu, nullptr);
    // Reuses the address table for its communities. Rows with another host are passed over,
    // because their expected bytes hold a different agent address from the one set above.
    for (const WireCase &c : address_cases()) {
        if (c.host != "192.0.2.7")
            continue;
        TrapMessage m = trap_message_make(d.trap, d.identity, c.community);
        EXPECT_EQ(to_hex(m.bytes), c.message) << c.community;
        // The library's PDU is the same object in each turn, and the daemon's trap and identity
        // are reused too, so a community stored in any of them would surface here.
        EXPECT_EQ(to_hex(library_trap_message(pdu.get(), c.community).bytes), c.message)
            << c.community;
    }
    // Back to the first community after the empty and the 127-octet one. The 30 digits are the
    // first 15 octets: the outer header, the version, the community and the header of the
    // Trap-PDU. A leftover would change the text or the lengths.
    TrapMessage again = trap_message_make(d.trap, d.identity, "public");
    EXPECT_EQ(to_hex(again.bytes).substr(0, 30), "302802010004067075626c6963a41b");
    set_host("");
}

// A trap of one OCTET STRING binding, as the decoder hands it over: its
// value (which the trap points at) may be larger than any PDU.
DecodedTrap string_trap(const std::string &trap_oid, const std::string &name, const Bytes &value)
{
    DecodedTrap t;
    std::vector<uint32_t> n = oid_parse(trap_oid);
    t.trapOid = trap_oid_add(&t, n.data(), n.size());
    std::vector<uint32_t> m = oid_parse(name);
    t.bindings.push_back({trap_oid_add(&t, m.data(), m.size()),
                          VB_OCTET_STRING,
                          0,
                          {},
                          value.data(),
                          static_cast<uint32_t>(value.size())});
    return t;
}

// A message must fit one UDP datagram: a trap whose encoding would not is
// made for nobody and sent to nobody (the sender says why), while one just
// below the limit goes out whole.
TEST(TrapWireLimits, AMessageBeyondADatagramIsNeitherMadeNorSent)
{
    // In the first case 200 octets are left for everything around the value, which needs well
    // under 100 here, so the message fits. In the second the value alone takes up the whole limit
    // and the headers push it over.
    const struct {
        size_t value; // bytes of the one OCTET STRING binding
        bool fits;
    } cases[] = {{TRAP_MESSAGE_MAX - 200, true}, {TRAP_MESSAGE_MAX, false}};
    // A usable target, so that the refusal to send further down cannot be blamed on the address.
    TrapTarget target = trap_target("127.0.0.1", "public");
    ASSERT_TRUE(target.valid);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        Bytes value(c.value, 'x');
        DecodedTrap trap = string_trap(E + ".0.5", E + ".3.1", value);
        TrapIdentity identity;
        // The length is no part of this check: the trap that is too long passes it too, and is
        // turned down when its message is made.
        ASSERT_TRUE(trap_sendable(trap, &identity));
        TrapMessage m = trap_message_make(trap, identity, "public");
        LibraryTrapPdu pdu = library_trap_pdu(trap);
        ASSERT_NE(pdu, nullptr);
        TrapMessage library = library_trap_message(pdu.get(), "public");
        EXPECT_EQ(m.error, library.error);
        // No host is set in this test. The two encodings are compared with each other and not with
        // fixed bytes, so the agent address does not matter as long as both use the same one.
        EXPECT_EQ(m.bytes, library.bytes);
        if (c.fits) {
            EXPECT_EQ(m.error, 0);
            EXPECT_GT(m.bytes.size(), c.value);
            EXPECT_LE(m.bytes.size(), TRAP_MESSAGE_MAX);
            continue;
        }
        // The failure must be complete: the daemon's own error code, a text equal to the library's
        // for its error, no partly written octets, and a sender that reports false when handed
        // such a message.
        EXPECT_EQ(m.error, TRAP_MESSAGE_TOO_LONG);
        EXPECT_EQ(TRAP_MESSAGE_TOO_LONG_TEXT, library_error_text(library.error));
        EXPECT_TRUE(m.bytes.empty());
        EXPECT_FALSE(send_trap_to_dest(&m, target, "127.0.0.1", (E + ".0.5").c_str()));
    }
}

// An identifier whose first two sub-identifiers do not fit BER's one
// number (40 times the first plus the second: a first above 2, a second of
// 40 or more under 0 or 1) makes no Trap-PDU, wherever it is: the library
// would write 1.40.x as 2.0.x, or refuse the message. The neighbours that
// do fit are built (their messages are in ArcsThatEncode).
TEST(TrapWireLimits, AnIdentifierBerCannotEncodeMakesNoTrap)
{
    // The bad identifier is placed in turn as a binding name, a binding value and the enterprise.
    // In the last group the final number is the specific trap: 1.40.3.0.7 has enterprise 1.40.3,
    // and 0.40.7 has 0.40. One such identifier refuses the whole trap; the binding is not just
    // skipped, as an overlong name is.
    const struct {
        const char *name;
        std::function<Bytes()> pdu;
        bool built;
    } cases[] = {
        {"NameSecondArcForty",
         [] {
             return notify_pdu(E + ".0.5", 1,
                               [](AgentxPdu &b) { b.vb_head(2, "1.40.1", false).u32(1); });
         },
         false},
        {"NameSecondArcFortyOne",
         [] {
             return notify_pdu(E + ".0.5", 1,
                               [](AgentxPdu &b) { b.vb_head(2, "1.41.1", false).u32(1); });
         },
         false},
        {"NameUnderZero",
         [] {
             return notify_pdu(E + ".0.5", 1,
                               [](AgentxPdu &b) { b.vb_head(2, "0.40", false).u32(1); });
         },
         false},
        {"NameFirstArcThree",
         [] {
             return notify_pdu(E + ".0.5", 1,
                               [](AgentxPdu &b) { b.vb_head(2, "3", false).u32(1); });
         },
         false},
        {"NameFirstArcLargest",
         [] {
             // With this first number a product by 40 would wrap around in 32 bits, so the range
             // has to be checked on the number itself and not on the combined result.
             return notify_pdu(E + ".0.5", 1,
                               [](AgentxPdu &b) { b.vb_head(2, "4294967295.1", false).u32(1); });
         },
         false},
        {"ValueSecondArcForty",
         [] {
             return notify_pdu(E + ".0.5", 1, [](AgentxPdu &b) { b.objid(E + ".1", "1.40.5"); });
         },
         false},
        {"ValueFirstArcThree",
         [] { return notify_pdu(E + ".0.5", 1, [](AgentxPdu &b) { b.objid(E + ".1", "3.1"); }); },
         false},
        {"EnterpriseSecondArcForty", [] { return notify_pdu("1.40.3.0.7", 1); }, false},
        {"EnterpriseUnderZero", [] { return notify_pdu("0.40.7", 1); }, false},
        {"EnterpriseFirstArcThree", [] { return notify_pdu("3.1.7", 1); }, false},
        {"SecondArcThirtyNine",
         [] {
             return notify_pdu("1.39.3.0.7", 1, [](AgentxPdu &b) { b.objid(E + ".1", "0.39"); });
         },
         true},
        {"FirstArcTwo",
         [] {
             // Under a first number of 2 there is no upper bound for the second, up to the largest
             // 32-bit value.
             return notify_pdu("2.40.0.7", 1,
                               [](AgentxPdu &b) { b.objid("2.999", "2.4294967295"); });
         },
         true},
        {"OneSubIdentifierUpToTwo",
         [] {
             // A single sub-identifier has no second number to check; the first one still has to
             // be at most 2.
             return notify_pdu(E + ".0.5", 1,
                               [](AgentxPdu &b) { b.vb_head(2, "2", false).u32(1); });
         },
         true},
    };
    set_host("192.0.2.7");
    for (const auto &c : cases) {
        Decoded d = decoded(c.pdu());
        // The daemon's check and the library helper must agree case by case; EXPECT lets the
        // remaining cases run after a mismatch.
        EXPECT_EQ(d.sendable, c.built) << c.name;
        EXPECT_EQ(library_trap_pdu(d.trap) != nullptr, c.built) << c.name;
    }
    set_host("");
}

// Address texts of the configuration: IPv4 and IPv6 addresses, the latter
// bare or in brackets, with a scope where they need one, all to port 162.
// Text with a colon or a bracket is never looked up as a host name. What
// is refused says why, as the trap sender's error line and nuvctl check do.
TEST(TrapTarget, AddressTexts)
{
    // The index of the loopback interface is looked up and not assumed, as the scoped rows expect
    // it as their scope. Without an interface named lo the test fails right here.
    const uint32_t lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    // The upper rows are accepted, the lower ones refused with a reason. The accepted address is
    // given in the form inet_ntop prints, so long and upper-case spellings come back shortened.
    // febf::1 is the upper end of the link-local range fe80::/10. In fe80::1%25lo the text after
    // the percent sign is taken literally as an interface name, so it finds none. Brackets belong
    // to IPv6 and must enclose the scope as well.
    struct Case {
        const char *text;
        int family; // 0: not usable
        const char *address;
        uint32_t scope;  // IPv6: the interface index
        const char *why; // not usable: the reason
    } cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1", 0, nullptr},
        {"192.0.2.255", AF_INET, "192.0.2.255", 0, nullptr},
        {"::1", AF_INET6, "::1", 0, nullptr},
        {"[::1]", AF_INET6, "::1", 0, nullptr},
        {"[2001:db8::5]", AF_INET6, "2001:db8::5", 0, nullptr},
        {"2001:0db8:0000:0000:0000:0000:0000:0005", AF_INET6, "2001:db8::5", 0, nullptr},
        {"::ffff:192.0.2.7", AF_INET6, "::ffff:192.0.2.7", 0, nullptr},
        {"fe80::1%lo", AF_INET6, "fe80::1", lo, nullptr},
        {"[fe80::1%lo]", AF_INET6, "fe80::1", lo, nullptr},
        {"fe80::1%1", AF_INET6, "fe80::1", 1, nullptr},
        {"FE80::A:1%lo", AF_INET6, "fe80::a:1", lo, nullptr},
        {"ff02::1%lo", AF_INET6, "ff02::1", lo, nullptr},
        {"2001:db8::5%1", AF_INET6, "2001:db8::5", 1,
         nullptr}, // a number, as the C library takes it
        {"fe80::1", 0, "", 0, TRAP_ADDRESS_NO_SCOPE},
        {"[fe80::1]", 0, "", 0, TRAP_ADDRESS_NO_SCOPE},
        {"febf::1", 0, "", 0, TRAP_ADDRESS_NO_SCOPE},
        {"ff02::1", 0, "", 0, TRAP_ADDRESS_NO_SCOPE},
        {"ff01::2", 0, "", 0, TRAP_ADDRESS_NO_SCOPE},
        {"fe80::1%nosuch", 0, "", 0, TRAP_ADDRESS_NO_INTERFACE},
        {"[fe80::1%nosuch]", 0, "", 0, TRAP_ADDRESS_NO_INTERFACE},
        {"fe80::1%", 0, "", 0, TRAP_ADDRESS_NO_INTERFACE},
        {"fe80::1%25lo", 0, "", 0, TRAP_ADDRESS_NO_INTERFACE},
        {"::1%lo", 0, "", 0, TRAP_ADDRESS_SCOPE_UNUSED},
        {"2001:db8::5%lo", 0, "", 0, TRAP_ADDRESS_SCOPE_UNUSED},
        {"[fe80::1]%lo", 0, "", 0, TRAP_ADDRESS_UNKNOWN},
        {"%lo", 0, "", 0, TRAP_ADDRESS_UNKNOWN},
        {"[::1", 0, "", 0, TRAP_ADDRESS_UNKNOWN},
        {"::1]", 0, "", 0, TRAP_ADDRESS_UNKNOWN},
        {"[]", 0, "", 0, TRAP_ADDRESS_UNKNOWN},
        {"[127.0.0.1]", 0, "", 0, TRAP_ADDRESS_UNKNOWN},
        {"2001:db8::zz", 0, "", 0, TRAP_ADDRESS_UNKNOWN},
        {":::", 0, "", 0, TRAP_ADDRESS_UNKNOWN},
        {"[", 0, "", 0, TRAP_ADDRESS_UNKNOWN},
        {":", 0, "", 0, TRAP_ADDRESS_UNKNOWN},
    };
    for (const Case &c : cases) {
        TrapTarget t = trap_target(c.text, "community");
        // The community is kept for refused addresses too, so this check stands before the two
        // outcomes part.
        EXPECT_EQ(t.community, "community");
        if (c.family == 0) {
            EXPECT_FALSE(t.valid) << c.text;
            // Compares the text of the reason, not the pointer; a null reason would count as a
            // mismatch.
            EXPECT_STREQ(t.why, c.why) << c.text;
            continue;
        }
        // ASSERT here and on the family below, because the casts that follow are meaningful just
        // for an address of the expected kind.
        ASSERT_TRUE(t.valid) << c.text << ": " << t.why;
        EXPECT_EQ(t.why, nullptr) << c.text;
        ASSERT_EQ(t.address.ss_family, c.family) << c.text;
        // Starts out empty, so a failed conversion shows up as a wrong address and not as leftover
        // characters.
        char text[INET6_ADDRSTRLEN] = {};
        uint16_t port = 0;
        if (c.family == AF_INET) {
            const auto *sin = reinterpret_cast<const sockaddr_in *>(&t.address);
            // The length must be that of the family's own structure and not of the larger storage
            // around it, since it describes the address to the socket calls.
            EXPECT_EQ(t.address_len, sizeof(sockaddr_in)) << c.text;
            inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
            port = ntohs(sin->sin_port);
        } else {
            const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(&t.address);
            EXPECT_EQ(t.address_len, sizeof(sockaddr_in6)) << c.text;
            inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text));
            port = ntohs(sin6->sin6_port);
            // Zero for addresses that need no scope; otherwise the interface index, whether it was
            // written as a name (lo) or as a number (1).
            EXPECT_EQ(sin6->sin6_scope_id, c.scope) << c.text;
        }
        EXPECT_STREQ(text, c.address) << c.text;
        EXPECT_EQ(port, TRAP_PORT) << c.text;
    }
}

} // namespace
