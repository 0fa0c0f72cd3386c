/*
 * Judges the code under test by the driver's records: the writes it made, the reads it was given
 * and the number of process starts that were refused. One check covers a single handled packet,
 * the other a whole exchange in which the BMC's requests came between. Both call fuzz_fail() on a
 * mismatch and must run before the driver is reset, which would empty the records.
 */
#include "tests/fuzz/fuzz_requests.h"

#include "proxy/packet.h"
#include "tests/fuzz/fuzz_driver.h"
#include "tests/fuzz/fuzz_support.h"

void fuzz_check_requests(const std::vector<uint8_t> &packet, unsigned long spawns)
{
    const std::vector<std::vector<uint8_t>> &writes = fuzz_driver_writes();
    // A packet no longer than its header counts as command 0, so its command field is not read.
    uint16_t cmd = packet.size() > PKT_HDR_SIZE ? packet_cmdno(packet.data()) : 0;
    if (cmd == TLNK_OVL_LOG) {
        if (writes.size() != 1 || writes[0].size() != PKT_LOG_REPLY_SIZE ||
            packet_cmdno(writes[0].data()) != TLNK_OVL_LOG_REPLY ||
            packet_pktsize(writes[0].data()) != PKT_LOG_REPLY_SIZE ||
            packet_svc(writes[0].data()) != PKT_SVC_PROXY)
            fuzz_fail("a log line must be answered once with its reply");
        if (fuzz_refused_spawns != spawns)
            fuzz_fail("a log line started a process");
        return;
    }
    if (cmd == TLNK_SHUTDOWN) {
        // The cast makes the expected seqno wrap as a 16-bit field does: 0xFFFF is answered with
        // 0.
        if (writes.size() != 1 || writes[0].size() != PKT_SHUTDOWN_REPLY_SIZE ||
            packet_cmdno(writes[0].data()) != TLNK_SHUTDOWN_REPLY ||
            packet_pktsize(writes[0].data()) != PKT_SHUTDOWN_REPLY_SIZE ||
            packet_seqno(writes[0].data()) !=
                static_cast<uint16_t>(packet_seqno(packet.data()) + 1))
            fuzz_fail("a shutdown order must be answered once with its reply");
        uint32_t action = get_le32(packet.data() + PKT_OFF_ACTION);
        // Action 0, 1 or 3 starts a timer; action 2, abort alone, does not.
        bool start = (action & 1) != 0 || (action & 2) == 0;
        if ((fuzz_refused_spawns - spawns == 1) != start)
            fuzz_fail("a shutdown order starts one timer unless it only aborts");
        return;
    }
    if (!writes.empty())
        fuzz_fail("only log lines and shutdown orders are answered");
    if (fuzz_refused_spawns != spawns)
        fuzz_fail("a packet other than a shutdown order started a process");
}

size_t fuzz_check_exchange_requests()
{
    const std::vector<std::vector<uint8_t>> &writes = fuzz_driver_writes();
    size_t n = 0;
    // Also the index of the latest reply in writes: entry 0 is the exchange's own request, so the
    // first reply is entry 1.
    size_t answered = 0;
    // Each request is answered as it is read: one read as the channel hung
    // up takes no reply (its failure is dropped), and none is read after.
    for (const FuzzRead &r : fuzz_driver_reads()) {
        // The sizes are cast to int so that a failed read's -1 compares as negative and is
        // skipped.
        if (r.result <= static_cast<int>(PKT_HDR_SIZE) || r.result > static_cast<int>(PKT_MAX_SIZE))
            continue;
        uint16_t cmd = packet_cmdno(r.packet.data());
        if (cmd != TLNK_OVL_LOG && cmd != TLNK_SHUTDOWN)
            continue;
        // Counted before the hang-up test, so the result includes a request that got no reply.
        n++;
        if (r.hung_up)
            continue;
        answered++;
        if (writes.size() <= answered)
            fuzz_fail("a request read in an exchange must be answered");
        const std::vector<uint8_t> &w = writes[answered];
        bool ok =
            cmd == TLNK_OVL_LOG
                ? w.size() == PKT_LOG_REPLY_SIZE && packet_cmdno(w.data()) == TLNK_OVL_LOG_REPLY
                : w.size() == PKT_SHUTDOWN_REPLY_SIZE &&
                      packet_cmdno(w.data()) == TLNK_SHUTDOWN_REPLY &&
                      packet_seqno(w.data()) ==
                          static_cast<uint16_t>(packet_seqno(r.packet.data()) + 1);
        if (!ok)
            fuzz_fail("a request read in an exchange must be answered with its reply, in order");
    }
    // A log line and a shutdown order, both answered, make three writes; no write at all fails
    // here too.
    if (writes.size() != answered + 1)
        fuzz_fail("an exchange writes its request and the replies to the requests read, no more");
    return n;
}
