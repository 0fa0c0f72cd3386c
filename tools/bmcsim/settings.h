// The network settings queries: IPv4 (cmdno 0x0032) and IPv6 (cmdno 0x0120),
// both header-only requests with svc 0.
#pragma once

#include "tools/bmcsim/dispatch_result.h"

constexpr size_t IPV4_REPLY_SIZE = 276;
constexpr size_t IPV4_OFF_ADDR = 32; // 4 bytes, last octet first

constexpr size_t IPV6_REPLY_SIZE = 512;
constexpr size_t IPV6_OFF_OPTIONS = 12; // bit 0 IPv6 enabled, bit 1 IPv4 enabled
constexpr size_t IPV6_OFF_ENTRIES = 20;
constexpr size_t IPV6_ENTRY_SIZE = 20; // 16 address bytes, state at 18
constexpr size_t IPV6_ENTRY_OFF_STATE = 18;
// State of an entry that holds no address.
constexpr uint8_t IPV6_STATE_UNUSED = 0xFF;

void settings_ipv4_handle(int channel, const uint8_t *req, size_t len, DispatchResult &out);
void settings_ipv6_handle(int channel, const uint8_t *req, size_t len, DispatchResult &out);
