#include "utils/resident_text.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace
{

constexpr const char *MAPS_FILE = "/proc/self/maps";
// Room for one line of the maps file: two addresses, the permissions, the
// offset, the device, the inode and a path.
constexpr size_t MAPS_LINE_MAX = 4096 + 128;

// The hexadecimal number at `*p`, moved past it.
uintptr_t resident_hex(const char **p, const char *end)
{
    uintptr_t v = 0;
    for (; *p < end; (*p)++) {
        char c = **p;
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            break;
        v = v << 4 | static_cast<uintptr_t>(digit);
    }
    return v;
}

// One line of the maps file: "START-END PERMS OFFSET DEV INODE PATH". Its
// code mapping of a file is dropped.
void resident_line(const char *line, const char *end)
{
    const char *p = line;
    uintptr_t start = resident_hex(&p, end);
    if (p == end || *p++ != '-')
        return;
    uintptr_t stop = resident_hex(&p, end);
    if (end - p < 6 || memcmp(p, " r-xp ", 6) != 0 || stop <= start)
        return;
    // The path: the file is one of the program's (a special mapping such as
    // [vdso] has none that starts with '/').
    const char *path = static_cast<const char *>(memchr(p, '/', static_cast<size_t>(end - p)));
    if (path == nullptr)
        return;
    madvise(reinterpret_cast<void *>(start), stop - start, MADV_DONTNEED);
}

} // namespace

void resident_text_drop()
{
    int fd = open(MAPS_FILE, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char buf[MAPS_LINE_MAX * 2];
    size_t held = 0;
    for (;;) {
        ssize_t n = read(fd, buf + held, sizeof(buf) - held);
        if (n <= 0)
            break;
        held += static_cast<size_t>(n);
        const char *line = buf;
        const char *end = buf + held;
        for (const char *nl; (nl = static_cast<const char *>(
                                  memchr(line, '\n', static_cast<size_t>(end - line)))) != nullptr;
             line = nl + 1)
            resident_line(line, nl);
        held = static_cast<size_t>(end - line);
        memmove(buf, line, held);
        // A line longer than the buffer is dropped whole.
        if (held == sizeof(buf))
            held = 0;
    }
    close(fd);
}
