// The record of the host's pending shutdown: its rules, its layout, and
// the lock under which it is written.
//
// Layout, little-endian:
//    0   4  magic "NUVR"
//    4   4  version (1)
//    8   8  abort_us
//   16   8  last_order_us
//   24   8  started_us
//   32   4  started_action
//   36   4  started_timer
//   40   4  command pid      44  8  its start time
//   52   4  timer pid        56  8  its start time
//   64   4  number of orders (at most SHUTDOWN_ORDERS_KEPT), then each:
//            0  8  received_us    8  8  due_us    16  4  action
//           20  4  reason length (at most SHUTDOWN_REASON_MAX), the reason
#include "proxy/shutdown_record.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/pause_point.h"
#include "proxy/proxy_log.h"
#include "utils/byte_order.h"
#include "utils/run_files.h"

namespace
{

constexpr uint8_t RECORD_MAGIC[4] = {'N', 'U', 'V', 'R'};
constexpr uint32_t RECORD_VERSION = 1;
// Where the first order begins: the count at offset 64 plus its 4 bytes. ORDER_HEAD is likewise
// the fixed part of an order, 8 + 8 + 4 + 4, before its reason.
constexpr size_t RECORD_HEAD = 68;
constexpr size_t ORDER_HEAD = 24;
// The largest record read: every order with the longest reason.
constexpr size_t RECORD_MAX =
    RECORD_HEAD + SHUTDOWN_ORDERS_KEPT * (ORDER_HEAD + SHUTDOWN_REASON_MAX);

// The buffer must already reach `off` + 8: nothing here grows or checks it.
void put_i64(std::vector<uint8_t> &b, size_t off, long long v)
{
    put_le64(b.data() + off, static_cast<uint64_t>(v));
}

long long get_i64(const uint8_t *p)
{
    return static_cast<long long>(get_le64(p));
}

// Takes 12 bytes, the pid and then the start time unaligned at +4, which is why the command at 40
// is followed by the timer at 52.
void put_identity(std::vector<uint8_t> &b, size_t off, const ProcIdentity &id)
{
    put_le32(b.data() + off, static_cast<uint32_t>(id.pid));
    put_le64(b.data() + off + 4, id.start);
}

ProcIdentity get_identity(const uint8_t *p)
{
    ProcIdentity id;
    id.pid = static_cast<pid_t>(get_le32(p));
    id.start = get_le64(p + 4);
    return id;
}

std::string record_path()
{
    return run_file_path(SHUTDOWN_RECORD_FILE);
}

} // namespace

// Keeps `orders` strictly rising in both receipt and due time, so the front is the earliest due.
// The steps depend on their order: refusals first, then the orders `o` replaces, then the
// insertion, which relies on the survivors being sorted around `o`.
ShutdownOrderFate shutdown_record_order(ShutdownRecord &r, const ShutdownOrder &o)
{
    // A tie goes to the abort: an order with the abort's very time of receipt is ended.
    if (o.received_us <= r.abort_us)
        return SHUTDOWN_ORDER_ENDED;
    if (r.started_us != 0 && o.received_us <= r.started_us)
        return SHUTDOWN_ORDER_COVERED;
    // Raised even if the order then proves to be behind another, since shutdown_record_abort()
    // needs the latest order taken, not the latest one pending.
    r.last_order_us = std::max(r.last_order_us, o.received_us);
    // One received no earlier and due no later ends with `o` or after it,
    // and comes due first.
    for (const ShutdownOrder &e : r.orders) {
        // With (received 10, due 50) pending, a late arrival (5, 80) is behind it, while (5, 30)
        // passes on and is put in front.
        if (e.received_us >= o.received_us && e.due_us <= o.due_us)
            return SHUTDOWN_ORDER_BEHIND;
    }
    // With (10, 50) and (20, 90) pending, a new (30, 60) removes only the second, and a new (30,
    // 40) removes both.
    std::erase_if(r.orders, [&](const ShutdownOrder &e) {
        return e.received_us <= o.received_us && e.due_us >= o.due_us;
    });
    auto at = std::find_if(r.orders.begin(), r.orders.end(),
                           [&](const ShutdownOrder &e) { return e.received_us > o.received_us; });
    // Worked out before the insertion, which invalidates `at`. If the list then overflows, the
    // back entry goes; when `o` was put last, that entry is `o` itself and the caller must hear
    // that it was not kept.
    bool last = at == r.orders.end();
    r.orders.insert(at, o);
    if (r.orders.size() > SHUTDOWN_ORDERS_KEPT) {
        r.orders.pop_back();
        if (last)
            return SHUTDOWN_ORDER_BEHIND;
    }
    return SHUTDOWN_ORDER_KEPT;
}

