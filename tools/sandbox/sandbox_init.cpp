// PID 1 of the sandbox. It owns the namespace: when it exits, the kernel
// kills whatever is still running inside.
#include "sandbox_init.h"

#include "sandbox_standins.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

const char default_path[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
const int forwarded_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile pid_t init_command_pid = 0;

void init_forward(int sig)
{
    if (init_command_pid > 0)
        kill(init_command_pid, sig);
}

int init_enter(const SandboxInit &init)
{
    std::string proc = init.root + "/proc";
    if (mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0) {
        fprintf(stderr, "sandbox: cannot mount %s: %s\n", proc.c_str(), strerror(errno));
        return -1;
    }
    if (chroot(init.root.c_str()) < 0) {
        fprintf(stderr, "sandbox: cannot enter %s: %s\n", init.root.c_str(), strerror(errno));
        return -1;
    }
    if (init.cwd.empty() || chdir(init.cwd.c_str()) < 0) {
        if (chdir("/") < 0)
            return -1;
    }
    if (prctl(PR_CAPBSET_DROP, CAP_SYS_BOOT, 0, 0, 0) < 0) {
        fprintf(stderr, "sandbox: cannot drop CAP_SYS_BOOT: %s\n", strerror(errno));
        return -1;
    }
    const char *path = getenv("PATH");
    if (path == nullptr || *path == '\0') {
        setenv("PATH", default_path, 1);
        path = default_path;
    }
    std::string real = standin_find_real(path);
    if (!real.empty()) {
        fprintf(stderr, "sandbox: refusing to run: %s is not the stand-in\n", real.c_str());
        return -1;
    }
    return 0;
}

[[noreturn]] void init_exec(const SandboxInit &init)
{
    struct sigaction sa {
    };
    sa.sa_handler = SIG_DFL;
    for (int sig : forwarded_signals)
        sigaction(sig, &sa, nullptr);
    sigaction(SIGPIPE, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // A session of its own, and with it (the kernel's autogroups) a share
    // of the processors of its own: CPU hogs in the caller's session do not
    // take the share of what runs here. On a terminal the command stays in
    // the caller's session, where the terminal's job control reaches it.
    if (!isatty(STDIN_FILENO))
        setsid();

    std::vector<char *> argv;
    for (const std::string &arg : init.command)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    int err = errno;
    fprintf(stderr, "sandbox: %s: %s\n", argv[0], strerror(err));
    _exit(err == ENOENT ? 127 : 126);
}

int init_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 125;
}

} // namespace

int init_run(const SandboxInit &init)
{
    if (init_enter(init) < 0)
        return 125;

    struct sigaction sa {
    };
    sa.sa_handler = init_forward;
    sigemptyset(&sa.sa_mask);
    for (int sig : forwarded_signals)
        sigaction(sig, &sa, nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "sandbox: fork: %s\n", strerror(errno));
        return 125;
    }
    if (pid == 0)
        init_exec(init);
    init_command_pid = pid;

    int result = 125;
    for (;;) {
        int status;
        pid_t done = waitpid(-1, &status, 0);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            break; // ECHILD: nothing left
        }
        if (done == pid) {
            result = init_status(status);
            init_command_pid = 0;
            kill(-1, SIGKILL);
        }
    }
    return result;
}
