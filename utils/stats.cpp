// The statistics file: made and mapped by a daemon, read by nuvctl.
#include "utils/stats.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nuv_version.h"
#include "utils/byte_order.h"
#include "utils/proc_stat.h"

uint64_t stats_unmapped[2] = {0, 0};

namespace
{

const uint8_t STATS_MAGIC[8] = {'N', 'U', 'V', 'S', 'T', 'A', 'T', 'S'};
constexpr size_t OFF_VERSION = 8;
constexpr size_t OFF_HEADER_SIZE = 12;
constexpr size_t OFF_ENTRY_SIZE = 16;
constexpr size_t OFF_COUNT = 20;
constexpr size_t OFF_PID = 24;
constexpr size_t OFF_START_TICKS = 32;
constexpr size_t OFF_STARTED = 40;
constexpr size_t OFF_DAEMON = 48;
constexpr size_t OFF_DAEMON_VERSION = 64;
// This process's mapping and the handles pointed into it.
uint8_t *stats_memory = nullptr;
size_t stats_size = 0;
std::vector<StatsCounter *> stats_handles;

std::string errno_text(const char *what, int e)
{
    return std::string(what) + ": " + strerror(e);
}

// Copies `text` into a zero-padded field of `size` bytes, cut to leave a
// terminating zero.
void put_text(uint8_t *field, size_t size, const std::string &text)
{
    memset(field, 0, size);
    memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// The text of a zero-padded field: up to its first zero byte.
std::string get_text(const uint8_t *field, size_t size)
{
    const char *p = reinterpret_cast<const char *>(field);
    return std::string(p, strnlen(p, size));
}

void stats_layout(uint8_t *mem, const char *daemon, const std::vector<StatsDecl> &decls)
{
    memcpy(mem, STATS_MAGIC, sizeof(STATS_MAGIC));
    put_le32(mem + OFF_VERSION, STATS_VERSION);
    put_le32(mem + OFF_HEADER_SIZE, STATS_HEADER_SIZE);
    put_le32(mem + OFF_ENTRY_SIZE, STATS_ENTRY_SIZE);
    put_le32(mem + OFF_COUNT, static_cast<uint32_t>(decls.size()));
    put_le32(mem + OFF_PID, static_cast<uint32_t>(getpid()));
    put_le64(mem + OFF_START_TICKS, stats_process_start(getpid()));
    put_le64(mem + OFF_STARTED, static_cast<uint64_t>(time(nullptr)));
    put_text(mem + OFF_DAEMON, STATS_DAEMON_SIZE, daemon);
    put_text(mem + OFF_DAEMON_VERSION, STATS_VERSION_SIZE, NUV_VERSION);
    for (size_t i = 0; i < decls.size(); i++) {
        const StatsDecl &d = decls[i];
        uint8_t *e = mem + STATS_HEADER_SIZE + i * STATS_ENTRY_SIZE;
        put_text(e, STATS_NAME_SIZE, d.name);
        put_text(e + STATS_OFF_LABEL_KEY, STATS_LABEL_KEY_SIZE, d.label_key);
        put_text(e + STATS_OFF_LABEL, STATS_LABEL_SIZE, d.label);
        put_text(e + STATS_OFF_HELP, STATS_HELP_SIZE, d.help);
        put_le32(e + STATS_OFF_KIND, d.kind);
    }
}

// Points every handle at its slot in `mem`, and the handles of an earlier
// mapping that are not declared again at the unmapped slot.
void stats_point(uint8_t *mem, size_t size, const std::vector<StatsDecl> &decls)
{
    for (StatsCounter *h : stats_handles)
        h->slot = stats_unmapped;
    stats_handles.clear();
    if (stats_memory != nullptr)
        munmap(stats_memory, stats_size);
    stats_memory = mem;
    stats_size = size;
    for (size_t i = 0; i < decls.size(); i++) {
        uint8_t *e = mem + STATS_HEADER_SIZE + i * STATS_ENTRY_SIZE;
        decls[i].counter->slot = reinterpret_cast<uint64_t *>(e + STATS_OFF_VALUE);
        stats_handles.push_back(decls[i].counter);
    }
}

// The file made under `tmp`, sized, allocated and mapped; null with `err`.
uint8_t *stats_create(const std::string &tmp, size_t size, std::string &err)
{
    // A name left by an earlier process of the same pid.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        err = errno_text(tmp.c_str(), errno);
        return nullptr;
    }
    void *mem = MAP_FAILED;
    int rc = fchmod(fd, 0644);
    // Every page allocated now: a mapped page that the file system cannot
    // give later would kill the process that touches it.
    if (rc == 0)
        rc = posix_fallocate(fd, 0, static_cast<off_t>(size));
    else
        rc = errno;
    if (rc == 0)
        mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int e = rc != 0 ? rc : errno;
    close(fd);
    if (mem == MAP_FAILED) {
        err = errno_text(tmp.c_str(), e);
        unlink(tmp.c_str());
        return nullptr;
    }
    return static_cast<uint8_t *>(mem);
}

// The sizes a header gives, once checked.
struct StatsSizes {
    size_t header = 0;
    size_t entry = 0;
    size_t count = 0;
    size_t total = 0; // header plus entries
};

// Checks the header at `m` (`got` bytes read): magic, version, sizes within
// bounds; 0 with `sizes`, or -1 with `err`.
int stats_check_sizes(const uint8_t *m, size_t got, StatsSizes &sizes, std::string &err)
{
    if (got < STATS_HEADER_SIZE) {
        err = "cut short: " + std::to_string(got) + " bytes, less than a header";
        return -1;
    }
    if (memcmp(m, STATS_MAGIC, sizeof(STATS_MAGIC)) != 0) {
        err = "not a statistics file";
        return -1;
    }
    uint32_t version = get_le32(m + OFF_VERSION);
    if (version != STATS_VERSION) {
        err = "version " + std::to_string(version) + ", not " + std::to_string(STATS_VERSION);
        return -1;
    }
    sizes.header = get_le32(m + OFF_HEADER_SIZE);
    sizes.entry = get_le32(m + OFF_ENTRY_SIZE);
    sizes.count = get_le32(m + OFF_COUNT);
    if (sizes.header < STATS_HEADER_SIZE || sizes.entry < STATS_ENTRY_SIZE ||
        sizes.header > STATS_PART_MAX || sizes.entry > STATS_PART_MAX || sizes.header % 8 != 0 ||
        sizes.entry % 8 != 0 || sizes.count > STATS_ENTRIES_MAX) {
        err = "a header of impossible sizes";
        return -1;
    }
    sizes.total = sizes.header + sizes.count * sizes.entry;
    return 0;
}

// Checks the whole file as read (`got` bytes): the header again, as it
// came this time, and that the file holds exactly what it sizes.
int stats_check_header(const uint8_t *m, size_t got, StatsSizes &sizes, std::string &err)
{
    if (stats_check_sizes(m, got, sizes, err) != 0)
        return -1;
    if (got != sizes.total) {
        err = (got < sizes.total ? "cut short: " : "too long: ") + std::to_string(got) +
              " bytes, the header says " + std::to_string(sizes.total);
        return -1;
    }
    return 0;
}

// Reads up to `want` bytes at `offset` into `out` (resized to what was
// read): pread() again after a short read, to the end of the file.
int stats_pread(int fd, size_t want, off_t offset, std::vector<uint8_t> &out, std::string &err)
{
    out.assign(want, 0);
    size_t got = 0;
    while (got < want) {
        ssize_t n = pread(fd, out.data() + got, want - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = strerror(errno);
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return 0;
}

// The bytes of the open statistics file `fd`, copied into memory with
// pread() (a file cut short while it is read only reads short: a mapping
// of it would kill the reader). The header is read first, then the whole
// file as that header sizes it, and one byte more to see that it ends
// there; what was read is checked afterwards, as it came.
int stats_read_bytes(int fd, std::vector<uint8_t> &bytes, std::string &err)
{
    struct stat st {
    };
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = "not a regular file";
        return -1;
    }
    if (stats_pread(fd, STATS_HEADER_SIZE, 0, bytes, err) != 0)
        return -1;
    StatsSizes sizes;
    if (stats_check_sizes(bytes.data(), bytes.size(), sizes, err) != 0)
        return -1;
    if (stats_pread(fd, sizes.total + 1, 0, bytes, err) != 0)
        return -1;
    if (bytes.size() > sizes.total) {
        size_t size = std::max(bytes.size(), static_cast<size_t>(st.st_size));
        err = "too long: " + std::to_string(size) + " bytes, the header says " +
              std::to_string(sizes.total);
        return -1;
    }
    return 0;
}

} // namespace

uint64_t stats_process_start(int pid)
{
    ProcStat st;
    return proc_stat_read(pid, st) ? st.start : 0;
}

int stats_open(const std::string &path, const char *daemon, const std::vector<StatsDecl> &decls,
               std::string &err)
{
    size_t size = STATS_HEADER_SIZE + decls.size() * STATS_ENTRY_SIZE;
    std::string tmp = path + "." + std::to_string(getpid()) + ".new";
    uint8_t *mem = stats_create(tmp, size, err);
    if (mem != nullptr) {
        stats_layout(mem, daemon, decls);
        if (rename(tmp.c_str(), path.c_str()) != 0) {
            err = errno_text(path.c_str(), errno);
            unlink(tmp.c_str());
            munmap(mem, size);
            mem = nullptr;
        }
    }
    if (mem != nullptr) {
        stats_point(mem, size, decls);
        return 0;
    }
    // Private memory of the same layout: the counting goes on unseen.
    void *priv = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (priv == MAP_FAILED) {
        stats_point(nullptr, 0, {});
        return -1;
    }
    mem = static_cast<uint8_t *>(priv);
    stats_layout(mem, daemon, decls);
    stats_point(mem, size, decls);
    return -1;
}

int stats_read(const std::string &path, StatsFile *file, std::string &err)
{
    // O_NONBLOCK: the open of a FIFO returns at once (fstat() then refuses
    // it) instead of waiting for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        err = errno == ENOENT ? "no such file" : strerror(errno);
        return -1;
    }
    std::vector<uint8_t> bytes;
    int rc = stats_read_bytes(fd, bytes, err);
    close(fd);
    if (rc != 0)
        return -1;
    const uint8_t *m = bytes.data();
    StatsSizes sizes;
    if (stats_check_header(m, bytes.size(), sizes, err) != 0)
        return -1;
    file->daemon = get_text(m + OFF_DAEMON, STATS_DAEMON_SIZE);
    file->version = get_text(m + OFF_DAEMON_VERSION, STATS_VERSION_SIZE);
    file->pid = static_cast<int>(get_le32(m + OFF_PID));
    file->start_ticks = get_le64(m + OFF_START_TICKS);
    file->started = static_cast<int64_t>(get_le64(m + OFF_STARTED));
    file->entries.clear();
    for (size_t i = 0; i < sizes.count; i++) {
        const uint8_t *e = m + sizes.header + i * sizes.entry;
        StatsEntry x;
        x.name = get_text(e, STATS_NAME_SIZE);
        x.label_key = get_text(e + STATS_OFF_LABEL_KEY, STATS_LABEL_KEY_SIZE);
        x.label = get_text(e + STATS_OFF_LABEL, STATS_LABEL_SIZE);
        x.help = get_text(e + STATS_OFF_HELP, STATS_HELP_SIZE);
        x.kind = get_le32(e + STATS_OFF_KIND);
        x.value = get_le64(e + STATS_OFF_VALUE);
        x.stamp = get_le64(e + STATS_OFF_STAMP);
        file->entries.push_back(x);
    }
    return 0;
}

bool stats_live(const StatsFile &file, std::string &why)
{
    std::string pid = std::to_string(file.pid);
    if (file.pid <= 0 || (kill(file.pid, 0) != 0 && errno == ESRCH)) {
        why = "pid " + pid + " has ended";
        return false;
    }
    // A zombie has ended: only its entry in the process table is left.
    ProcStat st;
    if (proc_stat_read(file.pid, st) && st.state == 'Z') {
        why = "pid " + pid + " has ended";
        return false;
    }
    // A file without a start time was made where /proc tells none: one that
    // lacks it where this pid has one is of another process.
    uint64_t start = stats_process_start(file.pid);
    if (start != file.start_ticks && start != 0) {
        why = "pid " + pid + " is another process now";
        return false;
    }
    if (file.start_ticks != 0 && start == 0) {
        why = "pid " + pid + " has ended";
        return false;
    }
    return true;
}