ShutdownAbortFate shutdown_record_abort(ShutdownRecord &r, long long received_us, size_t *ended,
                                        long long order_taken_us)
{
    // Has to come before the under-way test below, which reads it. The default of 0 changes
    // nothing.
    r.last_order_us = std::max(r.last_order_us, order_taken_us);
    size_t n = std::erase_if(r.orders,
                             [&](const ShutdownOrder &e) { return e.received_us <= received_us; });
    if (ended != nullptr)
        *ended = n;
    // Aborts may arrive out of order, so an older one must not move the time back and let in
    // orders that a newer abort has ended.
    r.abort_us = std::max(r.abort_us, received_us);
    // Example: a command started at 100 and the latest order was received at 90, so an abort at
    // 200 finds it under way. Had an order come at 150 and been ended since, the abort at 200
    // would find nothing, but one at 80 would still find the command under way.
    if (n > 0)
        return SHUTDOWN_ABORT_ENDED;
    // Under way until an order received after the start is taken; and for
    // an abort received before the start, whatever came after.
    if (r.started_us != 0 && (r.last_order_us <= r.started_us || received_us <= r.started_us))
        return SHUTDOWN_ABORT_UNDER_WAY;
    return SHUTDOWN_ABORT_NOTHING;
}

// The action is read from the front order before the list is cleared. `command` is emptied because
// it named the process of an earlier start; `timer` and the receipt times stay as they were.
void shutdown_record_start(ShutdownRecord &r, long long now_us, int timer_pid)
{
    r.started_us = now_us;
    r.started_action = r.orders.empty() ? 0 : r.orders.front().action;
    r.started_timer = timer_pid;
    r.command = ProcIdentity{};
    r.orders.clear();
}

// Applies the limits that the decoder enforces, on the number of orders and the reason's length,
// so an oversized record is cut here and not refused when read back.
std::vector<uint8_t> shutdown_record_encode(const ShutdownRecord &r)
{
    std::vector<uint8_t> b(RECORD_HEAD, 0);
    memcpy(b.data(), RECORD_MAGIC, sizeof(RECORD_MAGIC));
    put_le32(b.data() + 4, RECORD_VERSION);
    put_i64(b, 8, r.abort_us);
    put_i64(b, 16, r.last_order_us);
    put_i64(b, 24, r.started_us);
    put_le32(b.data() + 32, r.started_action);
    put_le32(b.data() + 36, static_cast<uint32_t>(r.started_timer));
    put_identity(b, 40, r.command);
    put_identity(b, 52, r.timer);
    size_t n = std::min(r.orders.size(), SHUTDOWN_ORDERS_KEPT);
    put_le32(b.data() + 64, static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; i++) {
        const ShutdownOrder &o = r.orders[i];
        size_t len = std::min(o.reason.size(), SHUTDOWN_REASON_MAX);
        size_t off = b.size();
        // May move the buffer, so every write below takes b.data() afresh.
        b.resize(off + ORDER_HEAD + len, 0);
        put_i64(b, off, o.received_us);
        put_i64(b, off + 8, o.due_us);
        put_le32(b.data() + off + 16, o.action);
        put_le32(b.data() + off + 20, static_cast<uint32_t>(len));
        memcpy(b.data() + off + ORDER_HEAD, o.reason.data(), len);
    }
    return b;
}

// Fills a local record and moves it into `r` only at the end: on false, `r` is as the caller left
// it.
bool shutdown_record_decode(const uint8_t *data, size_t len, ShutdownRecord &r)
{
    if (len < RECORD_HEAD || memcmp(data, RECORD_MAGIC, sizeof(RECORD_MAGIC)) != 0 ||
        get_le32(data + 4) != RECORD_VERSION)
        return false;
    ShutdownRecord out;
    out.abort_us = get_i64(data + 8);
    out.last_order_us = get_i64(data + 16);
    out.started_us = get_i64(data + 24);
    out.started_action = get_le32(data + 32);
    out.started_timer = static_cast<int>(get_le32(data + 36));
    out.command = get_identity(data + 40);
    out.timer = get_identity(data + 52);
    uint32_t n = get_le32(data + 64);
    if (n > SHUTDOWN_ORDERS_KEPT)
        return false;
    size_t off = RECORD_HEAD;
    for (uint32_t i = 0; i < n; i++) {
        // `off` never passes `len`, as each advance is checked first, so this unsigned difference
        // cannot wrap.
        if (len - off < ORDER_HEAD)
            return false;
        ShutdownOrder o;
        o.received_us = get_i64(data + off);
        o.due_us = get_i64(data + off + 8);
        o.action = get_le32(data + off + 16);
        uint32_t reason_len = get_le32(data + off + 20);
        off += ORDER_HEAD;
        if (reason_len > SHUTDOWN_REASON_MAX || len - off < reason_len)
            return false;
        o.reason.assign(reinterpret_cast<const char *>(data + off), reason_len);
        off += reason_len;
        out.orders.push_back(std::move(o));
    }
    // Bytes left over after the last order make the whole record invalid.
    if (off != len)
        return false;
    r = std::move(out);
    return true;
}

