// The runner's system-log receiver: every message a process inside sends to
// /dev/log becomes one line of the capture file, written as it arrives.
#include "sandbox_syslog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace
{

// The index is the priority divided by 8, so the order is fixed: entry 3 is daemon and entry 23 is
// local7.
const char *const facility_names[] = {
    "kern",   "user",   "mail",     "daemon", "auth",   "syslog", "lpr",    "news",
    "uucp",   "cron",   "authpriv", "ftp",    "ntp",    "audit",  "alert",  "clock",
    "local0", "local1", "local2",   "local3", "local4", "local5", "local6", "local7",
};

// Eight entries cover every value of the priority's low three bits, so the lookup needs no range
// check.
const char *const level_names[] = {
    "emerg", "alert", "crit", "err", "warning", "notice", "info", "debug",
};

// Largest datagram the capture accepts; longer ones are cut at this size.
const size_t max_message = 256 * 1024;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// "Mmm dd hh:mm:ss " as syslog(3) puts it in front of the identity.
bool is_timestamp(const char *p, size_t len)
{
    // Checked first, because the test below reads fixed positions up to p[15].
    if (len < 16)
        return false;
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // Only the shape is tested, not the values: "Xyz  7 09:05:00 " passes. A one-digit day is
    // padded with a space.
    return alpha(p[0]) && alpha(p[1]) && alpha(p[2]) && p[3] == ' ' &&
           (p[4] == ' ' || is_digit(p[4])) && is_digit(p[5]) && p[6] == ' ' && is_digit(p[7]) &&
           is_digit(p[8]) && p[9] == ':' && is_digit(p[10]) && is_digit(p[11]) && p[12] == ':' &&
           is_digit(p[13]) && is_digit(p[14]) && p[15] == ' ';
}

void append_escaped(std::string &out, const char *p, size_t len)
{
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
        // Unsigned, so that bytes from 0x80 up are not taken for control bytes and pass through
        // unchanged, which keeps UTF-8 text readable.
        unsigned char c = static_cast<unsigned char>(p[i]);
        // The backslash is doubled so that a literal backslash followed by n in a message stays
        // distinct from an escaped newline.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
}

void append_priority(std::string &out, int pri)
{
    // Priority 191 gives facility 23 and level 7, "local7.debug"; 192 gives facility 24, which has
    // no name, so "24.emerg" is written.
    int facility = pri >> 3;
    if (facility < static_cast<int>(sizeof facility_names / sizeof facility_names[0]))
        out += facility_names[facility];
    else
        out += std::to_string(facility);
    out += '.';
    out += level_names[pri & 7];
}

} // namespace

int syslog_capture_open(const std::string &dir, const char *name)
{
    // The directory may lie deeper than a socket address can reach: bind
    // through a descriptor of it.
    int dfd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return -1;
    // The kernel resolves this short path through the open descriptor, so the length of the
    // directory's own path does not count against sun_path; only a long name can still fail below.
    std::string path = "/proc/self/fd/" + std::to_string(dfd) + "/" + name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    int fd = -1;
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
    } else {
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    if (fd >= 0) {
        int size = 4 * 1024 * 1024;
        // The result is ignored on purpose: forcing the size needs privilege, and without it the
        // socket still works with its default buffer.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        // The mode is set after bind because the umask limits the mode that bind gives the
        // socket's entry.
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
            fchmodat(dfd, name, 0666, 0) < 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            fd = -1;
        }
    }
    // Closing the directory descriptor could overwrite the errno the caller is promised. The
    // socket stays bound without it.
    int saved = errno;
    close(dfd);
    errno = saved;
    return fd;
}

// Works from front to back, with i at the first byte not yet consumed. "<13>Oct 11 22:14:15
// app[42]: hi" becomes "user.notice app[42]: hi", while plain "hello world" has no identity and
// becomes "user.notice : hello world".
std::string syslog_capture_format(const char *msg, size_t len)
{
    // A terminating NUL is framing, not text (some senders include it).
    while (len > 0 && msg[len - 1] == '\0')
        len--;
    // One final newline is dropped; left in place, it would show up as an escape at the end of the
    // line.
    if (len > 0 && msg[len - 1] == '\n')
        len--;

    size_t i = 0;
    int pri = 1 << 3 | 5; // user.notice when the sender gives no priority
    if (len > 2 && msg[0] == '<') {
        size_t j = 1;
        int value = 0;
        // At most four digits are read, so the value cannot overflow. A malformed or too large
        // priority leaves i at 0, and its characters stay in the text.
        while (j < len && j <= 4 && is_digit(msg[j]))
            value = value * 10 + (msg[j++] - '0');
        if (j > 1 && j < len && msg[j] == '>' && value <= 1023) {
            pri = value;
            i = j + 1;
        }
    }
    if (is_timestamp(msg + i, len - i))
        i += 16;

    // IDENT, then "[PID]" if present, then ':'.
    size_t ident_end = i;
    while (ident_end < len && msg[ident_end] != '[' && msg[ident_end] != ':' &&
           msg[ident_end] != ' ')
        ident_end++;
    size_t text = i;
    size_t pid_begin = 0, pid_end = 0;
    if (ident_end < len && msg[ident_end] == '[') {
        size_t k = ident_end + 1;
        while (k < len && is_digit(msg[k]))
            k++;
        // A PID needs at least one digit and "]:" right after it. Otherwise text stays at i, and
        // "app[x]: hi" is kept whole as message text.
        if (k > ident_end + 1 && k + 1 < len && msg[k] == ']' && msg[k + 1] == ':') {
            pid_begin = ident_end + 1;
            pid_end = k;
            text = k + 2;
        }
    } else if (ident_end < len && msg[ident_end] == ':') {
        text = ident_end + 1;
    }
    // Each accepted form moves text past its colon, so an unmoved text means no identity was
    // recognised.
    bool has_ident = text != i;
    if (has_ident && text < len && msg[text] == ' ')
        text++;

    std::string line;
    line.reserve(len + 32);
    append_priority(line, pri);
    line += ' ';
    if (has_ident) {
        append_escaped(line, msg + i, ident_end - i);
        if (pid_end > pid_begin) {
            line += '[';
            line.append(msg + pid_begin, pid_end - pid_begin);
            line += ']';
        }
    }
    line += ": ";
    append_escaped(line, msg + text, len - text);
    line += '\n';
    return line;
}

// The buffer is allocated once per call and reused for each datagram. The loop ends when the queue
// is empty or on another receive error; an empty datagram is still a message and yields a line.
int syslog_capture_drain(int sock, int out_fd)
{
    std::vector<char> buf(max_message);
    int count = 0;
    for (;;) {
        ssize_t n = recv(sock, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        std::string line = syslog_capture_format(buf.data(), static_cast<size_t>(n));
        size_t off = 0;
        while (off < line.size()) {
            // A write may take only part of the line, so the rest is sent from off.
            ssize_t w = write(out_fd, line.data() + off, line.size() - off);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            off += static_cast<size_t>(w);
        }
        // Counts messages received, even when writing the line failed.
        count++;
    }
    return count;
}
