// libFuzzer target: the reverse daemon's reading of the BMC's answers to its
// greeting (do_hello_rev), to its connect request (do_connect_rev) and to its
// farewell (go_bye, reverse form).
//
// Input: byte 0 chooses the exchange (low two bits: 0 greeting, 1 connect,
// 2 farewell) and sets the debug switches (bit 2 debug lines, bit 3 channel
// dump); the rest is the BMC's answers in the form of fuzz_driver.h
// (silence and hang-ups included). Waits pass at once here, so an exchange
// that waits for ever shows as a time-out of one input.
// Checked: the result is 0 or -1; one request of the reverse control form
// is written, then one answer to each log line or shutdown order read
// meanwhile, in order, and nothing else; the greeting and the connect keep
// the channel claimed, the farewell reads up to the answer to it (setting
// other packets aside) and releases it; no descriptor is left open. The
// target runs inside the sandbox runner only: the BMC's shutdown orders
// reach the start of a shutdown timer (refused here).
#include "nuvrev/trap_session.h"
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
    if (writes.empty() || writes[0].size() != PKT_REV_CTRL_SIZE ||
        packet_cmdno(writes[0].data()) != NUV_HELLO ||
        get_le16(writes[0].data() + PKT_OFF_OPERATION) != operation)
        fuzz_fail("one request of the reverse control form must be written");
    return fuzz_check_exchange_requests();
}

// The farewell reads until the answer to the farewell itself: every read
// before its last one brought another packet, set aside.
bool farewell_reads_ok()
{
    const std::vector<FuzzRead> &reads = fuzz_driver_reads();
    for (size_t i = 0; i + 1 < reads.size(); i++) {
        const FuzzRead &r = reads[i];
        if (r.result < static_cast<int>(PKT_OFF_CMDNO + 2) || r.packet.size() < PKT_OFF_CMDNO + 2 ||
            packet_cmdno(r.packet.data()) == HELLO_RESPONSE_REV)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_require_sandbox("nuvrev_hello_fuzz");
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
        proxy_debug_on = data[0] & 4;
        proxy_channel_dump_on = data[0] & 8;
        int channel = kzo_driver_open("fuzz channel");
        int rc = 0;
        switch (data[0] & 3) {
        case 0:
        case 3:
            rc = do_hello_rev(channel);
            check_request(NUV_HELLO_REV);
            break;
        case 1:
            rc = do_connect_rev(channel, 0);
            check_request(NUV_HELLO_CONNECT);
            break;
        case 2:
            rc = go_bye(channel, 1);
            check_request(NUV_HELLO_BYE);
            if (!farewell_reads_ok() || fuzz_driver_open_count() != 0)
                fuzz_fail("the farewell reads up to its answer and releases the channel");
            break;
        }
        if (rc != 0 && rc != -1)
            fuzz_fail("result out of range");
        if ((data[0] & 3) != 2 && fuzz_driver_open_count() != 1)
            fuzz_fail("the greeting and the connect keep the channel");
        proxy_debug_on = proxy_channel_dump_on = false;
        fuzz_driver_reset();
    }
    if (fuzz_lowest_free_fd() != fds)
        fuzz_fail("a descriptor was left open");
    return 0;
}
