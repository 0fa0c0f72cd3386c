// BMC NVRAM variables, read and written with the OEM NVRAM access command of
// the IPMI KCS interface carried over a channel's pass-through service.
#pragma once

#include <cstdint>

// One KCS exchange: the request and where its answer goes.
struct KcsRequest {
    uint8_t ucNetFn;            // IPMI net function of the request
    uint8_t ucCmd;              // IPMI command
    const uint8_t *pucReqData;  // request data
    uint16_t usReqDataLen;      // request data length (at most KCS_MAX_REQUEST_DATA)
    uint8_t *pucRespData;       // caller's response buffer
    uint16_t usRespDataSize;    // size of that buffer
    uint16_t *pusRecvDataLen;   // receives the response data length
    uint8_t *pucCompletionCode; // receives the IPMI completion code
};

// Size of the pass-through packet buffer, and the request data that fit it.
constexpr int KCS_PACKET_SIZE = 512;
constexpr int KCS_MAX_REQUEST_DATA = KCS_PACKET_SIZE - 10;
// Service number of the KCS pass-through.
constexpr uint16_t KCS_SVC = 0x0001;
// Completion code of a successful IPMI command.
constexpr uint8_t CCODE_OK = 0x00;

// The OEM NVRAM access command.
constexpr uint8_t NVRAM_NETFN = 0x36;
constexpr uint8_t NVRAM_CMD = 0x02;
constexpr uint8_t NVRAM_SUBCMD_GET = 0x04;
constexpr uint8_t NVRAM_SUBCMD_SET = 0x05;
// NVRAM status: the variable does not exist.
constexpr uint8_t NVRAM_STATUS_NOT_FOUND = 0x88;

// The named variables.
constexpr const char *EV_REV_MODE = "RZHVM6";
constexpr const char *EV_INTERVAL_10 = "RZHVMA";
constexpr const char *EV_INTERVAL_9 = "RZHVM9";
constexpr const char *EV_INTERVAL_8 = "RZHVM8";

// One KCS exchange on `fd`: 0 with the out-fields set, -1 when the
// transaction failed twice, 1 when the answer does not match the request or
// is too short to hold a completion code.
int OsKcsExecCmd_TLNK(int fd, const KcsRequest &req);
// The OEM NVRAM command: 0 when the exchange succeeded with CCODE_OK, else 1.
int OsExecuteOEMNVRAMAccessCommand(int fd, const uint8_t *req, uint16_t req_len, uint8_t *resp,
                                   uint16_t resp_size);
// Reads variable `name` into `dest`. 0 when the command was carried out
// (*status tells the outcome, *value_len the bytes copied), 1 when not.
int OsGetEV(int fd, const char *name, uint8_t *dest, uint16_t dest_size, uint8_t *status,
            uint64_t *value_len);
// Writes variable `name`. 0 when the command was carried out (*status tells
// the outcome), 1 when not.
int OsSetEV(int fd, const char *name, const uint8_t *value, uint16_t value_len, uint8_t *status);

// The reverse-mode configuration byte, 0 when it cannot be read; a missing
// variable is created with 0.
int getRevModeConfig();

// How a read of the reverse-mode configuration went.
enum RevModeRead {
    REV_MODE_ANSWERED,        // the BMC answered: the byte, or 0 for a missing variable
    REV_MODE_NO_CHANNEL,      // no channel could be claimed
    REV_MODE_EXCHANGE_FAILED, // the NVRAM exchange failed on every attempt
    REV_MODE_BMC_STATUS,      // the BMC answered with an error status
};

struct RevModeSetting {
    int value = 0; // the byte (0 to 255) when answered, else 0
    RevModeRead read = REV_MODE_ANSWERED;
    uint8_t status = 0; // the BMC's NVRAM status
};

// The read of getRevModeConfig(), its steps and texts, telling a read that
// failed from the BMC's answer: getRevModeConfig() answers its `value`.
RevModeSetting readRevModeConfig();
// Stores the reverse-mode configuration byte: 0 on success, 1 on failure.
int setRevModeConfig(uint8_t value);
// The periodic trap interval of selector 10, 9 or 8, 0 when it cannot be
// read; a missing variable is created with 0.
int64_t getIntervalEV(int selector);
// Stores the low 32 bits of `value` as the interval of `selector`: 0 on
// success, 1 on failure.
int setIntervalEV(int selector, uint64_t value);