// On failure `r` keeps what it held; a missing file resets it to the empty record.
int shutdown_record_read(ShutdownRecord &r, std::string &why)
{
    std::string path = record_path();
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            r = ShutdownRecord{};
            return 0;
        }
        why = "open [" + path + "] errno=" + std::to_string(errno);
        return -1;
    }
    struct stat st {
    };
    std::vector<uint8_t> data;
    // Checked on the open descriptor, so the answer concerns the very file that is read, even if
    // the path is replaced meanwhile.
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
    if (regular && static_cast<size_t>(st.st_size) <= RECORD_MAX) {
        // The extra byte shows up a file that has grown since fstat(): the data is then longer
        // than the record and the decoder refuses it. A file above RECORD_MAX is not read at all,
        // and the empty data is refused in the same way.
        data.resize(static_cast<size_t>(st.st_size) + 1);
        ssize_t n = read(fd, data.data(), data.size());
        data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    close(fd);
    if (!regular) {
        why = "[" + path + "] is not a regular file of root's";
        return -1;
    }
    if (!shutdown_record_decode(data.data(), data.size(), r)) {
        why = "[" + path + "] holds no record";
        return -1;
    }
    return 0;
}

// Writes a file beside the record and renames it over the old one, so a reader without the lock
// sees either the old record or the new one, not a part. On failure the old record stays in place.
int shutdown_record_write(const ShutdownRecord &r)
{
    std::string path = record_path();
    std::string tmp = path + ".new";
    std::vector<uint8_t> b = shutdown_record_encode(r);
    // The lock is held: nobody else writes the file beside it meanwhile.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, b.data(), b.size());
    // Saved because close() and unlink() may change errno. A short write sets none, so EIO stands
    // for it.
    int error = errno;
    close(fd);
    if (n != static_cast<ssize_t>(b.size())) {
        unlink(tmp.c_str());
        errno = n < 0 ? error : EIO;
        return -1;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        error = errno;
        unlink(tmp.c_str());
        errno = error;
        return -1;
    }
    return 0;
}

bool shutdown_run_dir_safe()
{
    struct stat st {
    };
    return stat(NUV_RUN_DIR, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// `*fd` is -1 unless the lock was taken, so the caller may pass it to shutdown_unlock() after any
// result. Running out of time returns 1 without a log line, whatever `report` says.
int shutdown_lock(int *fd, int wait_ms, bool report, bool timer)
{
    *fd = -1;
    std::string path = run_file_path(SHUTDOWN_LOCK_FILE);
    if (!shutdown_run_dir_safe()) {
        if (report)
            proxy_log(LOG_ERR,
                      "shutdown_lock(): Failed: [%s] is not a directory of root's alone.\n",
                      NUV_RUN_DIR);
        return -1;
    }
    int l = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (l < 0) {
        if (report)
            proxy_log(LOG_ERR, "shutdown_lock(): Failed: open [%s] errno=%d\n", path.c_str(),
                      errno);
        return -1;
    }
    struct stat st {
    };
    // The lock file is checked after opening, on the descriptor, before its mode is changed or the
    // lock is tried.
    if (fstat(l, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
        close(l);
        if (report)
            proxy_log(LOG_ERR, "shutdown_lock(): Failed: [%s] is not a regular file of root's.\n",
                      path.c_str());
        return -1;
    }
    // Whoever can open the file can hold the lock.
    if ((st.st_mode & 077) != 0)
        fchmod(l, 0600);
    pause_point(timer ? PAUSE_TIMER_LOCK_BEFORE : PAUSE_DAEMON_LOCK_BEFORE);
    long long give_up = clock_monotonic_us() + wait_ms * 1000LL;
    // flock() has no time-out of its own, so it is tried without blocking about once a
    // millisecond. The deadline is looked at only after a failed try, which gives a `wait_ms` of 0
    // its one attempt.
    while (flock(l, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        // Held elsewhere or interrupted by a signal: both are tried again until the deadline.
        // Other errors end the wait at once.
        if (error != EWOULDBLOCK && error != EINTR) {
            if (report)
                proxy_log(LOG_ERR, "shutdown_lock(): Failed: flock [%s] errno=%d\n", path.c_str(),
                          error);
            close(l);
            return -1;
        }
        if (clock_monotonic_us() >= give_up) {
            close(l);
            return 1;
        }
        poll(nullptr, 0, 1);
    }
    pause_point(timer ? PAUSE_TIMER_LOCK_INSIDE : PAUSE_DAEMON_LOCK_INSIDE);
    *fd = l;
    return 0;
}

void shutdown_unlock(int fd)
{
    if (fd < 0)
        return;
    // A timer forked meanwhile may share the descriptor until it has closed
    // it: unlocking ends the lock for both.
    flock(fd, LOCK_UN);
    close(fd);
}
