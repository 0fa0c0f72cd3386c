// Shared helpers of the emulator's system tests: the host side of a channel
// through the sim driver, and a fixture that stops the emulator after each
// test and checks that it ended cleanly.
#pragma once

#include "platform/kzo_driver.h"
#include "tests/support/bmcsim_harness.h"
#include "tests/support/channel_packets.h"
#include "tests/support/hex.h"
#include "tests/support/wait.h"
#include "utils/byte_order.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <vector>

inline std::string channel_device(int n)
{
    return "/vmfs/devices/char/vmkdriver/vrkzo-d0ccb" + std::to_string(n);
}

// Claims channel n as the host does; the descriptor or -1 (errno set).
inline int claim(int n)
{
    return kzo_driver_open(channel_device(n).c_str());
}

// Reads one packet, trying for up to `tries` driver read time-outs (100 ms
// each). Empty when nothing came; `closed` is set when the BMC closed.
inline Bytes read_packet(int fd, int tries = 20, bool *closed = nullptr)
{
    std::vector<uint8_t> buf(KZO_DRIVER_BUFSIZE, 0);
    for (int i = 0; i < tries; i++) {
        int r = kzo_driver_read(fd, buf.data());
        if (r > 0)
            return Bytes(buf.begin(), buf.begin() + r);
        if (r == 0) {
            if (closed)
                *closed = true;
            return {};
        }
    }
    return {};
}

inline Bytes bmc_exchange(int fd, const Bytes &req)
{
    EXPECT_EQ(kzo_driver_write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    return read_packet(fd);
}

inline Bytes slice(const Bytes &b, size_t from, size_t len = std::string::npos)
{
    if (from >= b.size())
        return {};
    size_t end = len == std::string::npos || from + len > b.size() ? b.size() : from + len;
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(end));
}

// A 32-bit AgentX field of `pdu` at `off`, in the order of its flags byte.
inline uint32_t pdu32(const Bytes &pdu, size_t off)
{
    return (pdu[2] & 0x10) ? get_be32(&pdu[off]) : get_le32(&pdu[off]);
}

// Claims channel n and greets it in the reverse direction with hello and
// connect, reading both answers; -1 on failure.
inline int claim_connected(int n)
{
    int fd = claim(n);
    if (fd < 0)
        return -1;
    for (uint16_t op : {1, 3}) {
        Bytes req = rev_hello(op == 1 ? 1 : 0, op);
        if (kzo_driver_write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size()) ||
            read_packet(fd).size() != 4084) {
            kzo_driver_close(fd);
            return -1;
        }
    }
    return fd;
}

inline long long monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class BmcsimTest : public ::testing::Test
{
  protected:
    BmcsimRun bmc;

    void start(const std::vector<std::string> &args = {})
    {
        ASSERT_TRUE(bmcsim_start(bmc, args)) << "bmcsim did not come up";
    }
    // Stops the emulator and expects a clean exit.
    void stop() { EXPECT_EQ(bmcsim_stop(bmc), 0) << "bmcsim did not end cleanly"; }
    void TearDown() override
    {
        if (bmc.pid > 0)
            stop();
    }
};
