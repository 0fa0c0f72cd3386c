// sandbox: runs a command as root in new mount, network and PID namespaces
// with a private root, captures its system log and passes its exit status
// back. Nothing on the host changes outside the runner's temporary directory.
#include "sandbox_init.h"
#include "sandbox_root.h"
#include "sandbox_syslog.h"
#include "tools/cmdline/cmdline.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Status of the runner's own failures (the command never ran).
const int runner_failed = 125;

// parse_options fills this, profile_view may add one more bind and sort_binds orders the binds;
// from runner_run on it is read only. The default base does not pass through resolve_path, a
// --base value does.
struct SandboxOptions {
    std::string syslog_file;
    std::string syslog_dir;
    std::string base = "/tmp";
    bool keep = false;
    std::vector<SandboxBind> binds;
    std::vector<std::pair<std::string, std::string>> outs;
    std::vector<std::string> skip_standins;
    std::vector<std::string> command;
};

const char usage_text[] =
    "usage: sandbox [options] -- COMMAND [ARGS...]\n"
    "Runs COMMAND as root in new mount, network and PID namespaces with a\n"
    "private root. The exit status is COMMAND's (128+N if signal N ended it,\n"
    "125 if the sandbox could not be set up, 2 for a bad command line).\n"
    "\n"
    "  --syslog FILE     write the captured system log to FILE (host path)\n"
    "  --syslog-dir DIR  write it to DIR/NAME.log, NAME being the value of a\n"
    "                    --gtest_filter=NAME argument of COMMAND, else the\n"
    "                    command's base name\n"
    "  --ro DIR          show host DIR (or file) read-only at the same path\n"
    "  --rw DIR          show host DIR (or file) writable at the same path\n"
    "  --out NAME=FILE   copy host FILE to /sandbox/out/NAME before the start\n"
    "  --base DIR        make the temporary directory in DIR (default /tmp)\n"
    "  --keep            keep the temporary directory and print its path\n"
    "  -h, --help        print this text\n"
    "  --version         print the version\n";

// The process the handler passes signals to. It is 0 before the fork and again once the child is
// reaped, because a reaped pid can be given to an unrelated process.
volatile pid_t runner_child = 0;
// Counts the forwarded signals, also those that arrive while runner_child is 0. runner_run reads
// the count before the fork and right after it, so that such an early signal still has its effect.
volatile sig_atomic_t runner_signals = 0;
volatile sig_atomic_t runner_first_signal = 0;
// Written by the SIGCHLD handler, polled by runner_wait. A child that ends between waitpid and
// poll leaves a byte here, so the poll returns at once instead of sleeping on. The forked child
// also uses it to see whether the runner is still there.
int runner_wake[2] = {-1, -1};

// The first signal goes on unchanged, any later one as SIGKILL: with SIGINT sent twice, PID 1
// inside gets SIGINT, then SIGKILL, and its whole namespace ends with it. A signal that came
// before the fork counts too.
void runner_on_signal(int sig)
{
    // The handler may run between a failed call and the code that reads its errno.
    int saved = errno;
    if (runner_signals == 0)
        runner_first_signal = sig;
    runner_signals = runner_signals + 1;
    if (runner_child > 0)
        kill(runner_child, runner_signals > 1 ? SIGKILL : sig);
    errno = saved;
}

// Only wakes the loop; the reaping stays in runner_wait. The pipe is non-blocking, so a full one
// cannot hang the handler.
void runner_on_child(int)
{
    int saved = errno;
    char c = 0;
    if (write(runner_wake[1], &c, 1) < 0) {
        // The pipe is full: a wake-up is already pending.
    }
    errno = saved;
}

const char prog[] = "sandbox";

