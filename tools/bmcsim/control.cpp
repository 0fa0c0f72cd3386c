/*
 * Serves a line-based control protocol on a local socket, through which clients inspect and change
 * the running emulator. The caller's poll loop gets the descriptors from control_poll_fds() and
 * hands the polled entries to control_handle(), which reads from the clients, cuts their input
 * into lines and sends back what control_execute() returns for each. control_execute() splits a
 * line into words and finds the handler by the first one in two tables. The listener and the
 * client list are shared without locking, so these calls belong on one thread, and the client list
 * must not change between building the poll entries and handling them.
 */
#include "tools/bmcsim/control.h"

#include "tools/bmcsim/agentx_bridge.h"
#include "tools/bmcsim/channels.h"
#include "tools/bmcsim/config.h"
#include "tools/bmcsim/control_requests.h"
#include "tools/bmcsim/event_log.h"
#include "tools/bmcsim/faults.h"
#include "tools/bmcsim/hex.h"
#include "tools/bmcsim/notify_source.h"
#include "tools/bmcsim/nvram_store.h"
#include "tools/bmcsim/packet.h"
#include "tools/bmcsim/reverse.h"
#include "tools/bmcsim/unix_listen.h"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Set once a client's quit request has been answered; nothing here clears it again.
bool g_control_quit = false;

