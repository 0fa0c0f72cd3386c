// Readers of the sandbox runner's capture files.
#include "tests/support/sandbox_log.h"

#include "tests/support/hex.h"
#include "tests/support/wait.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

// Takes the capture files as plain text and turns them into parsed lines. Each query reads its
// file again from disk; what is kept between calls is a byte offset and a counter. syslog_mark()
// sets the offset, from which the waiting, counting and level queries start. The last two first
// run syslog_sync(), which sends a tagged datagram and polls the capture until that tag appears;
// syslog_read() drops these marker lines by their ident.
const char syslog_file[] = "/sandbox/syslog";
const char calls_file[] = "/sandbox/calls";
const char sync_ident[] = "sandbox-sync";

size_t syslog_mark_offset = 0;
std::atomic<unsigned> syslog_sync_count{0};

// A file that cannot be opened gives the same empty string as an empty one, so callers cannot tell
// the two apart.
std::string read_whole(const char *path)
{
    std::string data;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return data;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A signal during the read must not cut the data short.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return data;
}

// How often the waits below look at the capture file.
constexpr std::chrono::milliseconds CAPTURE_POLL(2);

long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// One datagram per message; false also when nothing receives at the socket, as sendto() then
// returns -1.
bool send_raw(const std::string &msg)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    ssize_t n =
        sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    close(fd);
    return n == static_cast<ssize_t>(msg.size());
}

} // namespace

// "user.debug app[12]: hi" gives facility "user", level "debug", ident "app", pid 12 and text
// "hi". A line refused after the first check leaves `out` partly filled.
bool syslog_parse_line(const std::string &raw, SyslogLine &out)
{
    size_t dot = raw.find('.');
    size_t space = raw.find(' ');
    if (dot == std::string::npos || space == std::string::npos || dot > space)
        return false;
    out = SyslogLine{};
    out.raw = raw;
    out.facility = raw.substr(0, dot);
    out.level = raw.substr(dot + 1, space - dot - 1);
    // The first ": " ends the head, so the text may hold more of them.
    size_t colon = raw.find(": ", space + 1);
    if (colon == std::string::npos)
        return false;
    std::string head = raw.substr(space + 1, colon - space - 1);
    size_t bracket = head.find('[');
    if (bracket != std::string::npos && head.back() == ']') {
        out.ident = syslog_unescape(head.substr(0, bracket));
        // For "app[12]" the bracket is at 3 of 7 characters: 7 - 3 - 2 leaves the two digits.
        std::string digits = head.substr(bracket + 1, head.size() - bracket - 2);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        out.pid = std::stoi(digits);
    } else {
        out.ident = syslog_unescape(head);
    }
    // Unescaped only after the split, so an escaped character is never taken for a separator.
    out.text = syslog_unescape(raw.substr(colon + 2));
    return true;
}

std::string syslog_unescape(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        char next = text[i + 1];
        if (next == '\\') {
            out += '\\';
            i++;
        } else if (next == 'n') {
            out += '\n';
            // Both digits must be there: "\x41" becomes 4 << 4 | 1 = 65, 'A', while "\x4" stays as
            // it is.
            i++;
        } else if (next == 'x' && i + 3 < text.size() && hex_digit(text[i + 2]) >= 0 &&
                   hex_digit(text[i + 3]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 2]) << 4 | hex_digit(text[i + 3]));
            i += 3;
        } else {
            // An unknown escape keeps its backslash; the next round copies the character after it.
            out += text[i];
        }
    }
    return out;
}

std::vector<SyslogLine> syslog_read(size_t from)
{
    std::string data = read_whole(syslog_file);
    std::vector<SyslogLine> lines;
    size_t pos = from;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        if (nl == std::string::npos)
            break; // a line still being written
        SyslogLine line;
        if (syslog_parse_line(data.substr(pos, nl - pos), line) && line.ident != sync_ident)
            lines.push_back(line);
        pos = nl + 1;
    }
    return lines;
}

size_t syslog_mark()
{
    std::string data = read_whole(syslog_file);
    // Just behind the last newline, so a line half written now counts as newer: "abc\nde" gives 4.
    // Messages sent but not yet captured also fall behind the mark.
    size_t end = data.rfind('\n');
    syslog_mark_offset = end == std::string::npos ? 0 : end + 1;
    return syslog_mark_offset;
}

std::vector<SyslogLine> syslog_since_mark()
{
    return syslog_read(syslog_mark_offset);
}

bool syslog_sync(int timeout_ms)
{
    // The counter separates calls within a process, the time those of processes that had the same
    // pid.
    std::string tag = "sync " + std::to_string(getpid()) + " " +
                      std::to_string(syslog_sync_count.fetch_add(1)) + " " +
                      std::to_string(now_ms());
    // Priority 15 is 1 * 8 + 7, facility user and level debug, hence the "user.debug" looked for
    // below.
    std::string msg =
        "<15>" + std::string(sync_ident) + "[" + std::to_string(getpid()) + "]: " + tag;
    if (!send_raw(msg))
        return false;
    std::string wanted = std::string("user.debug ") + sync_ident + "[" + std::to_string(getpid()) +
                         "]: " + tag + "\n";
    return wait_until([&] { return read_whole(syslog_file).find(wanted) != std::string::npos; },
                      std::chrono::milliseconds(timeout_ms), CAPTURE_POLL);
}

bool syslog_wait_for(const std::string &needle, int timeout_ms, SyslogLine *found)
{
    // Lines already captured since the mark count too; the first match wins, and on time-out
    // `*found` is untouched.
    return wait_until(
        [&] {
            for (const SyslogLine &line : syslog_since_mark()) {
                if (line.text.find(needle) != std::string::npos) {
                    if (found != nullptr)
                        *found = line;
                    return true;
                }
            }
            return false;
        },
        std::chrono::milliseconds(timeout_ms), CAPTURE_POLL);
}

int syslog_count(const std::string &needle)
{
    syslog_sync();
    int n = 0;
    // Counts lines, not occurrences: a needle found twice in one line adds one.
    for (const SyslogLine &line : syslog_since_mark())
        n += line.text.find(needle) != std::string::npos;
    return n;
}

std::vector<std::string> syslog_not_info()
{
    syslog_sync();
    std::vector<std::string> out;
    for (const SyslogLine &line : syslog_since_mark()) {
        if (line.level != "info")
            out.push_back(line.level + " " + line.text);
    }
    return out;
}

std::vector<std::string> sandbox_calls()
{
    std::string data = read_whole(calls_file);
    std::vector<std::string> calls;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        // Unlike in syslog_read(), a last line without its newline is taken too.
        if (nl == std::string::npos)
            nl = data.size();
        calls.push_back(data.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return calls;
}

bool sandbox_write_out(const std::string &name, const std::string &content)
{
    std::string path = "/sandbox/out/" + name;
    FILE *f = fopen(path.c_str(), "we");
    if (f == nullptr)
        return false;
    bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
    // fclose() comes first so that the file is closed even after a short write; it also reports
    // errors of the buffered data.
    return fclose(f) == 0 && ok;
}
