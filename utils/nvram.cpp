#include "utils/nvram.h"

#include "platform/clock.h"
#include "utils/byte_order.h"
#include "utils/debug_log.h"
#include "utils/kzo_channel.h"
#include "utils/kzo_request.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{

// Offsets of the pass-through packet.
constexpr int KCS_OFF_NETFN = 8;
constexpr int KCS_OFF_CMD = 9;
// In an answer the completion code sits at offset 10, where a request already has its data, so
// answer data starts one byte later than request data.
constexpr int KCS_OFF_CCODE = 10;
constexpr int KCS_OFF_DATA = 11;

// Bytes of an OEM NVRAM request around the name, and of its answer before
// the value.
constexpr size_t NVRAM_REQ_OVERHEAD = 4;
constexpr size_t NVRAM_RESP_OVERHEAD = 5;
constexpr int NVRAM_RESP_OFF_STATUS = 1;
constexpr int NVRAM_RESP_OFF_LEN = 2;
constexpr int NVRAM_RESP_OFF_VALUE = 4;

constexpr int EV_READ_ATTEMPTS = 3;
constexpr unsigned EV_RETRY_PAUSE_S = 1;

// Message IDs run 1 to 64, then start again at 1.
int kcs_msg_id = 0;

int kcs_next_msg_id()
{
    kcs_msg_id++;
    if (kcs_msg_id > 64)
        kcs_msg_id = 1;
    return kcs_msg_id;
}

// Needs room for usReqDataLen + 10 bytes at pkt; the caller checks the length beforehand, as
// nothing is checked here.
void kcs_build(uint8_t *pkt, const KcsRequest &req, int msg_id)
{
    // The 10 is the 8-byte header plus the net function and command bytes: 10 bytes of request
    // data make a packet of 20.
    put_le16(pkt + 0, static_cast<uint16_t>(req.usReqDataLen + 10));
    put_le16(pkt + 2, static_cast<uint16_t>(msg_id));
    put_le16(pkt + 4, 0x0000);
    put_le16(pkt + 6, KCS_SVC);
    // The net function fills the upper six bits, above the two LUN bits, which stay 0: 0x36 is
    // sent as 0xD8.
    pkt[KCS_OFF_NETFN] = static_cast<uint8_t>(req.ucNetFn << 2);
    pkt[KCS_OFF_CMD] = req.ucCmd;
    if (req.usReqDataLen > 0)
        memcpy(pkt + 10, req.pucReqData, req.usReqDataLen);
}

// Sends the packet as KZO_CMD_RAW so that getResponse() leaves the header from kcs_build() alone;
// otherwise it would overwrite the message ID with its fixed sequence number. The count is zeroed
// first, so a failed attempt leaves none from an earlier one.
int kcs_attempt(int fd, std::vector<uint8_t> &pkt, int pktsize, std::vector<uint8_t> &resp,
                int *received)
{
    *received = 0;
    int rc =
        getResponse(fd, KZO_CMD_RAW, pkt.data(), pktsize, resp.data(), KCS_PACKET_SIZE, received);
    debug_log("utils: OsKcsExecCmd_TLNK(): bReVal from getResponse is [%d]\n", rc);
    return rc;
}

// Gives null for a selector other than 8, 9 or 10; callers test for that before the name reaches
// strlen().
const char *interval_name(int selector)
{
    switch (selector) {
    case 10:
        return EV_INTERVAL_10;
    case 9:
        return EV_INTERVAL_9;
    case 8:
        return EV_INTERVAL_8;
    default:
        return nullptr;
    }
}

} // namespace