const option long_options[] = {
    {"syslog", required_argument, nullptr, 's'},
    {"syslog-dir", required_argument, nullptr, 'd'},
    {"ro", required_argument, nullptr, 'r'},
    {"rw", required_argument, nullptr, 'w'},
    {"out", required_argument, nullptr, 'o'},
    {"base", required_argument, nullptr, 'b'},
    {"keep", no_argument, nullptr, 'k'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    // For the runner's own tests: leaves one stand-in out, so that the
    // refusal can be seen.
    {"test-skip-stand-in", required_argument, nullptr, 'S'},
    {nullptr, 0, nullptr, 0},
};

// An absolute host path with every link resolved. 0, or -1 after one line
// on standard error.
int resolve_path(const char *option_name, const char *arg, std::string &out)
{
    // The path is used twice, as the host source and as the place below the private root, so a
    // relative one would have no meaning inside.
    if (arg[0] != '/') {
        fprintf(stderr, "%s: --%s needs an absolute path: %s\n", prog, option_name, arg);
        return -1;
    }
    char buf[PATH_MAX];
    // Links have to be resolved here: bind_inside rebuilds the same path inside the private root,
    // and open_inside refuses any component that is a symbolic link.
    if (realpath(arg, buf) == nullptr) {
        fprintf(stderr, "%s: --%s %s: %s\n", prog, option_name, arg, strerror(errno));
        return -1;
    }
    out = buf;
    // Tested after resolving, so that "/.." or a link to "/" is caught as well.
    if (out == "/") {
        fprintf(stderr, "%s: --%s cannot show the whole host tree: %s\n", prog, option_name, arg);
        return -1;
    }
    return 0;
}

// What the command line asks for.
enum ParseResult { PARSE_RUN, PARSE_HELP, PARSE_VERSION, PARSE_BAD };

// One option with its value; false after one line on standard error.
bool apply_option(int c, const char *value, SandboxOptions &opt)
{
    switch (c) {
    case 's':
        opt.syslog_file = value;
        return true;
    case 'd':
        opt.syslog_dir = value;
        return true;
    case 'b':
        return resolve_path("base", value, opt.base) == 0;
    case 'r':
    case 'w': {
        SandboxBind b;
        b.writable = c == 'w';
        if (resolve_path(c == 'w' ? "rw" : "ro", value, b.path) < 0)
            return false;
        opt.binds.push_back(b);
        return true;
    }
    case 'o': {
        std::string v = value;
        // The first '=' separates: "a=b=c" gives the name "a" and the file "b=c".
        size_t sep = v.find('=');
        std::string name = v.substr(0, sep);
        // The name becomes one component below /sandbox/out, so nothing that could lead to another
        // directory is accepted.
        if (sep == std::string::npos || name.empty() || name.find('/') != std::string::npos ||
            name == "." || name == "..") {
            fprintf(stderr, "%s: --out needs NAME=FILE: %s\n", prog, value);
            return false;
        }
        std::string file = v.substr(sep + 1);
        // Tested while parsing, so that an unreadable file counts as a bad command line and not as
        // a failed setup after the mounts.
        if (access(file.c_str(), R_OK) < 0) {
            fprintf(stderr, "%s: --out %s: %s\n", prog, file.c_str(), strerror(errno));
            return false;
        }
        opt.outs.emplace_back(name, file);
        return true;
    }
    case 'k':
        opt.keep = true;
        return true;
    case 'S':
        opt.skip_standins.push_back(value);
        return true;
    default:
        return false;
    }
}

// Options act in the order given, and the first that ends the parse decides: "--help --bogus"
// prints the help, "--bogus --help" is an error.
ParseResult parse_options(int argc, char **argv, SandboxOptions &opt)
{
    opterr = 0;
    int c;
    // "+" stops at the first argument that is no option, so COMMAND's own options are left alone.
    // ":" makes a missing value come back as ':' and not as '?', so the two errors can be told
    // apart.
    while ((c = getopt_long(argc, argv, "+:h", long_options, nullptr)) != -1) {
        if (c == 'h')
            return PARSE_HELP;
        if (c == 'V')
            return PARSE_VERSION;
        if (c == '?' || c == ':') {
            cmdline_option_error(prog, c, argv, long_options);
            return PARSE_BAD;
        }
        if (!apply_option(c, optarg, opt))
            return PARSE_BAD;
    }
    for (int i = optind; i < argc; i++)
        opt.command.push_back(argv[i]);
    if (opt.command.empty()) {
        cmdline_usage_error(prog, "no command given (see sandbox --help)");
        return PARSE_BAD;
    }
    return PARSE_RUN;
}

// Makes `dir` and the directories above it that are missing. 0, or -1.
int make_dirs(const std::string &dir)
{
    // The search starts behind the leading slash. "/a/b/c" makes "/a", then "/a/b", then, with no
    // slash left, the whole path, after which it returns.
    for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
        std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0755) < 0 && errno != EEXIST)
            return -1;
        if (at == std::string::npos)
            return 0;
    }
}

