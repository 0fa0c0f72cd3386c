// A small in-process BMC for the library's tests: answers the status query
// and the KCS pass-through's OEM NVRAM command through the script driver's
// responder, with knobs to spoil the answers.
#pragma once

#include "tests/support/script_driver.h"
#include "utils/byte_order.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct FakeBmc {
    // Status record.
    int8_t generation = 5;
    uint16_t version = 0x020A;
    uint32_t date = (uint32_t(2019 - 1990) << 26) | (5u << 22) | (17u << 17);

    // NVRAM variables.
    std::map<std::string, std::vector<uint8_t>> nvram;
    // Status answered to every get / every set instead of the real one (a
    // set with a forced status stores nothing).
    std::optional<uint8_t> get_status;
    std::optional<uint8_t> set_status;
    // Answer packets cut to this many bytes.
    std::optional<size_t> cut_to;
    // Added to the echoed message ID / net function / command of answers.
    int seqno_skew = 0;
    int netfn_skew = 0;
    int cmd_skew = 0;
    // Completion code of KCS answers.
    uint8_t completion = 0x00;
    // No answer at all.
    bool silent = false;

    // The KCS requests seen (whole packets), in order.
    std::vector<std::vector<uint8_t>> kcs_requests;
    int status_queries = 0;

    std::vector<std::vector<uint8_t>> answer(const std::vector<uint8_t> &req)
    {
        if (silent || req.size() < 8)
            return {};
        uint16_t cmdno = get_le16(req.data() + 4);
        uint16_t svc = get_le16(req.data() + 6);
        std::vector<uint8_t> out;
        if (cmdno == 0x0002 && svc == 0)
            out = status_answer(req);
        else if (cmdno == 0x0000 && svc == 1)
            out = kcs_answer(req);
        else
            return {};
        if (cut_to && out.size() > *cut_to)
            out.resize(*cut_to);
        return {out};
    }

    std::vector<uint8_t> status_answer(const std::vector<uint8_t> &req)
    {
        status_queries++;
        std::vector<uint8_t> out(100, 0);
        put_le16(out.data(), 100);
        put_le16(out.data() + 2, get_le16(req.data() + 2));
        put_le16(out.data() + 4, 0x8002);
        put_le16(out.data() + 16, version);
        put_le32(out.data() + 18, date);
        out[71] = static_cast<uint8_t>(generation);
        return out;
    }

    std::vector<uint8_t> kcs_answer(const std::vector<uint8_t> &req)
    {
        kcs_requests.push_back(req);
        if (req.size() < 10)
            return {};
        std::vector<uint8_t> data = nvram_command(req);
        std::vector<uint8_t> out(11 + data.size(), 0);
        put_le16(out.data(), static_cast<uint16_t>(out.size()));
        put_le16(out.data() + 2, static_cast<uint16_t>(get_le16(req.data() + 2) + seqno_skew));
        out[8] = static_cast<uint8_t>(((req[8] >> 2) + 1 + netfn_skew) << 2);
        out[9] = static_cast<uint8_t>(req[9] + cmd_skew);
        out[10] = completion;
        std::copy(data.begin(), data.end(), out.begin() + 11);
        return out;
    }

    std::vector<uint8_t> nvram_command(const std::vector<uint8_t> &req)
    {
        if ((req[8] >> 2) != 0x36 || req[9] != 0x02 || req.size() < 14)
            return {};
        uint8_t sub = req[10];
        uint16_t len = get_le16(req.data() + 11);
        std::string name;
        size_t i = 13;
        while (i < req.size() && req[i] != 0)
            name.push_back(static_cast<char>(req[i++]));
        i++; // the terminator
        if (sub == 0x05) {
            if (!set_status) {
                std::vector<uint8_t> value;
                for (size_t k = 0; k < len && i + k < req.size(); k++)
                    value.push_back(req[i + k]);
                nvram[name] = value;
            }
            return {0x00, set_status.value_or(0x00)};
        }
        if (get_status)
            return {0x00, *get_status, 0x00, 0x00};
        auto it = nvram.find(name);
        if (it == nvram.end())
            return {0x00, 0x88, 0x00, 0x00};
        std::vector<uint8_t> data{0x00, 0x00, 0x00, 0x00};
        put_le16(data.data() + 2, static_cast<uint16_t>(it->second.size()));
        data.insert(data.end(), it->second.begin(), it->second.end());
        return data;
    }

    // Makes this BMC answer through the script driver.
    void attach()
    {
        script_set_responder([this](int, const std::vector<uint8_t> &req) { return answer(req); });
    }
};
