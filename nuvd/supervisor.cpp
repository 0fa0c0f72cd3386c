// nuvd_forward: the listener and its connection children.
#include "nuvd/supervisor.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "nuvd/agent_send.h"
#include "nuvd/nuvd_stats.h"
#include "nuvd/relay_agent.h"
#include "nuvd/relay_bmc.h"
#include "platform/clock.h"
#include "proxy/channel_ends.h"
#include "proxy/packet.h"
#include "proxy/proxy_log.h"
#include "proxy/shutdown_pending.h"
#include "proxy/shutdown_timer.h"
#include "utils/daemon_files.h"
#include "utils/debug_log.h"
#include "utils/kzo_channel.h"
#include "utils/shell.h"
#include "utils/syslog_client.h"
#include "utils/unix_listen.h"

pollfd poll_set[NUVD_POLL_SET_SIZE];
int numfds = 0;
int no_kzo_hello = 0;

namespace
{

constexpr int LISTEN_BACKLOG = 5;
constexpr socklen_t ACCEPT_ADDR_LEN = 110;
constexpr int CHILD_POLL_MS = 10000;
// Pauses before a connection child exits.
constexpr unsigned EXIT_PAUSE_S = 2;
constexpr unsigned POLL_FAILURE_PAUSE_S = 5;
constexpr size_t COMMAND_SIZE = 128;
constexpr size_t LINE_SIZE = 128;

constexpr const char *GIVE_UP_MESSAGE = "Unable to communicate to Kzo.  Please manually reset "
                                        "Kzo.  After it completes, please restart QEL.\n";

// Connections accepted so far; only logged.
int restart_count = 0;

int supervisor_listen()
{
    static const char *const step_names[] = {"socket", "bind", "listen"};
    UnixListenStep failed = UNIX_LISTEN_SOCKET;
    int s = unix_listen_at(NUVD_SOCKET_PATH, LISTEN_BACKLOG, 0, UNIX_REPLACE_ANY, &failed);
    if (s < 0) {
        perror(step_names[failed]);
        exit(1);
    }
    return s;
}

void supervisor_reset_hello_count()
{
    no_kzo_hello = 0;
    char command[COMMAND_SIZE];
    snprintf(command, sizeof(command), "echo %d > %s", 0, NUVD_HELLO_COUNT_FILE);
    shell_run(command);
}

// Reads the count file's first line into no_kzo_hello, if there is one.
void supervisor_read_hello_count()
{
    FILE *f = fopen(NUVD_HELLO_COUNT_FILE, "r");
    if (f == nullptr)
        return;
    char line[LINE_SIZE] = {};
    if (fgets(line, sizeof(line), f) != nullptr) {
        no_kzo_hello = static_cast<int>(strtol(line, nullptr, 10));
        proxy_debug("nuvd_forward(): no_kzo_hello count is [%d] \n", no_kzo_hello);
    }
    fclose(f);
}

[[noreturn]] void supervisor_give_up()
{
    char message[128] = {};
    snprintf(message, sizeof(message), "%s", GIVE_UP_MESSAGE);
    syslog_client_write("qeld", LOG_DAEMON, LOG_ALERT, message);
    proxy_log(LOG_ERR, "%s", message);
    char command[COMMAND_SIZE];
    snprintf(command, sizeof(command), "date >> %s", NUVD_HELLO_COUNT_FILE);
    shell_run(command);
    FILE *f = fopen(NUVD_HELLO_COUNT_FILE, "a+");
    if (f != nullptr) {
        fputs(message, f);
        fclose(f);
    }
    shell_run("touch /opt/qeld/tmp/shutdown_qel");
    exit(0);
}

// Appends `fd` to the poll set, watched for POLLIN.
void child_poll_add(int fd)
{
    if (numfds >= NUVD_POLL_SET_SIZE)
        return;
    poll_set[numfds] = {fd, POLLIN, 0};
    numfds++;
}

// Rewrites the count file whole with no_kzo_hello.
void child_save_hello_count()
{
    FILE *f = fopen(NUVD_HELLO_COUNT_FILE, "w");
    if (f == nullptr)
        return;
    fprintf(f, "%d \n", no_kzo_hello);
    fclose(f);
}

// How a connection child leaves its agent socket and its channel.
enum ChildEnd {
    CHILD_BYE_THEN_CLOSE, // a channel error: the farewell, then the agent socket closed
    CHILD_CLOSE_THEN_BYE, // every other end with a farewell: the agent socket closed first
    CHILD_CLOSE_NO_BYE,   // a channel never greeted: the socket and the channel closed, no farewell
};

// Ends the connection child: the agent socket closed and the BMC bid
// farewell (or not) in the order `end` names, then a pause of `pause_s`
// seconds (none for 0), the debug line `after_pause` if given, and the
// exit with `status`.
[[noreturn]] void child_exit(int sock, ChildEnd end, unsigned pause_s, int status,
                             const char *after_pause = nullptr)
{
    if (agentx_stream_pending(&agent_stream) > 0)
        stats_count(stat_pdus_dropped_unfinished);
    switch (end) {
    case CHILD_BYE_THEN_CLOSE:
        go_bye(bmc_fd, 0);
        close(sock);
        break;
    case CHILD_CLOSE_THEN_BYE:
        close(sock);
        go_bye(bmc_fd, 0);
        break;
    case CHILD_CLOSE_NO_BYE:
        close(sock);
        shutdown_pending_answer(bmc_fd);
        closeMP(bmc_fd);
        break;
    }
    // The shutdown requests held were answered before the channel closed;
    // with no channel now, the child hands them to the host's timer before
    // it ends.
    shutdown_pending_sleep(pause_s * 1000000UL);
    if (after_pause != nullptr)
        proxy_debug("%s", after_pause);
    shutdown_pending_drain();
    exit(status);
}

[[noreturn]] void child_poll_failed(int sock, int rc, int error)
{
    proxy_debug("nuvd_forward(): poll failed - rc [%d] - errno [%d]. Sleeping for 5 seconds "
                "before exit.\n",
                rc, error);
    child_exit(sock, CHILD_CLOSE_THEN_BYE, POLL_FAILURE_PAUSE_S, 1,
               "nuvd_forward(): woke up after 5 sec sleep from poll failure.  Exitting now. \n");
}

// The channel that the agent's first Open-PDU opened and greeted is polled
// from now on, and a greeting failure count is set back.
void child_channel_opened()
{
    child_poll_add(bmc_fd);
    if (no_kzo_hello != 0) {
        no_kzo_hello = 0;
        proxy_debug(" proxy_socket:  reset no_kzo_hello to 0 and save.\n");
        child_save_hello_count();
    }
}

// Acts on what proxy_socket() reported: the ends of the child, a channel
// opened, or nothing.
void child_agent_relayed(int sock, int rc, bool opened)
{
    if (opened)
        child_channel_opened();
    switch (rc) {
    case AGENT_RELAY_DONE:
        return;
    case AGENT_RELAY_HUNG_UP:
    case AGENT_RELAY_OUT_OF_STEP:
        // A stream out of step ends the connection as the agent's hang-up
        // does: what came before it has gone to the BMC, nothing after.
        child_exit(sock, CHILD_CLOSE_THEN_BYE, EXIT_PAUSE_S, 1);
    case AGENT_RELAY_ERROR:
        proxy_debug("proxy_socket error %d\n", errno);
        child_exit(sock, CHILD_CLOSE_THEN_BYE, EXIT_PAUSE_S, 1);
    case AGENT_RELAY_CLOSED:
        stats_count(stat_agent_closes);
        child_exit(sock, CHILD_CLOSE_THEN_BYE, 0, 0);
    case AGENT_RELAY_NO_CHANNEL:
        // No farewell, and no channel to close (bmc_fd is -1).
        stats_count(stat_channels_unavailable);
        proxy_log(LOG_ERR, "Could not get an vrkzo channel, Closing socket and exit\n");
        child_exit(sock, CHILD_CLOSE_NO_BYE, 0, 1);
    case AGENT_RELAY_NO_GREETING:
        // No farewell: the channel was never greeted.
        stats_count(stat_greetings_failed);
        no_kzo_hello++;
        proxy_log(LOG_ERR, "No response from Kzo for Hello. [%d]\n", no_kzo_hello);
        child_save_hello_count();
        child_exit(sock, CHILD_CLOSE_NO_BYE, 0, 1);
    }
}

// The agent has hung up, but what it wrote before its close is still in the
// socket: every whole PDU of it is read and forwarded, until the end of the
// stream ends the child. A PDU that ends the child itself (a Close-PDU, a
// greeting that fails) ends it that way instead.
void child_last_words(int sock)
{
    for (;;) {
        pollfd p{sock, POLLIN, 0};
        if (clock_poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
            return;
        bool opened = false;
        int rc = proxy_socket(sock, bmc_fd, &opened);
        child_agent_relayed(sock, rc, opened);
    }
}

// Ends the child at the first polled entry that reports a hang-up or error.
void child_check_hangup(int sock)
{
    for (int i = 0; i < numfds; i++) {
        if (poll_set[i].revents & (POLLERR | POLLHUP)) {
            proxy_debug("Received POLLHUP on fd_index[%d] fd[%d]  numfds [%d].  Exit nuvd.\n", i,
                        poll_set[i].fd, numfds);
            if (poll_set[i].fd == sock)
                child_last_words(sock);
            child_exit(sock, CHILD_CLOSE_THEN_BYE, EXIT_PAUSE_S, 1);
        }
    }
}

// Runs the relay for every readable entry.
void child_service(int sock)
{
    for (int i = 0; i < numfds; i++) {
        if (!(poll_set[i].revents & POLLIN))
            continue;
        if (poll_set[i].fd == bmc_fd) {
            int rc = proxy_bmc(bmc_fd, sock);
            if (rc == -1) {
                proxy_debug("proxy_bmc error %d\n", errno);
                child_exit(sock, CHILD_BYE_THEN_CLOSE, EXIT_PAUSE_S, 1);
            }
            if (rc == PROXY_BMC_STALLED) {
                // An agent that stops reading is taken for gone.
                proxy_log(LOG_ERR,
                          "proxy_bmc(): the agent took nothing for %d ms. Ending the "
                          "connection as on a hang-up.\n",
                          AGENT_SEND_TIMEOUT_MS);
                child_exit(sock, CHILD_CLOSE_THEN_BYE, EXIT_PAUSE_S, 1);
            }
        } else if (poll_set[i].fd == sock) {
            bool opened = false;
            int rc = proxy_socket(sock, bmc_fd, &opened);
            child_agent_relayed(sock, rc, opened);
        }
    }
}

[[noreturn]] void child_run(int listener, int sock)
{
    setsid();
    setpgrp();
    close(listener);
    debug_log_refresh();
    proxy_debug("nuvd_forward(): Child: DEBUG: restart#[%d] \n", restart_count);

    seqno_reset();
    poll_set[0] = {sock, POLLIN | POLLERR | POLLHUP, 0};
    numfds = 1;
    bmc_fd = -1;
    relay_agent_init();

    proxy_log(LOG_INFO, "[nuvd]: NUVD Proxy Connected. \n");
    proxy_debug("nuvd_forward(): after s2 [%d] added to poll_set. bmc_fd [%d] numfds [%d] \n", sock,
                bmc_fd, numfds);
    for (;;) {
        int rc = clock_poll(poll_set, static_cast<nfds_t>(numfds),
                            shutdown_pending_poll_ms(CHILD_POLL_MS));
        if (rc < 0)
            child_poll_failed(sock, rc, errno);
        child_check_hangup(sock);
        child_service(sock);
        shutdown_pending_step();
        shutdown_watch();
    }
}

} // namespace

void nuvd_forward()
{
    proxy_debug(" main forward mode: nuv proxy server\n");
    int listener = supervisor_listen();
    relay_agent_setup();
    supervisor_reset_hello_count();
    signal(SIGCHLD, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    proxy_debug("NUV main forward mode:  Waiting for a connection...\n");

    sockaddr_un peer{};
    socklen_t peer_len = std::min<socklen_t>(ACCEPT_ADDR_LEN, sizeof(peer));
    for (;;) {
        int sock = accept(listener, reinterpret_cast<sockaddr *>(&peer), &peer_len);
        if (sock < 0)
            exit(1);
        stats_count(stat_agent_connections);
        supervisor_read_hello_count();
        if (no_kzo_hello > NUVD_HELLO_FAILURES_MAX)
            supervisor_give_up();
        pid_t pid = fork();
        if (pid == 0)
            child_run(listener, sock);
        close(sock);
        proxy_debug("nuvd: Parent Process. Bottom of for-loop. incrementing restart count...\n");
        restart_count++;
    }
}
