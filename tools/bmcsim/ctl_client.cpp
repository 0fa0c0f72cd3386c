#include "tools/bmcsim/ctl_client.h"

#include "tools/bmcsim/control.h"
#include "tools/bmcsim/event_view.h"
#include "tools/cmdline/cmdline.h"
#include "utils/unix_connect.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

const char CTL_USAGE[] =
    "usage: bmcsim ctl [--ctl PATH] COMMAND...\n"
    "       bmcsim ctl events [--events PATH] [--channel N] [--table|--json]\n"
    "Sends COMMAND to the emulator's control socket (default /tmp/bmcsim/ctl)\n"
    "and prints the reply; \"bmcsim ctl help\" lists the commands. \"events\"\n"
    "shows the event log as a table, without asking the emulator.\n";

// rfind() with position 0 can match only at the start, which makes it a prefix test; a reply line
// that merely contains "error:" further on does not end the reply.
bool is_final(const std::string &line)
{
    return line == "ok" || line.rfind("error:", 0) == 0;
}

int ctl_connect(const std::string &path, std::string &err)
{
    UnixConnectStep step;
    int fd = unix_connect_to(path.c_str(), SOCK_STREAM | SOCK_CLOEXEC, &step);
    if (fd >= 0)
        return fd;
    int e = errno;
    if (step == UNIX_CONNECT_SOCKET) {
        err = std::string("socket: ") + strerror(e);
        return -1;
    }
    err = path + ": " + strerror(e);
    // No socket, or one that nobody serves: no emulator runs there.
    if (e == ENOENT || e == ECONNREFUSED)
        err += ": no emulator runs (start one with bmcsim; see bmcsim --help)";
    return -1;
}

} // namespace

int ctl_request(const std::string &path, const std::string &line, std::vector<std::string> &reply,
                std::string &err)
{
    reply.clear();
    int fd = ctl_connect(path, err);
    if (fd < 0)
        return -1;
    std::string out = line + "\n";
    // MSG_NOSIGNAL makes a closed peer show up as a failed send instead of a SIGPIPE that would
    // end the process.
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
        err = std::string("send: ") + strerror(errno);
        close(fd);
        return -1;
    }
    std::string in;
    char buf[4096];
    for (;;) {
        size_t nl;
        // One recv() may bring several lines or only part of one, so complete lines are taken from
        // the front of `in` and the rest waits for more data.
        while ((nl = in.find('\n')) != std::string::npos) {
            reply.push_back(in.substr(0, nl));
            in.erase(0, nl + 1);
            if (is_final(reply.back())) {
                close(fd);
                return 0;
            }
        }
        ssize_t r = recv(fd, buf, sizeof(buf), 0);
        if (r < 0 && errno == EINTR)
            continue;
        // Zero means that the emulator closed the connection before a final line; the lines
        // collected so far stay in `reply`.
        if (r <= 0) {
            err = "the reply broke off";
            close(fd);
            return -1;
        }
        in.append(buf, static_cast<size_t>(r));
    }
}

int ctl_main(int argc, char **argv)
{
    static const option ctl_options[] = {
        {"ctl", required_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    std::string path = CONTROL_DEFAULT_PATH;
    // getopt keeps global state: opterr = 0 silences its own messages and optind = 1 starts the
    // scan at the first word after "ctl".
    opterr = 0;
    optind = 1;
    int c;
    // The "+" stops at the first word that is no option, so that dashes inside COMMAND, such as a
    // negative delay, are left alone. The ":" makes a missing argument distinguishable from an
    // unknown option.
    while ((c = getopt_long(argc, argv, "+:h", ctl_options, nullptr)) != -1) {
        switch (c) {
        case 'c':
            path = optarg;
            break;
        case 'h':
            fputs(CTL_USAGE, stdout);
            return 0;
        case 'V':
            cmdline_version("bmcsim");
            return 0;
        default:
            return cmdline_option_error("bmcsim ctl", c, argv, ctl_options);
        }
    }
    // The viewer gets "events" as its argv[0] and the words after it as its arguments.
    if (optind < argc && strcmp(argv[optind], "events") == 0)
        return event_view_main(argc - optind, argv + optind);
    std::string line;
    for (int i = optind; i < argc; i++) {
        if (!line.empty())
            line += ' ';
        line += argv[i];
    }
    if (line.empty())
        return cmdline_usage_error("bmcsim ctl", "no command given (see bmcsim ctl --help)");
    std::vector<std::string> reply;
    std::string err;
    if (ctl_request(path, line, reply, err) != 0) {
        fprintf(stderr, "bmcsim ctl: %s\n", err.c_str());
        return 2;
    }
    // Prints all but the last line. A successful ctl_request() leaves at least the final line in
    // `reply`, which back() below relies on.
    for (size_t k = 0; k + 1 < reply.size(); k++)
        printf("%s\n", reply[k].c_str());
    if (reply.back() == "ok")
        return 0;
    fprintf(stderr, "%s\n", reply.back().c_str());
    return 1;
}
