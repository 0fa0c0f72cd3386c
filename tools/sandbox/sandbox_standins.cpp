// The stand-in commands: small shell scripts that record their call in
// /sandbox/calls. The power commands do nothing else; localcli and vsish
// print a prepared answer from /sandbox/out.
#include "sandbox_standins.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const char *const power_commands[] = {"reboot", "poweroff", "halt", "shutdown"};
const char *const answer_commands[] = {"localcli", "vsish"};
const char *const standin_names[] = {"reboot",    "poweroff", "halt", "shutdown",
                                     "systemctl", "localcli", "vsish"};
// Commands that must resolve to a stand-in wherever they can be found.
const char *const guarded_names[] = {"reboot", "poweroff", "halt", "shutdown", "systemctl"};
const char *const standard_dirs[] = {"/sbin",    "/usr/sbin",       "/bin",
                                     "/usr/bin", "/usr/local/sbin", "/usr/local/bin"};

const char script_head[] = "#!/bin/sh\n"
                           "# nuv-sandbox stand-in\n"
                           "IFS=' '\n";

bool is_one_of(const std::string &name, const char *const *list, size_t n)
{
    return std::find_if(list, list + n, [&](const char *s) { return name == s; }) != list + n;
}

int write_file(const std::string &path, const std::string &text)
{
    // Remove the entry itself first (it may be a link to the real program),
    // then create a fresh file in its place; never write through a link.
    if (unlink(path.c_str()) < 0 && errno != ENOENT)
        return -1;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, text.data(), text.size());
    int saved = errno;
    if (close(fd) < 0 && n >= 0)
        return -1;
    if (n != static_cast<ssize_t>(text.size())) {
        errno = n < 0 ? saved : EIO;
        return -1;
    }
    return 0;
}

// Contents of a file up to `limit` bytes; false if it cannot be read.
bool read_file(const std::string &path, std::string &out, size_t limit)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            return n == 0;
        }
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > limit) {
            close(fd);
            return true;
        }
    }
}

} // namespace

std::string standin_script(const std::string &name)
{
    std::string s = script_head;
    s += "printf '%s\\n' \"" + name + "${1+ $*}\" >>/sandbox/calls\n";
    if (is_one_of(name, power_commands, std::size(power_commands))) {
        s += "exit 0\n";
    } else if (is_one_of(name, answer_commands, std::size(answer_commands))) {
        s += "IFS=_\n"
             "for f in \"/sandbox/out/" +
             name + ".$*\" /sandbox/out/" + name +
             "; do\n"
             "    if [ -f \"$f\" ]; then\n"
             "        cat \"$f\"\n"
             "        exit 0\n"
             "    fi\n"
             "done\n"
             "exit 0\n";
    } else {
        s += "echo \"" + name +
             ": not available in the sandbox\" >&2\n"
             "exit 1\n";
    }
    return s;
}

int standin_install(const std::string &root, const std::vector<std::string> &dirs,
                    const std::vector<std::string> &skip)
{
    for (const std::string &dir : dirs) {
        for (const char *name : standin_names) {
            if (std::find(skip.begin(), skip.end(), name) != skip.end())
                continue;
            std::string path = root + dir + "/" + name;
            if (write_file(path, standin_script(name)) < 0) {
                fprintf(stderr, "sandbox: cannot place the stand-in %s/%s: %s\n", dir.c_str(), name,
                        strerror(errno));
                return -1;
            }
        }
    }
    return 0;
}

std::string standin_find_real(const std::string &path)
{
    std::vector<std::string> dirs(std::begin(standard_dirs), std::end(standard_dirs));
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t colon = path.find(':', pos);
        if (colon == std::string::npos)
            colon = path.size();
        // An empty entry means the working directory, as for the shell.
        dirs.push_back(colon > pos ? path.substr(pos, colon - pos) : std::string("."));
        pos = colon + 1;
    }
    for (const std::string &dir : dirs) {
        for (const char *name : guarded_names) {
            std::string file = dir + "/" + name;
            struct stat st;
            if (stat(file.c_str(), &st) < 0 || S_ISDIR(st.st_mode))
                continue;
            std::string text;
            if (!read_file(file, text, 65536) || text != standin_script(name))
                return file;
        }
    }
    return "";
}