int OsKcsExecCmd_TLNK(int fd, const KcsRequest &req)
{
    // The request data must fit the packet buffer after the IPMI bytes.
    if (req.usReqDataLen > KCS_MAX_REQUEST_DATA ||
        (req.usReqDataLen > 0 && req.pucReqData == nullptr))
        return -1;

    // One ID serves both attempts below, because the retry resends the packet unchanged and the
    // answer is compared with this same ID.
    int msg_id = kcs_next_msg_id();
    std::vector<uint8_t> pkt;
    std::vector<uint8_t> resp;
    if (!kzo_buffer_alloc(pkt, KCS_PACKET_SIZE) || !kzo_buffer_alloc(resp, KCS_PACKET_SIZE))
        return -1;
    kcs_build(pkt.data(), req, msg_id);
    int pktsize = req.usReqDataLen + 10;

    int received = 0;
    int rc = kcs_attempt(fd, pkt, pktsize, resp, &received);
    if (rc != 0) {
        rc = kcs_attempt(fd, pkt, pktsize, resp, &received);
        if (rc != 0)
            return rc;
    }

    // Only the first 512 bytes of a longer packet reach the response buffer.
    int in_buffer = std::min(received, KCS_PACKET_SIZE);
    // These reads stay inside the buffer even for a short answer, since it is always 512 bytes;
    // the length test below decides whether the values count.
    uint16_t seqno = get_le16(resp.data() + 2);
    // An answer carries the request's net function plus one: a request with 0x36 expects 0x37,
    // which arrives as 0xDC and is shifted back here.
    uint8_t netfn = static_cast<uint8_t>(resp[KCS_OFF_NETFN] >> 2);
    uint8_t cmd = resp[KCS_OFF_CMD];
    // An answer too short to hold the completion code fails like a mismatch.
    if (in_buffer < KCS_OFF_DATA || seqno != msg_id || netfn != req.ucNetFn + 1 ||
        cmd != req.ucCmd) {
        debug_log("utils: OsKcsExecCmd_TLNK(): KCS TLNK: Expected Cmd (0x%x), Msg ID (0x%x)\n",
                  req.ucCmd, msg_id);
        debug_log("utils: OsKcsExecCmd_TLNK(): KCS TLNK: Received Cmd (0x%x), Msg ID (0x%x)\n", cmd,
                  seqno);
        return 1;
    }

    if (req.pucCompletionCode != nullptr)
        *req.pucCompletionCode = resp[KCS_OFF_CCODE];
    // The data length is what actually arrived after the completion code;
    // at most that much, and at most the caller's buffer size, is copied.
    // The rest of the caller's buffer is cleared.
    uint16_t data_len = static_cast<uint16_t>(in_buffer - KCS_OFF_DATA);
    // This is the length that arrived, not the length copied, so a value above usRespDataSize
    // tells the caller that its buffer got only the first part.
    if (req.pusRecvDataLen != nullptr)
        *req.pusRecvDataLen = data_len;
    // With no answer data the caller's buffer is left as it was, not cleared.
    if (data_len != 0 && req.pucRespData != nullptr) {
        size_t n = std::min<size_t>(data_len, req.usRespDataSize);
        memcpy(req.pucRespData, resp.data() + KCS_OFF_DATA, n);
        memset(req.pucRespData + n, 0, req.usRespDataSize - n);
    }
    return 0;
}

int OsExecuteOEMNVRAMAccessCommand(int fd, const uint8_t *req, uint16_t req_len, uint8_t *resp,
                                   uint16_t resp_size)
{
    uint16_t recv_len = 0;
    // Starts as a value other than CCODE_OK, so success needs a completion code really taken from
    // an answer.
    uint8_t ccode = 0xFF;
    KcsRequest kcs{NVRAM_NETFN, NVRAM_CMD, req, req_len, resp, resp_size, &recv_len, &ccode};
    int bRet = 1;
    if (OsKcsExecCmd_TLNK(fd, kcs) == 0 && ccode == CCODE_OK) {
        debug_log("utils: OsExecuteOEMNVRAMAccessCommand:  OsKcsExecCmd_TLNK returned 0. "
                  "ucCompletionCode[%d] = CCODE_OK!\n",
                  0);
        bRet = 0;
    }
    debug_log("utils: OsExecuteOEMNVRAMAccessCommand:  returns bRet [%d]\n", bRet);
    return bRet;
}

