#include "nuvrev/agent_listener.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "nuvrev/nuvrev_stats.h"
#include "nuvrev/trap_host.h"
#include "platform/clock.h"
#include "proxy/agentx_stream.h"
#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "proxy/snmp_config.h"
#include "utils/daemon_files.h"
#include "utils/flag_files.h"
#include "utils/rate_limit.h"
#include "utils/unix_listen.h"

namespace
{

// The connection's byte stream, cut into whole PDUs.
AgentxStream agent_stream;
// The listener's poll set: the connection alone.
pollfd poll_set[1];
int numfds = 0;
// The framing's LOG_ERR lines: one a second at most, so that an agent that
// reconnects and repeats itself cannot flood the log.
RateLimit framing_log_limit;

// The file that this listener's bind made at the socket path: once the path
// names another (a later start removed it and bound its own), no agent can
// reach this listener any more.
struct stat bound_socket;

// How serving one agent ended.
enum ServeEnd {
    SERVE_HUNG_UP,     // the agent hung up or ended its stream: the pause follows
    SERVE_OUT_OF_STEP, // its stream went out of step: the next agent at once
};

// Acts on a stop request inside the child. The request is cleared before the exit, so a listener
// started later does not find the same one. listener_serve() calls this after each poll that
// leaves the connection open, so an idle agent delays a stop by about AGENT_POLL_MS at most.
void listener_stop_check()
{
    if (!qel_stop_requested())
        return;
    proxy_log(LOG_INFO,
              "nuv_rev_proxy: Detected request to disable and stop NUV Reverse mode for QEL.\n");
    proxy_log(LOG_INFO, "[nuvd]: NUV Reverse Proxy Service shutting down...\n");
    clear_qel_stop_request();
    exit(1);
}

// Hands one whole PDU of the agent's stream to the trap sender. Its byte
// order is the connection's; the decoder reads the PDU by its header alone,
// which gives the same order for every PDU with a payload that the stream
// hands on (proxy/agentx_reading.h).
bool agent_trap_each(const uint8_t *pdu, size_t len, uint8_t, void *)
{
    stats_count(stat_notifications_agent);
    if (proxy_agentx_dump_on) {
        proxy_debug("BMC_RECV AgentX packet\n");
        dump_agentx(pdu, len);
    }
    proxy_debug("sending %d bytes\n", static_cast<int>(len));
    send_trap_to_host(pdu, static_cast<int>(len));
    return true;
}

// The stream's report of what it does not re-send: one LOG_ERR line each,
// one a second at most.
void agent_trap_refused(int event, const uint8_t *header, uint64_t len, uint8_t order, void *)
{
    unsigned long long bytes = len;
    int max = static_cast<int>(AGENTX_MAX_PDU);
    unsigned payload = get_agentx32(header + 16, order);
    bool log = rate_limit_pass_or_count(&framing_log_limit, stat_agent_framing_lines_unlogged);
    switch (event) {
    case AGENTX_STREAM_PASSED_OVER:
        stats_count(stat_agent_pdus_dropped_too_long);
        if (log)
            proxy_log(LOG_ERR,
                      "proxy_qeld_trap(): PDU of %llu bytes exceeds %d bytes. Passing over the "
                      "whole PDU.\n",
                      bytes, max);
        break;
    case AGENTX_STREAM_OUT_OF_STEP:
        stats_count(stat_agent_pdus_dropped_out_of_step);
        if (log)
            proxy_log(LOG_ERR,
                      "proxy_qeld_trap(): AgentX header out of step: version [%d] type [%d] "
                      "flags [0x%x] payload_length [%u]. Closing the connection, nothing after "
                      "it sent.\n",
                      agentx_version(header), agentx_type(header), agentx_flags(header), payload);
        break;
    case AGENTX_STREAM_OVERSIZED:
        stats_count(stat_agent_pdus_dropped_oversized);
        if (log)
            proxy_log(LOG_ERR,
                      "proxy_qeld_trap: PDU of %llu bytes exceeds %d bytes and 64 KiB. Closing "
                      "the connection, nothing after it sent.\n",
                      bytes, max);
        break;
    case AGENTX_STREAM_UNSOUND:
        stats_count(stat_agent_pdus_dropped_out_of_step);
        if (log)
            proxy_log(LOG_ERR,
                      "proxy_qeld_trap(): AgentX PDU out of step: the first flag-set PDU, type "
                      "[%d] payload_length [%u], does not read as %s-endian. Closing the "
                      "connection, nothing after it sent.\n",
                      agentx_type(header), payload, order != 0 ? "big" : "little");
        break;
    }
}

int listener_socket()
{
    static const char *const failures[] = {
        "reverse_mode open socket failed.\n",
        "reverse_mode socket bind failed.\n",
        "reverse_mode socket listen failed.\n",
    };
    UnixListenStep failed = UNIX_LISTEN_SOCKET;
    int sock = unix_listen_at(AGENT_TRAP_SOCKET, AGENT_TRAP_BACKLOG, 0, UNIX_REPLACE_ANY, &failed);
    if (sock < 0) {
        proxy_debug("%s", failures[failed]);
        exit(1);
    }
    if (lstat(AGENT_TRAP_SOCKET, &bound_socket) != 0)
        bound_socket = {};
    return sock;
}

// Whether the socket path still names the socket this listener bound.
bool listener_still_reachable()
{
    struct stat now {
    };
    return lstat(AGENT_TRAP_SOCKET, &now) == 0 && now.st_dev == bound_socket.st_dev &&
           now.st_ino == bound_socket.st_ino;
}

// Waits for the next agent: its connection (or -1, accept() having failed),
// or LISTENER_STRANDED once the socket path names another socket. The
// agents already in the backlog are taken first.
constexpr int LISTENER_STRANDED = -2;

int listener_accept(int sock)
{
    for (;;) {
        pollfd p{sock, POLLIN, 0};
        int r = clock_poll(&p, 1, AGENT_POLL_MS);
        if (r != 0 && !(r < 0 && errno == EINTR)) {
            uint8_t peer[AGENT_PEER_ADDR_SIZE];
            socklen_t peer_len = sizeof(peer);
            return accept(sock, reinterpret_cast<sockaddr *>(peer), &peer_len);
        }
        if (!listener_still_reachable())
            return LISTENER_STRANDED;
    }
}

// After a hang-up: the PDUs that the agent wrote before it closed are still
// re-sent, however many receives they take, up to a fault of its stream.
ServeEnd listener_last_words(int connection)
{
    for (;;) {
        pollfd p{connection, POLLIN, 0};
        if (clock_poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
            break;
        int rc = proxy_qeld_trap(connection);
        if (rc == AGENT_TRAP_OUT_OF_STEP)
            return SERVE_OUT_OF_STEP;
        if (rc != 0)
            break;
    }
    if (agentx_stream_pending(&agent_stream) > 0)
        proxy_debug("proxy_qeld_trap: %d bytes of an unfinished PDU dropped.\n",
                    static_cast<int>(agentx_stream_pending(&agent_stream)));
    return SERVE_HUNG_UP;
}

// Serves one agent until it hangs up, ends its stream, or its stream goes
// out of step.
ServeEnd listener_serve(int connection)
{
    poll_set[numfds] = pollfd{connection, POLLIN, 0};
    numfds++;
    proxy_debug("nuvd: NUV Reverse Proxy: numfds [%d].\n", numfds);
    for (;;) {
        clock_poll(poll_set, 1, AGENT_POLL_MS);
        short events = poll_set[0].revents;
        if (events & POLLIN) {
            int rc = proxy_qeld_trap(connection);
            if (rc == -1)
                proxy_debug("reverse mode: proxy_qeld_trap exit\n");
            if (rc == AGENT_TRAP_OUT_OF_STEP)
                return SERVE_OUT_OF_STEP;
            // The end of the stream, a half-close included, is a hang-up.
            if (rc == AGENT_TRAP_ENDED)
                return SERVE_HUNG_UP;
            if (events & POLLHUP)
                return listener_last_words(connection);
        } else if (events & (POLLHUP | POLLERR)) {
            return SERVE_HUNG_UP;
        }
        listener_stop_check();
    }
}

[[noreturn]] void listener_run()
{
    setsid();
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    open("/dev/null", O_RDWR);
    int sock = listener_socket();
    stats_set(stat_listener_pid, static_cast<uint64_t>(getpid()));
    get_host_ipaddress();
    for (;;) {
        proxy_debug(" main NUVD reverse_mode loop\n");
        create_running_marker();
        numfds = 0;
        proxy_debug(" reverse mode:  Waiting for a connection with forward mode QEL...\n");
        int connection = listener_accept(sock);
        if (connection == LISTENER_STRANDED) {
            // A later start listens at the path now; this listener ends,
            // and leaves the running marker to that one.
            proxy_log(LOG_INFO,
                      "nuv_rev_proxy: %s is another listener's socket now. [nuvd]: "
                      "NUV Reverse Proxy Service shutting down...\n",
                      AGENT_TRAP_SOCKET);
            close(sock);
            exit(1);
        }
        if (connection < 0) {
            proxy_debug("reverse_mode socket accept failed.\n");
            close(sock);
            exit(1);
        }
        proxy_log(LOG_INFO, "[nuvd]: NUV Reverse Proxy Connected.\n");
        stats_count(stat_agent_connections);
        agent_stream_reset();
        if (listener_serve(connection) == SERVE_OUT_OF_STEP) {
            // A stream that lost where PDUs begin costs its connection
            // only: the next agent is taken at once, and the listener
            // stays in service (its running marker stays).
            stats_count(stat_agent_streams_ended);
            proxy_debug("reverse mode: agent stream out of step. socket closed\n");
            close(connection);
            listener_stop_check();
            continue;
        }
        if (agentx_stream_pending(&agent_stream) > 0)
            stats_count(stat_agent_pdus_dropped_unfinished);
        // Its stamp is the start of the pause.
        stats_count(stat_agent_hangups);
        proxy_debug("reverse mode: nuv_rev_proxy_qel: HUP exit. socket exit\n");
        close(connection);
        remove_running_marker();
        clock_sleep(AGENT_HANGUP_PAUSE_S);
        listener_stop_check();
    }
}

} // namespace

void agent_stream_reset()
{
    agentx_stream_init(&agent_stream);
}

int proxy_qeld_trap(int connection)
{
    proxy_debug(" proxy_qeld_trap\n");
    // Only the bytes received are taken from it, so it is not zeroed first.
    uint8_t buf[AGENT_RECV_BUFSIZE];
    ssize_t n = recv(connection, buf, AGENT_RECV_MAX, 0);
    if (n < 0) {
        proxy_debug(" proxy_qeld_trap socket recv() error.  Return -1.\n");
        return -1;
    }
    if (n == 0)
        return AGENT_TRAP_ENDED;
    return agent_trap_receive(buf, static_cast<size_t>(n));
}

int agent_trap_receive(const uint8_t *bytes, size_t n)
{
    proxy_debug("proxy_qeld_trap: received %d bytes . . .\n", static_cast<int>(n));
    int r = agentx_stream_receive(&agent_stream, bytes, n,
                                  AgentxStreamUser{agent_trap_each, agent_trap_refused, nullptr});
    return r == AGENTX_RECEIVE_ENDED ? AGENT_TRAP_OUT_OF_STEP : 0;
}

void nuv_rev_proxy()
{
    pid_t pid = fork();
    // The parent does not keep the child's pid: reap_children() waits for any child and so needs
    // none.
    if (pid != 0)
        return;
    listener_run();
}
