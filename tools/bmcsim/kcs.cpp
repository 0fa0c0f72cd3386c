/*
 * Answers KCS requests, of which only the NVRAM command is carried out. kcs_handle() checks the
 * sizes and builds the answer, kcs_nvram() splits the data and passes it to a get or a set.
 * Failures show at two levels: a malformed or unsupported request gets a completion code and no
 * data, while a variable not found or a failed write gets CCODE_OK with the reason in the status
 * byte.
 */
#include "tools/bmcsim/kcs.h"

#include "tools/bmcsim/nvram_store.h"
#include "tools/bmcsim/packet.h"
#include "utils/byte_order.h"

#include <cstdio>
#include <cstring>

namespace
{

// Splits NVRAM request data into the 16-bit length field, the name and what
// follows the name's terminator. False when there is no terminator or the
// name is empty.
bool nvram_split(const uint8_t *data, size_t len, uint16_t &size, std::string &name, size_t &rest)
{
    // One sub-command byte, two length bytes and at least one more; this also keeps the length
    // given to memchr() from wrapping.
    if (len < 4)
        return false;
    size = get_le16(data + 1);
    const void *nul = memchr(data + 3, 0, len - 3);
    if (!nul)
        return false;
    size_t name_len = static_cast<const uint8_t *>(nul) - (data + 3);
    if (name_len == 0)
        return false;
    name.assign(reinterpret_cast<const char *>(data + 3), name_len);
    // The offset just after the terminator, 3 + 2 + 1 = 6 for "AB". It equals `len` when nothing
    // follows the name.
    rest = 3 + name_len + 1;
    return true;
}

uint8_t nvram_do_get(const std::string &name, size_t extra, std::vector<uint8_t> &resp,
                     std::string &note)
{
    if (extra != 0) {
        note = "NVRAM get with " + std::to_string(extra) + " bytes after the name";
        return CCODE_LENGTH_INVALID;
    }
    const std::vector<uint8_t> *v = nvram_get(name);
    if (!v) {
        resp = {0x00, NVRAM_STATUS_NOT_FOUND, 0x00, 0x00};
        return CCODE_OK;
    }
    // The whole value with its real length, even when the host's buffer is
    // smaller: the host compares the two and warns.
    resp.assign(4 + v->size(), 0);
    // Byte 0 stays 0, the status is at 1, the length at 2..3 and the value from 4: a value of 3
    // bytes makes 7 bytes with 03 00 as its length.
    resp[1] = NVRAM_STATUS_OK;
    put_le16(&resp[2], static_cast<uint16_t>(v->size()));
    std::copy(v->begin(), v->end(), resp.begin() + 4);
    return CCODE_OK;
}

uint8_t nvram_do_set(const std::string &name, uint16_t value_len, const uint8_t *value,
                     size_t avail, std::vector<uint8_t> &resp, std::string &note)
{
    // The length field must agree exactly with the bytes that follow the name, so the copy below
    // stays inside the request.
    if (avail != value_len) {
        note = "NVRAM set of " + std::to_string(value_len) + " value bytes carries " +
               std::to_string(avail);
        return CCODE_LENGTH_INVALID;
    }
    if (value_len > NVRAM_MAX_VALUE) {
        note = "NVRAM set of a value too long to be read back";
        return CCODE_INVALID_FIELD;
    }
    int r = nvram_set(name, std::vector<uint8_t>(value, value + value_len));
    if (r != 0)
        note = "NVRAM file could not be rewritten";
    resp = {0x00, r == 0 ? NVRAM_STATUS_OK : NVRAM_STATUS_WRITE_FAILED};
    return CCODE_OK;
}

} // namespace

uint8_t kcs_nvram(const uint8_t *data, size_t len, std::vector<uint8_t> &resp, std::string &note)
{
    resp.clear();
    uint16_t size = 0;
    std::string name;
    size_t rest = 0;
    if (!nvram_split(data, len, size, name, rest)) {
        note = "NVRAM request without a terminated name";
        return CCODE_LENGTH_INVALID;
    }
    // Reading the first byte is fine here because the split needs at least 4 bytes. It also means
    // that a bad name is reported before an unknown sub-command.
    if (data[0] == NVRAM_SUB_GET)
        return nvram_do_get(name, len - rest, resp, note);
    if (data[0] == NVRAM_SUB_SET)
        return nvram_do_set(name, size, data + rest, len - rest, resp, note);
    char buf[64];
    snprintf(buf, sizeof(buf), "NVRAM sub-command 0x%02x", data[0]);
    note = buf;
    return CCODE_INVALID_FIELD;
}

void kcs_handle(int, const uint8_t *req, size_t len, DispatchResult &out)
{
    // Without the netfn and command there is nothing to put into an answer, so none is sent.
    if (len < KCS_OFF_REQ_DATA) {
        out.note = "KCS request shorter than 10 bytes";
        return;
    }
    uint16_t pktsize = get_le16(req + PKT_OFF_PKTSIZE);
    uint8_t netfn = req[KCS_OFF_NETFN] >> 2;
    uint8_t cmd = req[KCS_OFF_CMD];
    std::vector<uint8_t> data;
    uint8_t ccode = CCODE_OK;
    // Both limits matter to the call below: a smaller pktsize would make the data length wrap
    // around, a larger one would read past the request.
    if (pktsize < KCS_OFF_REQ_DATA || pktsize > len) {
        out.note = "KCS pktsize " + std::to_string(pktsize) + " with length " + std::to_string(len);
        ccode = CCODE_LENGTH_INVALID;
    } else {
        if (pktsize < len)
            out.note = std::to_string(len - pktsize) + " bytes after pktsize ignored";
        if (netfn == NETFN_OEM_NVRAM && cmd == CMD_OEM_NVRAM) {
            std::string note;
            ccode = kcs_nvram(req + KCS_OFF_REQ_DATA, pktsize - KCS_OFF_REQ_DATA, data, note);
            if (!note.empty())
                out.note += (out.note.empty() ? "" : "; ") + note;
        } else {
            char buf[64];
            snprintf(buf, sizeof(buf), "KCS netfn 0x%02x cmd 0x%02x not supported", netfn, cmd);
            out.note += (out.note.empty() ? "" : "; ") + std::string(buf);
            ccode = CCODE_INVALID_COMMAND;
        }
    }
    // An answer with a failing code ends right after that code.
    if (ccode != CCODE_OK)
        data.clear();
    out.reply = pkt_reply(req, KCS_OFF_RESP_DATA + data.size());
    // Taken once the reply has its final size. The answer's netfn is the request's plus 1, kept to
    // 6 bits, with the low two bits of the byte copied: 0xD8 (netfn 0x36) is answered with 0xDC
    // (0x37).
    uint8_t *r = out.reply.data();
    // From byte 8 on the IPMI bytes take the place of the rest of the header.
    r[KCS_OFF_NETFN] = static_cast<uint8_t>(((netfn + 1) & 0x3F) << 2 | (req[KCS_OFF_NETFN] & 3));
    r[KCS_OFF_CMD] = cmd;
    r[KCS_OFF_CCODE] = ccode;
    std::copy(data.begin(), data.end(), out.reply.begin() + KCS_OFF_RESP_DATA);
    out.answer = true;
}
