/*
 * Forks a child that takes one agent connection at a time and turns what the agent writes into
 * traps. listener_run() accepts, listener_serve() polls the connection, and proxy_qeld_trap()
 * hands each receive to agent_stream, which calls agent_trap_each() for a whole PDU and
 * agent_trap_refused() for what it does not pass on. The stream keeps an unfinished PDU between
 * receives, so it must be reset before each connection, and its leftover looked at before that
 * reset. A stop request, a listening socket that cannot be set up or a failed accept() ends the
 * child with status 1.
 */
#include "nuvrev/agent_listener.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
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
#include "utils/unix_listen.h"

namespace
{

// The connection's byte stream, cut into whole PDUs.
AgentxStream agent_stream;
// The listener's poll set: the connection alone.
pollfd poll_set[1];
// Index of the next free entry in poll_set. The set has room for one connection, so this must be 0
// whenever listener_serve() is entered.
int numfds = 0;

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

// Hands one whole PDU of the agent's stream to the trap sender.
bool agent_trap_each(const uint8_t *pdu, size_t len, void *)
{
    // Counted before the send, so the figure says how many PDUs arrived whole, not how many traps
    // went out.
    stats_count(stat_notifications_agent);
    if (proxy_agentx_dump_on) {
        proxy_debug("BMC_RECV AgentX packet\n");
        dump_agentx(pdu, len);
    }
    proxy_debug("sending %d bytes\n", static_cast<int>(len));
    send_trap_to_host(pdu, static_cast<int>(len));
    return true;
}

// The stream's report of what it does not re-send: one LOG_ERR line each.
void agent_trap_refused(int event, const uint8_t *header, uint64_t len, void *)
{
    unsigned long long bytes = len;
    int max = static_cast<int>(AGENTX_MAX_PDU);
    // Only the out-of-step case reads the header fields; the two length cases report the byte
    // count instead.
    switch (event) {
    case AGENTX_STREAM_PASSED_OVER:
        stats_count(stat_agent_pdus_dropped_too_long);
        proxy_log(LOG_ERR,
                  "proxy_qeld_trap(): PDU of %llu bytes exceeds %d bytes. Passing over the whole "
                  "PDU.\n",
                  bytes, max);
        break;
    case AGENTX_STREAM_OUT_OF_STEP:
        stats_count(stat_agent_pdus_dropped_out_of_step);
        proxy_log(LOG_ERR,
                  "proxy_qeld_trap(): AgentX header out of step: version [%d] type [%d] flags "
                  "[0x%x] payload_length [%u]. Dropping the rest of this receive.\n",
                  agentx_version(header), agentx_type(header), agentx_flags(header),
                  agentx_payload_length(header));
        break;
    case AGENTX_STREAM_OVERSIZED:
        stats_count(stat_agent_pdus_dropped_oversized);
        proxy_log(LOG_ERR,
                  "proxy_qeld_trap: PDU of %llu bytes exceeds %d bytes. Dropping the rest of "
                  "this receive.\n",
                  bytes, max);
        break;
    }
}

int listener_socket()
{
    // Indexed by the step that unix_listen_at() reports, so the texts must stay in the order of
    // the UnixListenStep values.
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
    return sock;
}

// After a hang-up: the PDUs that the agent wrote before it closed are still
// re-sent, however many receives they take.
void listener_last_words(int connection)
{
    for (;;) {
        // The zero time-out only looks at what is already queued, so the loop ends as soon as
        // nothing is left to read instead of waiting on a peer that has gone.
        pollfd p{connection, POLLIN, 0};
        if (clock_poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
            break;
        if (proxy_qeld_trap(connection) != 0)
            break;
    }
    if (agentx_stream_pending(&agent_stream) > 0)
        proxy_debug("proxy_qeld_trap: %d bytes of an unfinished PDU dropped.\n",
                    static_cast<int>(agentx_stream_pending(&agent_stream)));
}

// Serves one agent until it hangs up or ends its stream.
void listener_serve(int connection)
{
    poll_set[numfds] = pollfd{connection, POLLIN, 0};
    numfds++;
    proxy_debug("nuvd: NUV Reverse Proxy: numfds [%d].\n", numfds);
    for (;;) {
        clock_poll(poll_set, 1, AGENT_POLL_MS);
        short events = poll_set[0].revents;
        if (events & POLLIN) {
            // A failed receive (-1) does not end the connection by itself: unless a hang-up was
            // reported too, the loop checks for a stop request and polls again.
            int rc = proxy_qeld_trap(connection);
            if (rc == -1)
                proxy_debug("reverse mode: proxy_qeld_trap exit\n");
            // The end of the stream, a half-close included, is a hang-up.
            if (rc == AGENT_TRAP_ENDED)
                return;
            // POLLHUP beside POLLIN means that the agent closed with data still queued. The
            // receive above took at most AGENT_RECV_MAX bytes of it, so the rest is drained before
            // returning.
            if (events & POLLHUP) {
                listener_last_words(connection);
                return;
            }
        } else if (events & (POLLHUP | POLLERR)) {
            return;
        }
        listener_stop_check();
    }
}

[[noreturn]] void listener_run()
{
    // setsid() fails for a process group leader; a freshly forked child is not one, so it gets a
    // session without a controlling terminal.
    setsid();
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    open("/dev/null", O_RDWR);
    int sock = listener_socket();
    stats_set(stat_listener_pid, static_cast<uint64_t>(getpid()));
    // main() makes its own call only after the fork, so nothing from that call reaches this
    // process.
    get_host_ipaddress();
    for (;;) {
        proxy_debug(" main NUVD reverse_mode loop\n");
        create_running_marker();
        numfds = 0;
        proxy_debug(" reverse mode:  Waiting for a connection with forward mode QEL...\n");
        uint8_t peer[AGENT_PEER_ADDR_SIZE];
        socklen_t peer_len = sizeof(peer);
        int connection = accept(sock, reinterpret_cast<sockaddr *>(peer), &peer_len);
        if (connection < 0) {
            proxy_debug("reverse_mode socket accept failed.\n");
            close(sock);
            exit(1);
        }
        proxy_log(LOG_INFO, "[nuvd]: NUV Reverse Proxy Connected.\n");
        stats_count(stat_agent_connections);
        agent_stream_reset();
        listener_serve(connection);
        // Whatever is still held is the start of one PDU, so a connection adds at most one to this
        // counter, however many bytes are left.
        if (agentx_stream_pending(&agent_stream) > 0)
            stats_count(stat_agent_pdus_dropped_unfinished);
        // Its stamp is the start of the pause.
        stats_count(stat_agent_hangups);
        proxy_debug("reverse mode: nuv_rev_proxy_qel: HUP exit. socket exit\n");
        close(connection);
        remove_running_marker();
        // The listening socket stays open during the pause, so agents that connect meanwhile wait
        // in its backlog.
        clock_sleep(AGENT_HANGUP_PAUSE_S);
        // Catches a request made during the pause, before the loop goes back to accept().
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
    // A receive may end in the middle of a PDU or hold several of them; agent_stream finds the
    // boundaries, so none are assumed here.
    ssize_t n = recv(connection, buf, AGENT_RECV_MAX, 0);
    if (n < 0) {
        proxy_debug(" proxy_qeld_trap socket recv() error.  Return -1.\n");
        return -1;
    }
    // On a stream socket, a receive that asks for more than zero bytes returns 0 only at the end
    // of the stream.
    if (n == 0)
        return AGENT_TRAP_ENDED;
    agent_trap_receive(buf, static_cast<size_t>(n));
    return 0;
}

void agent_trap_receive(const uint8_t *bytes, size_t n)
{
    proxy_debug("proxy_qeld_trap: received %d bytes . . .\n", static_cast<int>(n));
    agentx_stream_receive(&agent_stream, bytes, n,
                          AgentxStreamUser{agent_trap_each, agent_trap_refused, nullptr});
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
