// bmcsim: plays the BMC on the channel sockets, single-threaded around one
// poll loop, until SIGTERM, SIGINT or a "quit" request.
#include "tools/bmcsim/agentx_bridge.h"
#include "tools/bmcsim/channels.h"
#include "tools/bmcsim/control.h"
#include "tools/bmcsim/ctl_client.h"
#include "tools/bmcsim/event_log.h"
#include "tools/bmcsim/notify_source.h"
#include "tools/bmcsim/nvram_store.h"
#include "tools/bmcsim/options.h"
#include "tools/cmdline/cmdline.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The directory of the channel sockets exists only where the emulator is
// meant to run (the sandbox); the emulator never creates it.
constexpr const char *CHANNEL_DIR = "/vmfs/devices/char/vmkdriver";

// Holds the signal number, not just a flag, so that the final "stop" event can name the signal. It
// is the one thing the handler writes, and serve() tests it before each turn.
volatile sig_atomic_t stop_signal = 0;
bool presence_created = false;

void on_stop(int sig)
{
    stop_signal = sig;
}

// What one poll entry belongs to.
struct PollTag {
    int channel;             // -1: the control sockets
    bool listener;           // channel's listening socket
    unsigned long holder_id; // for a holder entry, the holder it was taken for
};

// Leaves a node that is already there alone. O_EXCL covers one that appears between the stat and
// the open, so presence_created is true just for a node this process made, and presence_remove()
// unlinks no other.
void presence_create()
{
    struct stat st {
    };
    if (stat(PRESENCE_PATH, &st) == 0)
        return;
    int fd = open(PRESENCE_PATH, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        close(fd);
        presence_created = true;
    }
}

void presence_remove()
{
    if (presence_created)
        unlink(PRESENCE_PATH);
    presence_created = false;
}

// The nearest of the timers, -1 for none.
int loop_timeout()
{
    int a = channels_next_due_ms();
    int b = notify_next_due_ms();
    // A negative value means no timer, so it must not reach std::min: with a = -1 and b = 40 the
    // answer is 40, with 25 and 40 it is 25.
    if (a < 0)
        return b;
    return b < 0 ? a : std::min(a, b);
}

void loop_once(const sigset_t &wait_mask)
{
    std::vector<pollfd> fds;
    std::vector<PollTag> tags;
    // Holders come before the listeners, so that a holder's close is seen
    // before a claim that follows it.
    for (int n = 0; n < BMC_CHANNELS; n++) {
        const Channel &c = g_channels[n];
        if (c.holder_fd >= 0) {
            fds.push_back(pollfd{c.holder_fd, POLLIN, 0});
            tags.push_back(PollTag{n, false, c.holder_id});
        }
    }
    for (int n = 0; n < BMC_CHANNELS; n++) {
        const Channel &c = g_channels[n];
        if (c.listen_fd >= 0) {
            fds.push_back(pollfd{c.listen_fd, POLLIN, 0});
            tags.push_back(PollTag{n, true, 0});
        }
    }
    // Each part appends its entries in turn and is later handed the index where they begin. The
    // index has to be taken before the append, and the set must not be reordered afterwards.
    size_t control_first = fds.size();
    control_poll_fds(fds);
    size_t bridge_first = fds.size();
    bridge_poll_fds(fds);
    size_t notify_first = fds.size();
    notify_poll_fds(fds);

    // A timeout of 1500 ms becomes 1 s and 500000000 ns. For -1 the timespec is meaningless, but
    // then a null pointer is passed and ppoll waits without limit.
    int t = loop_timeout();
    timespec ts{t / 1000, (t % 1000) * 1000000L};
    // The stop signals are let through just during this wait. One that arrives between the loop's
    // test of stop_signal and this call stays pending and interrupts the wait at once; the early
    // return then leads back to that test.
    int r = ppoll(fds.data(), fds.size(), t < 0 ? nullptr : &ts, &wait_mask);
    if (r < 0)
        return;
    for (size_t i = 0; i < control_first; i++) {
        if (fds[i].revents == 0)
            continue;
        // The first control_first entries match tags one to one. The holder id is compared because
        // serving an earlier entry may have changed who holds the channel, and the poll result
        // belongs to the old holder.
        const PollTag &tag = tags[i];
        if (tag.listener)
            channel_accept(tag.channel);
        else if (g_channels[tag.channel].holder_id == tag.holder_id)
            channel_readable(tag.channel);
    }
    bridge_serve(fds, bridge_first);
    notify_serve(fds, notify_first);
    channels_run_due();
    notify_run_due();
    control_handle(fds, control_first);
}

