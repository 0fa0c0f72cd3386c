/*
 * Keeps the run's options, items and findings, and the helpers that work on them. An item's id is
 * its position in g_items plus one. soak_id_text writes that id as marked text, and soak_ids_in
 * finds it again in a datagram or log line, which ties an arrival to its item. tail_lines hands
 * out a growing file line by line.
 */
#include "tests/soak/soak.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

SoakOptions g_opt;
std::vector<Item> g_items;
std::vector<std::string> g_findings;

namespace
{

constexpr const char ID_PREFIX[] = "soak:";
constexpr size_t ID_DIGITS = 7;

double clock_seconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

std::string soak_id_text(uint32_t id)
{
    char text[32];
    // The width must equal ID_DIGITS, as soak_ids_in reads exactly that many: 42 becomes
    // "soak:0000042".
    snprintf(text, sizeof(text), "%s%07u", ID_PREFIX, id);
    return text;
}

uint32_t soak_item_new(ItemKind kind, ItemVia via)
{
    Item item;
    item.kind = kind;
    item.via = via;
    item.at = soak_now();
    g_items.push_back(item);
    // The size after the push is the new id, so ids start at 1 and 0 is free to mean none.
    return static_cast<uint32_t>(g_items.size());
}

Item &soak_item(uint32_t id)
{
    // Id 0 or one not yet issued makes at() throw. The reference may dangle after the next
    // soak_item_new, which can move the vector.
    return g_items.at(id - 1);
}

std::vector<uint32_t> soak_ids_in(const std::string &bytes)
{
    std::vector<uint32_t> ids;
    const size_t prefix = sizeof(ID_PREFIX) - 1;
    for (size_t at = bytes.find(ID_PREFIX); at != std::string::npos;
         at = bytes.find(ID_PREFIX, at + 1)) {
        // Any later match would lie even nearer the end, so the search can stop.
        if (at + prefix + ID_DIGITS > bytes.size())
            break;
        uint32_t id = 0;
        size_t k = 0;
        for (; k < ID_DIGITS; k++) {
            char c = bytes[at + prefix + k];
            if (c < '0' || c > '9')
                break;
            id = id * 10 + static_cast<uint32_t>(c - '0');
        }
        if (k == ID_DIGITS && id >= 1 && id <= g_items.size())
            ids.push_back(id);
    }
    return ids;
}

void soak_finding(const std::string &what)
{
    g_findings.push_back(what);
}

double soak_now()
{
    return clock_seconds(CLOCK_REALTIME);
}

double soak_mono()
{
    return clock_seconds(CLOCK_MONOTONIC);
}

void soak_say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("soak: ", stdout);
    vprintf(format, args);
    fputc('\n', stdout);
    fflush(stdout);
    va_end(args);
}

std::vector<std::string> tail_lines(FileTail &t)
{
    std::vector<std::string> lines;
    if (t.fd < 0) {
        // A file that can't be opened yet gives no lines, and the next call tries again.
        t.fd = open(t.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (t.fd < 0)
            return lines;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(t.fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        t.partial.append(buf, static_cast<size_t>(n));
    }
    size_t from = 0;
    for (size_t nl = t.partial.find('\n'); nl != std::string::npos;
         nl = t.partial.find('\n', from)) {
        lines.push_back(t.partial.substr(from, nl - from));
        from = nl + 1;
    }
    // An unfinished last line waits for its rest: "ab\ncd" returns "ab" and keeps "cd".
    t.partial.erase(0, from);
    return lines;
}
