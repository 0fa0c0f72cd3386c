// Helpers of the forward daemon's in-process tests: the writes on the
// script driver, the captured system log, and the daemon's state set back
// to a fresh connection child's.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "nuvd/relay_agent.h"
#include "nuvd/supervisor.h"
#include "proxy/channel_ends.h"
#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "tests/support/channel_packets.h"
#include "tests/support/sandbox_log.h"
#include "tests/support/script_driver.h"
#include "utils/byte_order.h"

// The writes made on channel `n`, in order.
inline std::vector<Bytes> writes_on(int n)
{
    std::vector<Bytes> out;
    for (const ScriptWrite &w : script_writes()) {
        if (w.channel == n)
            out.push_back(w.data);
    }
    return out;
}

// The texts logged since the mark, once every message has arrived.
inline std::vector<std::string> logged()
{
    syslog_sync();
    std::vector<std::string> texts;
    for (const SyslogLine &l : syslog_since_mark())
        texts.push_back(l.level + " " + l.text);
    return texts;
}

// True when a line logged since the mark is "LEVEL TEXT" exactly.
inline bool logged_line(const std::string &level_and_text)
{
    std::vector<std::string> t = logged();
    return std::find(t.begin(), t.end(), level_and_text) != t.end();
}

// Lines logged since the mark that contain `part`.
inline int logged_count(const std::string &part)
{
    int n = 0;
    for (const std::string &t : logged())
        n += t.find(part) != std::string::npos;
    return n;
}

// Back to a fresh connection child, with every debug switch on.
inline void nuvd_state_reset()
{
    script_reset();
    seqno_reset();
    bmc_fd = -1;
    numfds = 1;
    no_kzo_hello = 0;
    relay_agent_init();
    framing_log_limit = RateLimit{};
    proxy_debug_on = true;
    proxy_channel_dump_on = true;
    proxy_agentx_dump_on = true;
    syslog_sync();
    syslog_mark();
    // A fresh process starts with errno 0, and the daemon's messages carry
    // it: what an earlier case left there must not show in the next.
    errno = 0;
}
