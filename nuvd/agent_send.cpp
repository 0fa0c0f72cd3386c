// agent_send: whole PDUs to the sub-agent, within a time-out.
#include "nuvd/agent_send.h"

#include <cerrno>

#include "nuvd/nuvd_stats.h"
#include "utils/send_all.h"

int agent_send(int sock, const uint8_t *buf, size_t len)
{
    if (send_all(sock, buf, len, AGENT_SEND_TIMEOUT_MS) == static_cast<ssize_t>(len))
        return AGENT_SEND_DONE;
    if (errno == ETIMEDOUT) {
        stats_count(stat_agent_writes_timed_out);
        return AGENT_SEND_STALLED;
    }
    stats_count(stat_agent_sends_failed);
    return AGENT_SEND_FAILED;
}