// On a return of 1 neither dest nor *status has been set. On 0 the caller must still look at
// *status, and at *value_len to see whether dest was filled.
int OsGetEV(int fd, const char *name, uint8_t *dest, uint16_t dest_size, uint8_t *status,
            uint64_t *value_len)
{
    *value_len = 0;
    size_t name_len = strlen(name);
    size_t req_len = name_len + NVRAM_REQ_OVERHEAD;
    size_t resp_size = dest_size + NVRAM_RESP_OVERHEAD;
    // The request must fit one pass-through packet and the answer's size a
    // 16-bit field.
    if (req_len > KCS_MAX_REQUEST_DATA || resp_size > 0xFFFF)
        return 1;
    std::vector<uint8_t> req;
    std::vector<uint8_t> resp;
    if (!kzo_buffer_alloc(req, req_len) || !kzo_buffer_alloc(resp, resp_size))
        return 1;

    // Request layout: subcommand, 16-bit size, name, NUL. Reading the 6-character EV_REV_MODE into
    // one byte takes 6 + 4 = 10 bytes, with the NUL at offset 9, and a 6-byte answer buffer.
    req[0] = NVRAM_SUBCMD_GET;
    put_le16(req.data() + 1, dest_size);
    memcpy(req.data() + 3, name, name_len);
    req[3 + name_len] = 0x00;
    if (OsExecuteOEMNVRAMAccessCommand(fd, req.data(), static_cast<uint16_t>(req_len), resp.data(),
                                       static_cast<uint16_t>(resp_size)) != 0)
        return 1;

    *status = resp[NVRAM_RESP_OFF_STATUS];
    debug_log("utils: OsGetEV(): After OsExecuteOEMNVRAMAccessCommand:  pucStatus is [0x%x]\n",
              *status);
    if (*status == 0) {
        uint16_t stored = get_le16(resp.data() + NVRAM_RESP_OFF_LEN);
        // A stored value larger than dest is not cut to fit: dest stays untouched and *value_len
        // stays 0, yet the function returns 0.
        if (stored > dest_size) {
            debug_log("utils: OsGetEV():  WARNING: %s %d bytes, buffer is %d bytes\n", name, stored,
                      dest_size);
        } else {
            if (stored > 0)
                memcpy(dest, resp.data() + NVRAM_RESP_OFF_VALUE, stored);
            *value_len = stored;
        }
    }
    return 0;
}

int OsSetEV(int fd, const char *name, const uint8_t *value, uint16_t value_len, uint8_t *status)
{
    size_t name_len = strlen(name);
    size_t req_len = value_len + name_len + NVRAM_REQ_OVERHEAD;
    // Needs no 16-bit check of its own: the limit on req_len keeps value_len below 499, so this
    // stays below 504.
    size_t resp_size = value_len + NVRAM_RESP_OVERHEAD;
    // The request must fit one pass-through packet.
    if (req_len > KCS_MAX_REQUEST_DATA)
        return 1;
    std::vector<uint8_t> req;
    std::vector<uint8_t> resp;
    if (!kzo_buffer_alloc(req, req_len) || !kzo_buffer_alloc(resp, resp_size))
        return 1;

    req[0] = NVRAM_SUBCMD_SET;
    put_le16(req.data() + 1, value_len);
    memcpy(req.data() + 3, name, name_len);
    req[3 + name_len] = 0x00;
    // The value follows the name's NUL. A 4-byte interval under a 6-character name starts at
    // offset 10 and makes a 14-byte request.
    if (value_len > 0)
        memcpy(req.data() + 4 + name_len, value, value_len);
    if (OsExecuteOEMNVRAMAccessCommand(fd, req.data(), static_cast<uint16_t>(req_len), resp.data(),
                                       static_cast<uint16_t>(resp_size)) != 0)
        return 1;

    *status = resp[NVRAM_RESP_OFF_STATUS];
    return 0;
}

RevModeSetting readRevModeConfig()
{
    RevModeSetting r;
    int fd = openMP();
    if (fd < 0) {
        r.read = REV_MODE_NO_CHANNEL;
        return r;
    }

    uint8_t value = 0;
    uint64_t len = 0;
    int rc = 1;
    for (int left = EV_READ_ATTEMPTS - 1; left >= 0; left--) {
        rc = OsGetEV(fd, EV_REV_MODE, &value, 1, &r.status, &len);
        if (rc == 0)
            break;
        debug_log("utils: getRevModeConfig(): retries [%d]\n", left);
        clock_sleep(EV_RETRY_PAUSE_S);
    }

    if (rc != 0) {
        r.read = REV_MODE_EXCHANGE_FAILED;
    } else if (r.status == NVRAM_STATUS_NOT_FOUND) {
        debug_log("utils: getRevModeConfig(): GetEV Success! EV Not Found. Creating EV, "
                  "disabled.\n");
        setRevModeConfig(0);
    } else if (r.status != 0) {
        debug_log("utils: getRevModeConfig(): Get NUV EV Failed! return status [0x%x]\n", r.status);
        r.read = REV_MODE_BMC_STATUS;
    } else {
        debug_log("utils: getRevModeConfig(): GetEV Success! EV value is [0x%x]\n", value);
        r.value = value;
    }
    closeMP(fd);
    return r;
}