// The raw profiles of a coverage build: when LLVM_PROFILE_FILE names a file
// by an absolute path whose directory part holds no pattern, the processes
// inside write their profiles to a fresh directory of their own below that
// directory (made here, open to every user like /tmp), which is shown
// writable at the directory's path. Process numbers start at 1 in every
// sandbox: two sandboxes' processes would otherwise name the same file.
// 0, or -1 after one line on standard error.
int profile_view(SandboxOptions &opt)
{
    const char *pattern = getenv("LLVM_PROFILE_FILE");
    if (pattern == nullptr || pattern[0] != '/')
        return 0;
    // "/cov/run-%p.profraw" gives "/cov". A file directly in "/" gives an empty string and is left
    // as it is.
    std::string dir(pattern, strrchr(pattern, '/'));
    if (dir.empty() || dir.find('%') != std::string::npos)
        return 0;
    char resolved[PATH_MAX];
    // The directory has to exist before realpath can resolve it, hence this order.
    if (make_dirs(dir) < 0 || realpath(dir.c_str(), resolved) == nullptr) {
        fprintf(stderr, "%s: profile directory %s: %s\n", prog, dir.c_str(), strerror(errno));
        return -1;
    }
    SandboxBind b;
    b.path = resolved;
    // The source differs from the path here: a process inside that writes to /cov/x reaches
    // /cov/sandbox-XXXXXX/x on the host, with the X's filled in by mkdtemp.
    b.source = b.path + "/sandbox-XXXXXX";
    b.writable = true;
    // mkdtemp makes the directory for its owner alone; the chmod opens it whatever the umask is.
    if (b.path == "/" || mkdtemp(b.source.data()) == nullptr ||
        chmod(b.source.c_str(), 01777) < 0) {
        fprintf(stderr, "%s: cannot make a profile directory in %s: %s\n", prog, resolved,
                strerror(errno));
        return -1;
    }
    opt.binds.push_back(b);
    return 0;
}

// Parents are bound before what lies below them.
void sort_binds(SandboxOptions &opt)
{
    // Depth is the number of slashes: /a (1) comes before /a/b (2). The other way round, the mount
    // on /a would hide the one on /a/b. The stable sort keeps the given order at equal depth, so
    // of two binds at the same path the later one ends up on top.
    std::stable_sort(opt.binds.begin(), opt.binds.end(),
                     [](const SandboxBind &a, const SandboxBind &b) {
                         return std::count(a.path.begin(), a.path.end(), '/') <
                                std::count(b.path.begin(), b.path.end(), '/');
                     });
}

// The capture file of --syslog-dir, named after the gtest case or command.
std::string syslog_dir_file(const SandboxOptions &opt)
{
    // The last filter argument wins. "--gtest_filter=Trap.*" gives "Trap._.log"; without a filter,
    // "/build/net_test" gives "net_test.log".
    std::string name;
    const std::string filter = "--gtest_filter=";
    for (const std::string &arg : opt.command)
        if (arg.compare(0, filter.size(), filter) == 0)
            name = arg.substr(filter.size());
    if (name.empty()) {
        name = opt.command[0];
        size_t slash = name.rfind('/');
        if (slash != std::string::npos)
            name = name.substr(slash + 1);
    }
    // A slash is replaced too, so "A/B.C/0" becomes "A_B.C_0" and stays one file in the directory.
    // The cast is needed because isalnum is undefined for negative values.
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            c = '_';
    // Covers a command that ends in a slash, whose base name is empty, and keeps the log from
    // becoming a hidden file.
    if (name.empty() || name[0] == '.')
        name = "_" + name;
    return opt.syslog_dir + "/" + name + ".log";
}

