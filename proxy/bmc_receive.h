// The receive step both daemons run when their BMC channel is readable:
// one packet read (readMP), its size checked, its header dumped, and its
// command number looked up in one table (bmc_receive.cpp), whose row gives
// the packet's class and the check it passes. AgentX data is checked
// further: pktsize and agentx_resp_len must lie within the bytes received
// (the PDU after the 16-byte header), and the packet must carry no error.
// Every refusal is logged here, in the texts "bmc_recv" has in both
// daemons. A request of the BMC's own (an event-log line, a shutdown order)
// is carried out by the handler its row names (bmc_request_carry_out), the
// one way both daemons' receive and the control exchange carry one out;
// what to do with AgentX data is the daemon's own choice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "proxy/packet.h"

enum BmcPacketClass {
    BMC_PACKET_NONE,    // nothing to act on: no channel, a failed read, or a
                        // packet too short or too long to dispatch
    BMC_PACKET_REFUSED, // AgentX data refused: bounds or an error (logged)
    BMC_PACKET_HELLO,   // a greeting or farewell answer (an error in it logged)
    BMC_PACKET_AGENTX,  // AgentX data, sound: the PDU is `pdu_len` bytes at offset 16
    BMC_PACKET_REQUEST, // a request of the BMC's own, for its row's handler
};

struct BmcPacket {
    // The receive buffer, filled whole by the read (readMP() zeroes what the
    // packet leaves), so it is not zeroed beforehand.
    std::array<uint8_t, PKT_MAX_SIZE> bytes;
    int received = 0; // what readMP() returned
    BmcPacketClass cls = BMC_PACKET_NONE;
    int status = 0; // -1 for a failure (logged), else 0
    // The packet's error: for AgentX data and greeting answers the error it
    // carries (EAGAIN or EMSGSIZE for AgentX data out of bounds), 0 when
    // there is none; for a failed read the read's error number; for every
    // other packet what the read left in errno (normally 0). The step
    // leaves errno set to it, as the daemons' next "bmc_recv: start" line
    // shows.
    int error = 0;
    size_t pdu_len = 0; // BMC_PACKET_AGENTX: length of the PDU
};

// One row of the receive table: a command number, the class of its
// packets, the check they pass before a daemon acts on them (null for
// none), and for a request of the BMC's own (BMC_PACKET_REQUEST) its
// handler, which reads the request of `received` bytes in `packet` itself
// and answers it on `bmc_fc` (null for every other class). A check sets
// the packet's error, its status, and BMC_PACKET_REFUSED for AgentX data
// that does not pass.
struct BmcCommand {
    uint16_t cmdno;
    BmcPacketClass cls;
    void (*check)(BmcPacket *p);
    void (*carry_out)(uint8_t *packet, int received, int bmc_fc);
};

// The row of every command number the table does not list: AgentX data
// whose error is what the read left in errno, errcode unread. Its cmdno is
// not used.
extern const BmcCommand bmc_command_unknown;

// The row of `cmdno`: its own, or bmc_command_unknown.
const BmcCommand &bmc_command(uint16_t cmdno);

// True when the receive step classes the packet of `received` bytes at
// `packet` as a request of the BMC's own: a row with a handler, and a size
// it dispatches (17 to 4096 bytes).
bool bmc_is_request(const uint8_t *packet, int received);

// Carries out the BMC request of `received` bytes at `packet` that came on
// `bmc_fc` with its row's handler, which answers it there (and may reuse
// the buffer for the answer): true when the packet is one
// (bmc_is_request), errno 0 afterwards; false, with nothing done, for
// every other packet.
bool bmc_request_carry_out(uint8_t *packet, int received, int bmc_fc);

// Receives one packet on `channel` (nothing when it is negative) into `p`.
void bmc_receive(int channel, BmcPacket *p);

// Takes into `p` the packet of `received` bytes at `packet` that a control
// exchange read while it waited for its answer, the read's errno `error`,
// as bmc_receive() takes what it reads: the same checks, texts and class.
void bmc_receive_read(const uint8_t *packet, int received, int error, BmcPacket *p);

// The PDU of a BMC_PACKET_AGENTX packet.
inline uint8_t *bmc_packet_pdu(BmcPacket &p)
{
    return p.bytes.data() + PKT_OFF_PAYLOAD;
}