int getRevModeConfig()
{
    return readRevModeConfig().value;
}

int setRevModeConfig(uint8_t value)
{
    int fd = openMP();
    if (fd < 0)
        return 1;

    uint8_t status = 0;
    if (OsSetEV(fd, EV_REV_MODE, &value, 1, &status) != 0) {
        closeMP(fd);
        return 1;
    }
    int result = 0;
    if (status != 0) {
        debug_log("utils: setRevModeConfig(): setEV Failed with error [0x%x]!\n", status);
        result = 1;
    } else {
        debug_log("utils: setRevModeConfig(): SetEV Success!\n");
    }
    closeMP(fd);
    return result;
}

int setIntervalEV(int selector, uint64_t value)
{
    int fd = openMP();
    if (fd < 0)
        return 1;

    uint8_t status = 0;
    const char *name = interval_name(selector);
    if (name != nullptr) {
        uint8_t bytes[4];
        // Keeps the low 32 bits, least significant byte first: 300 is stored as 2C 01 00 00, and
        // 0x100000005 as 5.
        put_le32(bytes, static_cast<uint32_t>(value));
        if (OsSetEV(fd, name, bytes, sizeof(bytes), &status) != 0) {
            closeMP(fd);
            return 1;
        }
    }
    int result = 0;
    if (status == 0) {
        debug_log("utils: setIntervalEV(): Set PeriodicTrapInterval EV Success!\n");
    } else {
        debug_log("utils: setIntervalEV(): Set Periodic Trap Interval Failed with error [0x%x]!\n",
                  status);
        // Unlike the debug log, this goes to standard output, and it is flushed at once so that it
        // shows before any later output.
        printf("Set Periodic Trap Interval Failed with error [0x%x]!\n", status);
        fflush(stdout);
        result = 1;
    }
    closeMP(fd);
    return result;
}

int64_t getIntervalEV(int selector)
{
    int fd = openMP();
    debug_log("utils: getIntervalEV(): openMP returns kzo_fd [%d].\n", fd);
    int64_t result = 0;
    if (fd >= 0) {
        const char *name = interval_name(selector);
        // Zero-filled so that a shorter stored value still reads correctly: the two bytes 2C 01
        // give 300.
        uint8_t value[4] = {0, 0, 0, 0};
        uint8_t status = 0;
        uint64_t len = 0;
        int rc = 0;
        // Without a name the loop never runs, rc and status stay 0, and the zeros in value give
        // the result 0.
        for (int left = EV_READ_ATTEMPTS - 1; left >= 0 && name != nullptr; left--) {
            rc = OsGetEV(fd, name, value, sizeof(value), &status, &len);
            if (rc == 0)
                break;
            debug_log("utils: getIntervalEV(): retries [%d]\n", left);
            clock_sleep(EV_RETRY_PAUSE_S);
        }

        if (rc != 0) {
            result = 0;
        } else if (status == NVRAM_STATUS_NOT_FOUND) {
            debug_log("utils: getIntervalEV(): GetEV Success! EV Not Found. Creating EV, "
                      "disabled.\n");
            // Creates the variable through a second channel, opened while fd is still held. A
            // failure is reported, but the result stays 0.
            if (setIntervalEV(selector, 0) != 0) {
                printf("Create and Set Interval EV Failed!\n");
                fflush(stdout);
                debug_log("utils: getIntervalEV(): Create and Set Interval EV Failed!.\n");
            }
        } else if (status != 0) {
            debug_log("utils: getIntervalEV(): Get Periodic Trap Interval Failed! return status "
                      "[0x%x]\n",
                      status);
            printf(" Get Periodic Trap Interval Failed! return status [0x%x]\n", status);
            fflush(stdout);
        } else {
            uint32_t interval = get_le32(value);
            debug_log("utils: getIntervalEV(): GetEV Success! EV value is [0x%x]\n", interval);
            // Widening from unsigned 32 bits keeps large intervals positive: 0xFFFFFFFF returns
            // 4294967295, not -1.
            result = interval;
        }
        closeMP(fd);
    }
    debug_log("utils: getIntervalEV(): return interval [%ld]\n", static_cast<long>(result));
    return result;
}
