// libFuzzer target: the forward daemon's reading of the BMC's answers to its
// greeting (do_hello_fwd) and to its farewell (go_bye, forward form).
//
// Input: byte 0 chooses the exchange (bit 0: farewell) and sets the debug
// switches (bit 1 debug lines, bit 2 channel dump); the rest is the BMC's
// answers in the form of fuzz_driver.h (silence and hang-ups included).
// Checked: the result is 0 or -1; the greeting writes one SNMP_HELLO_HELLO
// request, reads at most 30 answers (besides the BMC's requests and its
// other packets, which are no answer and use up no wait) and leaves the
// channel claimed; the farewell writes one SNMP_HELLO_BYE request, reads
// up to the answer to it (setting other packets aside) and releases the
// channel; each log line or shutdown order read meanwhile is answered once,
// in order, after the request, and nothing else is written; no descriptor
// is left open. The target runs inside the sandbox runner only: the BMC's
// shutdown orders reach the start of a shutdown timer (refused here).
#include "nuvd/hello_fwd.h"
#include "platform/kzo_driver.h"
#include "proxy/channel_ends.h"
#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "tests/fuzz/fuzz_driver.h"
#include "tests/fuzz/fuzz_requests.h"
#include "tests/fuzz/fuzz_support.h"

namespace
{

// The request went out first; the BMC's requests read meanwhile were
// answered after it. Returns their number.
size_t check_request(uint16_t operation)
{
    const std::vector<std::vector<uint8_t>> &writes = fuzz_driver_writes();
    if (writes.empty() || writes[0].size() != PKT_FWD_CTRL_SIZE ||
        packet_cmdno(writes[0].data()) != SNMP_HELLO ||
        get_le16(writes[0].data() + PKT_OFF_OPERATION) != operation)
        fuzz_fail("one request of the forward control form must be written");
    return fuzz_check_exchange_requests();
}

// Reads that took a wait: answers (HELLO_RESPONSE, or too short to tell,
// nothing and failures included).
size_t answer_reads()
{
    size_t n = 0;
    for (const FuzzRead &r : fuzz_driver_reads())
        n += r.result < static_cast<int>(PKT_OFF_CMDNO + 2) ||
             r.packet.size() < PKT_OFF_CMDNO + 2 || packet_cmdno(r.packet.data()) == HELLO_RESPONSE;
    return n;
}

// The farewell reads until the answer to the farewell itself: every read
// before its last one brought another packet, set aside.
bool farewell_reads_ok()
{
    const std::vector<FuzzRead> &reads = fuzz_driver_reads();
    for (size_t i = 0; i + 1 < reads.size(); i++) {
        const FuzzRead &r = reads[i];
        if (r.result < static_cast<int>(PKT_OFF_CMDNO + 2) || r.packet.size() < PKT_OFF_CMDNO + 2 ||
            packet_cmdno(r.packet.data()) == HELLO_RESPONSE)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_require_sandbox("nuvd_hello_fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    int fds = fuzz_lowest_free_fd();
    {
        FuzzGuard guard;
        fuzz_driver_load(data + 1, size - 1);
        proxy_debug_on = data[0] & 2;
        proxy_channel_dump_on = data[0] & 4;
        int bmc = kzo_driver_open("fuzz channel");
        if (data[0] & 1) {
            int rc = go_bye(bmc, 0);
            if (rc != 0 && rc != -1)
                fuzz_fail("go_bye result out of range");
            check_request(SNMP_HELLO_BYE);
            if (!farewell_reads_ok() || fuzz_driver_open_count() != 0)
                fuzz_fail("the farewell reads up to its answer and releases the channel");
        } else {
            // No sub-agent: the AgentX data read meanwhile finds no socket.
            int rc = do_hello_fwd(bmc, -1);
            if (rc != 0 && rc != -1)
                fuzz_fail("do_hello_fwd result out of range");
            check_request(SNMP_HELLO_HELLO);
            if (answer_reads() > HELLO_RETRIES_MAX || fuzz_driver_open_count() != 1)
                fuzz_fail("the greeting reads at most 30 answers and keeps the channel");
        }
        proxy_debug_on = proxy_channel_dump_on = false;
        fuzz_driver_reset();
    }
    if (fuzz_lowest_free_fd() != fds)
        fuzz_fail("a descriptor was left open");
    return 0;
}