namespace
{

// Longest request line; a client that sends more is disconnected.
constexpr size_t CONTROL_MAX_LINE = 65536;

struct ControlClient {
    int fd;
    // Bytes received but not yet served; between calls this is the start of a line whose newline
    // has not arrived.
    std::string in;
};

int control_fd = -1;
std::string control_path;
// The order matters: control_handle() matches clients to poll entries by position.
std::vector<ControlClient> clients;

using Reply = std::vector<std::string>;

Reply fail(const std::string &why)
{
    return {"error: " + why};
}

// The closing ok tells the client that the reply is complete, since the number of lines before it
// varies. A failure is a single error line without an ok.
Reply done(Reply lines = {})
{
    lines.push_back("ok");
    return lines;
}

std::string channel_state(int n)
{
    // The order of the tests hides no state: a hold is refused while a host is connected, and a
    // claim is refused while held_other is set.
    const Channel &c = g_channels[n];
    if (!c.offered)
        return "off";
    if (c.holder_fd >= 0)
        return "host";
    if (c.held_other)
        return "other";
    return "free";
}

std::string nvram_line(const std::string &name, const std::vector<uint8_t> &value)
{
    return "nvram " + name_escape(name) + " " + hex_encode(value.data(), value.size());
}

// The session state of channel n's holder: what its greetings did.
void session_lines(int n, Reply &r)
{
    // Without a holder there is no session to report, so a free channel adds no lines.
    const Channel &c = g_channels[n];
    if (c.holder_fd < 0)
        return;
    std::string ch = std::to_string(n);
    if (c.greeted)
        r.push_back("greeted " + ch);
    if (c.rev_connected)
        r.push_back("connected " + ch);
    std::string bridge = bridge_state(n);
    if (!bridge.empty())
        r.push_back("bridge " + ch + " " + bridge);
}

Reply cmd_show(const std::vector<std::string> &)
{
    // The settings come first, in a form that can be sent back with the word set put in front of
    // each line.
    Reply r = config_show(g_config);
    for (const std::string &l : reverse_show())
        r.push_back(l);
    if (!bridge_address().empty())
        r.push_back("agentx-master " + bridge_address());
    for (int n = 0; n < BMC_CHANNELS; n++)
        r.push_back("channel " + std::to_string(n) + " " + channel_state(n));
    for (int n = 0; n < BMC_CHANNELS; n++)
        session_lines(n, r);
    for (const std::string &l : notify_show())
        r.push_back(l);
    for (const auto &[name, value] : g_nvram)
        r.push_back(nvram_line(name, value));
    for (const Fault &f : g_faults)
        r.push_back("fault " + fault_describe(f));
    return done(r);
}

Reply cmd_set(const std::vector<std::string> &w)
{
    if (w.size() < 2)
        return fail("usage: set KEY VALUE...");
    // The size test above keeps begin() + 2 within the vector. A bare key passes an empty value
    // list, which is how "set ipv6" clears the addresses.
    std::string err = config_set(g_config, w[1], std::vector<std::string>(w.begin() + 2, w.end()));
    return err.empty() ? done() : fail(err);
}

// The channel named by w[1], which must be offered; -1 after filling `r`.
int offered_channel(const std::vector<std::string> &w, Reply &r)
{
    // The range check must come before g_channels is indexed with n. w[0] is there because
    // control_execute() refuses an empty request.
    long n = 0;
    if (w.size() < 2 || !parse_number(w[1], 0, BMC_CHANNELS - 1, n)) {
        r = fail("usage: " + w[0] + " CHANNEL (0-15)");
        return -1;
    }
    if (!g_channels[n].offered) {
        r = fail("channel " + w[1] + " is not offered");
        return -1;
    }
    return static_cast<int>(n);
}

// Runs both hold and release, told apart by w[0]. Neither one disconnects a host: hold is refused
// while one is connected, and release just clears the flag so that later claims can be granted.
Reply cmd_hold(const std::vector<std::string> &w)
{
    Reply r;
    int n = offered_channel(w, r);
    if (n < 0)
        return r;
    if (w.size() != 2)
        return fail("usage: " + w[0] + " CHANNEL");
    if (w[0] == "hold" && g_channels[n].holder_fd >= 0)
        return fail("channel " + w[1] + " is held by a host connection");
    g_channels[n].held_other = w[0] == "hold";
    return done();
}

Reply cmd_hangup(const std::vector<std::string> &w)
{
    Reply r;
    int n = offered_channel(w, r);
    if (n < 0)
        return r;
    // channel_hangup() returns silently when there is no holder, so the test is made here to give
    // the client an error.
    if (g_channels[n].holder_fd < 0)
        return fail("channel " + w[1] + " has no holder");
    channel_hangup(n, "control");
    return done();
}

// Joins without separators, so hex may be typed in groups: "inject 3 0102 0304" yields 01020304.
std::string join_from(const std::vector<std::string> &w, size_t first)
{
    std::string s;
    for (size_t i = first; i < w.size(); i++)
        s += w[i];
    return s;
}

// Sends the bytes exactly as given. It calls channel_send() and not channel_answer(), so no fault
// is applied, and the channel's own sequence counter does not move.
Reply cmd_inject(const std::vector<std::string> &w)
{
    Reply r;
    int n = offered_channel(w, r);
    if (n < 0)
        return r;
    std::vector<uint8_t> bytes;
    if (w.size() < 3 || !hex_decode(join_from(w, 2), bytes))
        return fail("usage: inject CHANNEL HEX");
    if (bytes.size() > PKT_MAX_SIZE)
        return fail("a packet holds at most 4096 bytes");
    std::string err;
    if (channel_send(n, bytes.data(), bytes.size(), "", err) != 0)
        return fail(err);
    return done();
}

Reply cmd_nvram(const std::vector<std::string> &w)
{
    std::string name;
    // list has to be handled first, because the requests after it need a variable name in w[2].
    if (w.size() >= 2 && w[1] == "list" && w.size() == 2) {
        Reply r;
        for (const auto &[n, value] : g_nvram)
            r.push_back(nvram_line(n, value));
        return done(r);
    }
    if (w.size() < 3 || !name_unescape(w[2], name) || name.empty())
        return fail("usage: nvram get|set|del NAME [HEX] | nvram list");
    if (w[1] == "get" && w.size() == 3) {
        const std::vector<uint8_t> *v = nvram_get(name);
        if (!v)
            return fail("no variable " + w[2]);
        return done({hex_encode(v->data(), v->size())});
    }
    if (w[1] == "set") {
        std::vector<uint8_t> value;
        if (!hex_decode(join_from(w, 3), value))
            return fail("bad hex value");
        if (value.size() > NVRAM_MAX_VALUE)
            return fail("value longer than " + std::to_string(NVRAM_MAX_VALUE) + " bytes");
        // A failure here does not undo the change: the new value is in use, but the file still has
        // to catch up. The del request below reports the same case with a negative result, and 0
        // for a name that was not there.
        if (nvram_set(name, value) != 0)
            return fail("stored, but the NVRAM file could not be rewritten");
        return done();
    }
    if (w[1] == "del" && w.size() == 3) {
        int r = nvram_del(name);
        if (r == 0)
            return fail("no variable " + w[2]);
        if (r < 0)
            return fail("removed, but the NVRAM file could not be rewritten");
        return done();
    }
    return fail("usage: nvram get|set|del NAME [HEX] | nvram list");
}

Reply cmd_fault(const std::vector<std::string> &w)
{
    if (w.size() >= 2 && w[1] == "list") {
        Reply r;
        for (const Fault &f : g_faults)
            r.push_back(fault_describe(f));
        return done(r);
    }
    if (w.size() >= 2 && w[1] == "clear") {
        // Stays -1 when no channel is named or the word is all, since parse_number() is then not
        // called. "fault clear 3" passes 3.
        long n = -1;
        if (w.size() > 3 ||
            (w.size() == 3 && w[2] != "all" && !parse_number(w[2], 0, BMC_CHANNELS - 1, n)))
            return fail("usage: fault clear [CHANNEL|all]");
        return done({"cleared " + std::to_string(faults_clear(static_cast<int>(n)))});
    }
    Fault f;
    // The parser gets the words after the command name. list and clear were taken out above, so
    // they never reach it.
    std::string err = fault_parse(std::vector<std::string>(w.begin() + 1, w.end()), f);
    if (!err.empty())
        return fail(err);
    g_faults.push_back(f);
    return done();
}

// This text is not built from the command tables, so a new command has to be added here by hand as
// well.
Reply cmd_help(const std::vector<std::string> &)
{
    return done({
        "show",
        "set generation|version|date|ipv4|ipv6|ipv6-enabled|ipv4-enabled|ipv6-errcode VALUE...",
        "hold CHANNEL | release CHANNEL",
        "nvram get NAME | nvram set NAME HEX | nvram del NAME | nvram list",
        "inject CHANNEL HEX",
        "hangup CHANNEL",
        "fault CHANNEL|all drop|seqno|errcode|ccode|short|delay|hangup [ARG] [once] [cmd CMDNO] "
        "[op OP]",
        "fault clear [CHANNEL|all] | fault list",
        "log CHANNEL [len L] [pktsize P] [seqno S] [hex] [--] TEXT",
        "shutdown CHANNEL [seqno S] [pktsize P] [noterm] ACTION DELAY [REASON]",
        "notify [CHANNEL|all] HEX [count K] [rate R] [quiet] | notify stop",
        "reset [CHANNEL|all]",
        "more N [hello|bye|connect|all]",
        "seqno-offset K [hello|bye|connect|all]",
        "quit",
    });
}

struct Command {
    const char *name;
    Reply (*run)(const std::vector<std::string> &);
};

// Names are compared whole and case-sensitively. A handler listed under two names has to look at
// w[0] to know which was asked for.
const Command commands[] = {
    {"show", cmd_show},    {"set", cmd_set},       {"hold", cmd_hold},
    {"release", cmd_hold}, {"hangup", cmd_hangup}, {"inject", cmd_inject},
    {"nvram", cmd_nvram},  {"fault", cmd_fault},   {"help", cmd_help},
};

// Requests that also need the line as written.
struct LineCommand {
    const char *name;
    // The second argument is the request line before splitting, because splitting on white space
    // loses the exact spacing of a text.
    Reply (*run)(const std::vector<std::string> &, const std::string &);
};

const LineCommand line_commands[] = {
    {"log", control_log},     {"shutdown", control_shutdown}, {"notify", control_notify},
    {"reset", control_reset}, {"more", control_reverse},      {"seqno-offset", control_reverse},
};

void client_write(int fd, const Reply &lines)
{
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    size_t off = 0;
    while (off < out.size()) {
        // Client sockets are blocking with a one-second send timeout, so send may take a part of
        // the reply or give up. A timeout ends the loop and the rest of the reply is lost.
        // MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE that would end
        // the process.
        ssize_t w = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        off += static_cast<size_t>(w);
    }
}

// Serves what client `i` has sent; false when it is to be closed.
bool client_serve(ControlClient &c)
{
    char buf[4096];
    // One read per call is enough: poll reports the socket again while data is left. MSG_DONTWAIT
    // is needed because the socket itself is blocking.
    ssize_t r = recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (r < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (r == 0)
        return false;
    c.in.append(buf, static_cast<size_t>(r));
    size_t nl;
    // One read may carry several requests or a part of one. "show\nhel" runs show and leaves hel
    // for the next call.
    while ((nl = c.in.find('\n')) != std::string::npos) {
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        // Lets clients that end their lines with CR LF be understood too.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        bool quit = false;
        client_write(c.fd, control_execute(line, quit));
        // The ok has already been written at this point, so the client gets its answer before the
        // connection closes. Requests behind the quit are discarded.
        if (quit) {
            g_control_quit = true;
            return false;
        }
    }
    // Complete lines are gone by now, so the limit applies to the unfinished rest and keeps a
    // client that never sends a newline from growing the buffer without end.
    return c.in.size() <= CONTROL_MAX_LINE;
}

} // namespace

std::vector<std::string> control_execute(const std::string &line, bool &quit)
{
    quit = false;
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string word;
    while (in >> word)
        w.push_back(word);
    if (w.empty())
        return fail("empty request");
    // Handled outside the tables because the handlers have no way to reach the `quit` flag.
    if (w[0] == "quit") {
        quit = true;
        return done();
    }
    for (const Command &c : commands) {
        if (w[0] == c.name)
            return c.run(w);
    }
    for (const LineCommand &c : line_commands) {
        if (w[0] == c.name)
            return c.run(w, line);
    }
    return fail("unknown command: " + w[0]);
}

int control_open(const std::string &path, std::string &err)
{
    int fd = unix_listen(path, 8, err);
    if (fd < 0)
        return -1;
    // Stored only after success, so that control_close() after a failed open does not remove a
    // socket file that belongs to someone else.
    control_fd = fd;
    control_path = path;
    return 0;
}

void control_close()
{
    for (ControlClient &c : clients)
        close(c.fd);
    clients.clear();
    // The path is removed only while the listener is open, which makes a second call harmless.
    if (control_fd >= 0) {
        close(control_fd);
        unlink(control_path.c_str());
    }
    control_fd = -1;
}

void control_poll_fds(std::vector<pollfd> &fds)
{
    // The listener's entry comes first and the clients follow in list order. The caller passes the
    // index of this first entry to control_handle(). With no listener the descriptor is -1, which
    // poll ignores, but the entry still holds its place.
    fds.push_back(pollfd{control_fd, POLLIN, 0});
    for (const ControlClient &c : clients)
        fds.push_back(pollfd{c.fd, POLLIN, 0});
}

void control_handle(const std::vector<pollfd> &fds, size_t first)
{
    // Clients first: the poll entries after the listener are theirs, in order.
    size_t count = clients.size();
    // Closing is put off until all have been served: erasing at once would shift later clients
    // away from their poll entries. If the second of three clients leaves, keep becomes true,
    // false, true and the third is still matched to its own entry.
    std::vector<bool> keep(count, true);
    for (size_t i = 0; i < count && first + 1 + i < fds.size(); i++) {
        // Any event counts, not just POLLIN, so that a hang-up or error reaches recv() and gets
        // the client closed.
        if (fds[first + 1 + i].revents != 0)
            keep[i] = client_serve(clients[i]);
    }
    // Going backwards keeps the indexes still to be visited valid after an erase.
    for (size_t i = count; i-- > 0;) {
        if (!keep[i]) {
            close(clients[i].fd);
            clients.erase(clients.begin() + static_cast<long>(i));
        }
    }
    // Accepting comes last because a new client has no poll entry yet; it is served from the next
    // round on.
    if (fds[first].revents & POLLIN) {
        int fd = accept4(control_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // Limits how long one send can hold up the caller's loop when a client does not read
            // its replies.
            timeval tv{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
            clients.push_back(ControlClient{fd, ""});
        }
    }
}
