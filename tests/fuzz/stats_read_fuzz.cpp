// libFuzzer target: the reader of a daemon's statistics file (stats_read),
// against the reader it replaced, which mapped the file.
//
// The input is the whole file, written to a file of the sandbox's private
// /tmp before each reading. The reference below reads it as the mapping
// reader did (fstat's size, the header checked, the entries taken from the
// mapped bytes); the two must agree: the same result, the same error text,
// the same file read. The one difference allowed is the bounds the new
// reader puts on the sizes of a header and an entry: where it refuses those
// as "a header of impossible sizes", the old one may have read the file.
// Checked besides: every text read lies within its field (a field without
// a terminating zero is read whole), the entries are as many as the header
// counts.
#include "tests/fuzz/fuzz_support.h"
#include "utils/byte_order.h"
#include "utils/stats.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const char *const PATH = "/tmp/stats_read_fuzz.stats";

std::string field_text(const uint8_t *field, size_t size)
{
    const char *p = reinterpret_cast<const char *>(field);
    return std::string(p, strnlen(p, size));
}

// The mapping reader, as it was: a file's size from fstat(), mapped and read.
int reference_read(const std::string &path, StatsFile *file, std::string &err)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        err = errno == ENOENT ? "no such file" : strerror(errno);
        return -1;
    }
    struct stat st {
    };
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = "not a regular file";
        close(fd);
        return -1;
    }
    size_t size = static_cast<size_t>(st.st_size);
    if (size < STATS_HEADER_SIZE) {
        err = "cut short: " + std::to_string(size) + " bytes, less than a header";
        close(fd);
        return -1;
    }
    void *mem = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (mem == MAP_FAILED) {
        err = strerror(errno);
        return -1;
    }
    const uint8_t *m = static_cast<const uint8_t *>(mem);
    int rc = -1;
    size_t header = get_le32(m + 12);
    size_t entry = get_le32(m + 16);
    size_t count = get_le32(m + 20);
    uint32_t version = get_le32(m + 8);
    size_t want = header + count * entry;
    if (memcmp(m, "NUVSTATS", 8) != 0) {
        err = "not a statistics file";
    } else if (version != STATS_VERSION) {
        err = "version " + std::to_string(version) + ", not " + std::to_string(STATS_VERSION);
    } else if (header < STATS_HEADER_SIZE || entry < STATS_ENTRY_SIZE || header % 8 != 0 ||
               entry % 8 != 0 || count > STATS_ENTRIES_MAX) {
        err = "a header of impossible sizes";
    } else if (size != want) {
        err = (size < want ? "cut short: " : "too long: ") + std::to_string(size) +
              " bytes, the header says " + std::to_string(want);
    } else {
        file->daemon = field_text(m + 48, STATS_DAEMON_SIZE);
        file->version = field_text(m + 64, STATS_VERSION_SIZE);
        file->pid = static_cast<int>(get_le32(m + 24));
        file->start_ticks = get_le64(m + 32);
        file->started = static_cast<int64_t>(get_le64(m + 40));
        file->entries.clear();
        for (size_t i = 0; i < count; i++) {
            const uint8_t *e = m + header + i * entry;
            StatsEntry x;
            x.name = field_text(e, STATS_NAME_SIZE);
            x.label_key = field_text(e + STATS_OFF_LABEL_KEY, STATS_LABEL_KEY_SIZE);
            x.label = field_text(e + STATS_OFF_LABEL, STATS_LABEL_SIZE);
            x.help = field_text(e + STATS_OFF_HELP, STATS_HELP_SIZE);
            x.kind = get_le32(e + STATS_OFF_KIND);
            x.value = get_le64(e + STATS_OFF_VALUE);
            x.stamp = get_le64(e + STATS_OFF_STAMP);
            file->entries.push_back(x);
        }
        rc = 0;
    }
    munmap(mem, size);
    return rc;
}

bool same_entries(const StatsFile &a, const StatsFile &b)
{
    if (a.entries.size() != b.entries.size())
        return false;
    for (size_t i = 0; i < a.entries.size(); i++) {
        const StatsEntry &x = a.entries[i];
        const StatsEntry &y = b.entries[i];
        if (x.name != y.name || x.label_key != y.label_key || x.label != y.label ||
            x.help != y.help || x.kind != y.kind || x.value != y.value || x.stamp != y.stamp)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_require_sandbox("stats_read_fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = fopen(PATH, "wb");
    if (f == nullptr || (size > 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0)
        fuzz_fail("the input file cannot be written");
    StatsFile got;
    StatsFile want;
    std::string err;
    std::string want_err;
    int rc = stats_read(PATH, &got, err);
    int want_rc = reference_read(PATH, &want, want_err);
    bool bounded = rc != 0 && err == "a header of impossible sizes" && size >= STATS_HEADER_SIZE &&
                   (get_le32(data + 12) > STATS_PART_MAX || get_le32(data + 16) > STATS_PART_MAX);
    if (!bounded && (rc != want_rc || (rc != 0 && err != want_err)))
        fuzz_fail(("the readers disagree: [" + err + "], was [" + want_err + "]").c_str());
    if (rc != 0)
        return 0;
    if (got.daemon != want.daemon || got.version != want.version || got.pid != want.pid ||
        got.start_ticks != want.start_ticks || got.started != want.started ||
        !same_entries(got, want))
        fuzz_fail("the readers read the file differently");
    if (got.entries.size() != get_le32(data + 20) || got.daemon.size() > STATS_DAEMON_SIZE ||
        got.version.size() > STATS_VERSION_SIZE)
        fuzz_fail("the file read is not the one the header sizes");
    for (const StatsEntry &e : got.entries) {
        if (e.name.size() > STATS_NAME_SIZE || e.label_key.size() > STATS_LABEL_KEY_SIZE ||
            e.label.size() > STATS_LABEL_SIZE || e.help.size() > STATS_HELP_SIZE)
            fuzz_fail("a text longer than its field");
    }
    return 0;
}