int open_syslog_file(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        fprintf(stderr, "sandbox: cannot write %s: %s\n", path.c_str(), strerror(errno));
    return fd;
}

// Must run after the unshare: a new network namespace has its own loopback interface, which starts
// down, while before it this would act on the host's.
int loopback_up()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo");
    // The flags are read first and written back with two bits added, so that the others keep their
    // values.
    int rc = ioctl(s, SIOCGIFFLAGS, &ifr);
    if (rc == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        rc = ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    // The caller prints errno, which close may change.
    int saved = errno;
    close(s);
    errno = saved;
    return rc;
}

// runner_wake must be open before this runs, since the SIGCHLD handler writes to it.
void install_handlers()
{
    struct sigaction sa {
    };
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = runner_on_signal;
    const int forwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (int sig : forwarded)
        sigaction(sig, &sa, nullptr);
    sa.sa_handler = runner_on_child;
    // Only the end of a child is to wake the loop, not its being stopped.
    sa.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
    // Writing to a closed pipe then fails with an error instead of ending the runner before it has
    // cleaned up. Ignored signals stay ignored across exec, so init_exec sets the default again
    // for the command.
    sa.sa_handler = SIG_IGN;
    sa.sa_flags = 0;
    sigaction(SIGPIPE, &sa, nullptr);
}

// Copies messages until the child (PID 1 inside) has ended. Returns its
// wait status.
int runner_wait(pid_t child, int sock, int log_fd)
{
    for (;;) {
        int status;
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            // Picks up what was sent after the last poll. Once PID 1 has been reaped, no process
            // of its namespace is left to send more.
            syslog_capture_drain(sock, log_fd);
            return status;
        }
        if (done < 0 && errno != EINTR)
            return -1;
        pollfd fds[2] = {{sock, POLLIN, 0}, {runner_wake[0], POLLIN, 0}};
        // A signal interrupts the poll; going round again checks the child first.
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[0].revents & POLLIN)
            syslog_capture_drain(sock, log_fd);
        if (fds[1].revents & POLLIN) {
            char buf[64];
            // Reads until the non-blocking pipe is empty, or the next poll would return at once
            // for old bytes. waitpid comes after this, so a child whose byte is taken here is
            // still noticed.
            while (read(runner_wake[0], buf, sizeof buf) > 0) {
            }
        }
    }
}

// init_run already turns the command's signal into an exit status, so the signal branch is for PID
// 1 itself being killed: SIGKILL (9) gives 137. A negative status is runner_wait's failure.
int runner_status(int status)
{
    if (status < 0)
        return runner_failed;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return runner_failed;
}

