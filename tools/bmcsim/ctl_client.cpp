#include "tools/bmcsim/ctl_client.h"

#include "tools/bmcsim/control.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

bool is_final(const std::string &line)
{
    return line == "ok" || line.rfind("error:", 0) == 0;
}

int ctl_connect(const std::string &path, std::string &err)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sa.sun_path)) {
        err = path + ": path too long";
        return -1;
    }
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = std::string("socket: ") + strerror(errno);
        return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof(sa)) != 0) {
        err = path + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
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
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
        err = std::string("send: ") + strerror(errno);
        close(fd);
        return -1;
    }
    std::string in;
    char buf[4096];
    for (;;) {
        size_t nl;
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
    std::string path = CONTROL_DEFAULT_PATH;
    int i = 0;
    if (i + 1 < argc && strcmp(argv[i], "--ctl") == 0) {
        path = argv[i + 1];
        i += 2;
    }
    std::string line;
    for (; i < argc; i++) {
        if (!line.empty())
            line += ' ';
        line += argv[i];
    }
    if (line.empty()) {
        fputs("usage: bmcsim ctl [--ctl PATH] COMMAND...\n", stderr);
        return 2;
    }
    std::vector<std::string> reply;
    std::string err;
    if (ctl_request(path, line, reply, err) != 0) {
        fprintf(stderr, "bmcsim ctl: %s\n", err.c_str());
        return 2;
    }
    for (size_t k = 0; k + 1 < reply.size(); k++)
        printf("%s\n", reply[k].c_str());
    if (reply.back() == "ok")
        return 0;
    fprintf(stderr, "%s\n", reply.back().c_str());
    return 1;
}