int serve(const Options &o)
{
    std::string err;
    if (!o.nvram_file.empty() && nvram_load(o.nvram_file, err) != 0) {
        fprintf(stderr, "bmcsim: %s\n", err.c_str());
        return 1;
    }
    // Applied after the file is loaded, so a variable given on the command line replaces the one
    // from the file.
    for (const auto &[name, value] : o.vars)
        nvram_set(name, value);
    if (event_log_open(o.events_path) != 0) {
        fprintf(stderr, "bmcsim: %s: %s\n", o.events_path.c_str(), strerror(errno));
        return 1;
    }
    event_channel(-1, "start", "");
    int status = 1;
    // Each failing step closes what the steps before it opened, in reverse order. A step added to
    // this chain needs its close in every later branch and in the normal shutdown below.
    if (bridge_configure(o.agentx_master, err) != 0) {
        fprintf(stderr, "bmcsim: %s\n", err.c_str());
    } else if (notify_listen(o.agentx_listen, err) != 0) {
        fprintf(stderr, "bmcsim: %s\n", err.c_str());
    } else if (channels_open(o.channels, o.held, err) != 0) {
        fprintf(stderr, "bmcsim: %s\n", err.c_str());
        notify_close();
    } else if (control_open(o.ctl_path, err) != 0) {
        fprintf(stderr, "bmcsim: %s\n", err.c_str());
        channels_close();
        notify_close();
    } else {
        if (o.presence)
            presence_create();
        sigset_t block;
        sigset_t wait_mask;
        sigemptyset(&block);
        sigaddset(&block, SIGTERM);
        sigaddset(&block, SIGINT);
        // The old mask is saved in wait_mask and the two signals are removed from it, so that they
        // are open during ppoll even if the process was started with them blocked.
        sigprocmask(SIG_BLOCK, &block, &wait_mask);
        sigdelset(&wait_mask, SIGTERM);
        sigdelset(&wait_mask, SIGINT);
        while (!stop_signal && !g_control_quit)
            loop_once(wait_mask);
        control_close();
        channels_close();
        notify_close();
        presence_remove();
        status = 0;
    }
    event_channel(-1, "stop", stop_signal ? strsignal(stop_signal) : "");
    event_log_close();
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    // The arguments are shifted by one, so ctl_main() sees "ctl" as its argv[0].
    if (argc > 1 && strcmp(argv[1], "ctl") == 0)
        return ctl_main(argc - 1, argv + 1);
    Options o;
    std::string err;
    switch (options_parse(argc, argv, o, err)) {
    case OPTIONS_RUN:
        break;
    case OPTIONS_HELP:
        options_usage(stdout);
        return 0;
    case OPTIONS_VERSION:
        cmdline_version("bmcsim");
        return 0;
    case OPTIONS_BAD:
        // An empty err means that options_parse() has already had the message printed.
        if (!err.empty())
            cmdline_usage_error("bmcsim", err.c_str());
        return CMDLINE_BAD;
    }
    struct stat st {
    };
    if (stat(CHANNEL_DIR, &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "bmcsim: %s does not exist; run inside the sandbox\n", CHANNEL_DIR);
        return 1;
    }
    struct sigaction sa {
    };
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A write to a peer that has closed then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    return serve(o);
}
