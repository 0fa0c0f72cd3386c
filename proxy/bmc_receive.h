// The receive step both daemons run when their BMC channel is readable:
// one packet read (readMP), its size checked, its header dumped and its
// class told by its command number. AgentX data is checked further: pktsize
// and agentx_resp_len must lie within the bytes received (the PDU after the
// 16-byte header), and the packet must carry no error. Every refusal is
// logged here, in the texts "bmc_recv" has in both daemons; what to do
// with each class of packet is the daemon's own choice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "proxy/packet.h"

enum BmcPacketClass {
    BMC_PACKET_NONE,     // nothing to act on: no channel, no memory, a failed read,
                         // or a packet too short or too long to dispatch
    BMC_PACKET_REFUSED,  // AgentX data refused: bounds or an error (logged)
    BMC_PACKET_HELLO,    // a greeting or farewell answer (an error in it logged)
    BMC_PACKET_AGENTX,   // AgentX data, sound: the PDU is `pdu_len` bytes at offset 16
    BMC_PACKET_LOG,      // a BMC event-log line (TLNK_OVL_LOG)
    BMC_PACKET_SHUTDOWN, // a BMC shutdown order (TLNK_SHUTDOWN)
};

struct BmcPacket {
    // The receive buffer, filled whole by the read (readMP() zeroes what the
    // packet leaves), so it is not zeroed beforehand.
    std::array<uint8_t, PKT_MAX_SIZE> bytes;
    int received = 0; // what readMP() returned
    BmcPacketClass cls = BMC_PACKET_NONE;
    int status = 0;     // -1 for a failure (logged; errno holds the packet's error), else 0
    size_t pdu_len = 0; // BMC_PACKET_AGENTX: length of the PDU
};

// Receives one packet on `channel` (nothing when it is negative) into `p`.
void bmc_receive(int channel, BmcPacket *p);

// The PDU of a BMC_PACKET_AGENTX packet.
inline uint8_t *bmc_packet_pdu(BmcPacket &p)
{
    return p.bytes.data() + PKT_OFF_PAYLOAD;
}
