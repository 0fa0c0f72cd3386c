// One request/response exchange with the BMC on a claimed channel.
#pragma once

#include <cstdint>

// Command code meaning that the caller has built the whole request header.
constexpr uint16_t KZO_CMD_RAW = 0x00FF;
// Channel commands the library sends through getResponse().
constexpr uint16_t KZO_CMD_STATUS = 0x0002;
constexpr uint16_t KZO_CMD_IPV4 = 0x0032;
constexpr uint16_t KZO_CMD_IPV6 = 0x0120;
// Sequence number of every request whose header getResponse() builds.
constexpr uint16_t KZO_REQUEST_SEQNO = 0xDEAD;
// Bytes of the header that getResponse() builds (pktsize, seqno, cmdno, svc).
constexpr int KZO_REQUEST_HDRSIZE = 8;

// Writes `request` (retrying while the channel is busy), then reads one
// response packet into `response` (`response_len` bytes, at most 4096).
// Unless `command` is KZO_CMD_RAW, the first 8 bytes of the request are set
// to pktsize = request_len, seqno 0xDEAD, cmdno = command, svc 0.
// Returns 0 with the read result in *received (if not null), or -1.
int getResponse(int fd, uint16_t command, void *request, int request_len, void *response,
                int response_len, int *received);