// Everything after the temporary directory exists; the caller removes it.
int runner_run(const SandboxOptions &opt, const std::string &dir)
{
    // --syslog wins over --syslog-dir. With neither, the log lies in the temporary directory and
    // goes with it unless --keep is given.
    std::string log_path = opt.syslog_file;
    if (log_path.empty() && !opt.syslog_dir.empty()) {
        mkdir(opt.syslog_dir.c_str(), 0755);
        log_path = syslog_dir_file(opt);
    }
    if (log_path.empty())
        log_path = dir + "/syslog";
    int log_fd = open_syslog_file(log_path);
    if (log_fd < 0)
        return runner_failed;

    // The mount and network namespaces change for the runner at once, the PID namespace only for
    // its children: the first process forked after this is PID 1 inside.
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) < 0) {
        fprintf(stderr, "sandbox: unshare: %s\n", strerror(errno));
        close(log_fd);
        return runner_failed;
    }
    // A new mount namespace still passes mounts on to the host where "/" is shared, as it is on
    // many systems. Everything root_build mounts would then show up there.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
        fprintf(stderr, "sandbox: cannot make the mounts private: %s\n", strerror(errno));
        close(log_fd);
        return runner_failed;
    }
    char resolved[PATH_MAX];
    SandboxRootSpec spec;
    spec.dir = dir;
    spec.syslog_file = realpath(log_path.c_str(), resolved) ? resolved : log_path;
    spec.binds = opt.binds;
    spec.outs = opt.outs;
    spec.skip_standins = opt.skip_standins;
    if (root_build(spec) < 0) {
        close(log_fd);
        return runner_failed;
    }
    // Has to follow root_build, which mounts a tmpfs on dev; a socket made earlier would be hidden
    // under it.
    int sock = syslog_capture_open(root_path(dir) + "/dev", "log");
    if (sock < 0) {
        fprintf(stderr, "sandbox: cannot capture /dev/log: %s\n", strerror(errno));
        close(log_fd);
        return runner_failed;
    }
    if (loopback_up() < 0) {
        fprintf(stderr, "sandbox: cannot set the loopback interface up: %s\n", strerror(errno));
        close(sock);
        close(log_fd);
        return runner_failed;
    }

    if (runner_signals > 0) {
        // Stopped while the sandbox was being made: the command never runs.
        close(sock);
        close(log_fd);
        // SIGTERM (15) gives 143, as if it had ended the command.
        return 128 + runner_first_signal;
    }

    SandboxInit init;
    init.root = root_path(dir);
    char cwd[PATH_MAX];
    // If this fails, cwd stays empty and init_enter goes to "/".
    if (getcwd(cwd, sizeof cwd) != nullptr)
        init.cwd = cwd;
    init.command = opt.command;

    pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "sandbox: fork: %s\n", strerror(errno));
        close(sock);
        close(log_fd);
        return runner_failed;
    }
    if (child == 0) {
        // Ends with the runner, whatever kills it. The runner may have gone
        // before the request took effect: then its end of the pipe is closed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The child's own copy of the write end has to go first: while it is open, poll cannot
        // report a hang-up.
        close(runner_wake[1]);
        pollfd alive = {runner_wake[0], POLLIN, 0};
        if (poll(&alive, 1, 0) > 0 && (alive.revents & POLLHUP))
            _exit(runner_failed);
        close(runner_wake[0]);
        close(sock);
        close(log_fd);
        // _exit leaves alone the stdio buffers copied from the runner, which exit would write a
        // second time.
        _exit(init_run(init));
    }
    runner_child = child;
    // A signal between the check above and the assignment was counted by the handler but had no
    // child to go to.
    if (runner_signals > 0)
        kill(child, runner_first_signal);
    int status = runner_wait(child, sock, log_fd);
    runner_child = 0;
    close(sock);
    close(log_fd);
    return runner_status(status);
}

} // namespace

// The pipe comes before the handlers that use it, and leftovers of earlier runs go before a new
// directory is made. Once that exists, every way out passes through root_teardown.
int main(int argc, char **argv)
{
    SandboxOptions opt;
    switch (parse_options(argc, argv, opt)) {
    case PARSE_RUN:
        break;
    case PARSE_HELP:
        fputs(usage_text, stdout);
        return 0;
    case PARSE_VERSION:
        cmdline_version(prog);
        return 0;
    case PARSE_BAD:
        return CMDLINE_BAD;
    }
    if (geteuid() != 0) {
        fprintf(stderr, "sandbox: must run as root\n");
        return runner_failed;
    }
    if (pipe2(runner_wake, O_CLOEXEC | O_NONBLOCK) < 0) {
        fprintf(stderr, "sandbox: pipe: %s\n", strerror(errno));
        return runner_failed;
    }
    install_handlers();
    if (profile_view(opt) < 0)
        return runner_failed;
    sort_binds(opt);

    root_remove_stale(opt.base);
    std::string dir;
    if (root_make_tempdir(opt.base, dir) < 0) {
        // A name in dir means that the directory was made and only a later step failed, so there
        // is something to remove.
        if (!dir.empty())
            root_teardown(dir, false);
        return runner_failed;
    }
    int status = runner_run(opt, dir);
    root_teardown(dir, opt.keep);
    if (opt.keep)
        fprintf(stderr, "sandbox: kept %s\n", dir.c_str());
    return status;
}
