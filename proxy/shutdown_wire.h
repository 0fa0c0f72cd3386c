// What passes between the daemons (and nuvctl) and the shutdown timer on
// the timer's socket, SHUTDOWN_SOCKET_FILE in the run-time directory. One
// connection carries one request and one answer. Little-endian:
//
//   request   0   1  kind: 'D' query, 'O' order, 'A' abort
//             4   4  reason length (an order's; else 0)
//             8   8  received_us (an order's or an abort's)
//            16   8  due_us (an order's); an abort's: the time of receipt
//                    of the latest order it ended before they reached a timer
//            24   4  action (an order's)
//            32      the reason
//   answer    0   4  code (TimerAnswerCode)
//             4   4  the timer's pid      8  8  its start time
//            16   4  action of the earliest pending order, or of the command
//            20   8  due_us of the earliest pending order
//            28   4  orders pending
//            32   4  orders an abort ended
//            36   4  pid of the timer that started the command under way
//
// A query is answered from the timer's memory at once; an order or an
// abort only once it is in the record (written under the lock), or BUSY
// when the lock could not be had at once: the request is then not taken
// (an abort is kept in the timer's memory all the same, so that the timer
// carries out none of the orders it ends) and the sender tries again.
// Only root reaches the socket: the run-time directory belongs to root
// alone, the socket file is made with mode 0600, and each end checks the
// other's user id (SO_PEERCRED).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "proxy/shutdown_record.h"

enum TimerRequestKind : uint8_t {
    TIMER_QUERY = 'D',
    TIMER_ORDER = 'O',
    TIMER_ABORT = 'A',
};

struct TimerRequest {
    uint8_t kind = TIMER_QUERY;
    // An order's; an abort's time in order.received_us, and the latest
    // order it ended in the daemon in order.due_us.
    ShutdownOrder order;
};

enum TimerAnswerCode : uint32_t {
    ANSWER_WAITING = 1, // a query: orders are pending
    ANSWER_STARTED = 2, // a query, or an abort: the command is under way
    ANSWER_KEPT = 3,    // an order: pending (ShutdownOrderFate, in order)
    ANSWER_BEHIND = 4,
    ANSWER_COVERED = 5,
    ANSWER_ENDED = 6,
    ANSWER_ABORTED = 7, // an abort: it ended `ended` orders
    ANSWER_NOTHING = 8, // an abort: nothing was pending
    ANSWER_BUSY = 9,    // an order or abort not taken: try again
};

struct TimerAnswer {
    uint32_t code = 0;
    ProcIdentity timer;
    uint32_t action = 0;
    long long due_us = 0;
    uint32_t pending = 0;
    uint32_t ended = 0;
    int started_timer = 0;
};

constexpr size_t TIMER_REQUEST_HEAD = 32;
constexpr size_t TIMER_ANSWER_SIZE = 40;

std::vector<uint8_t> timer_request_encode(const TimerRequest &r);
// Decodes the head of a request: false when it is none. *reason_len is
// the length of the reason that follows.
bool timer_request_head(const uint8_t *head, TimerRequest &r, size_t *reason_len);
void timer_answer_encode(const TimerAnswer &a, uint8_t *out);
TimerAnswer timer_answer_decode(const uint8_t *in);
// The answer's code for what became of an order or an abort.
uint32_t timer_answer_order(ShutdownOrderFate fate);
uint32_t timer_answer_abort(ShutdownAbortFate fate);
// True when `code` answers a request of `kind` soundly.
bool timer_answer_sound(uint8_t kind, uint32_t code);

// Milliseconds for poll() until `until_us` on the monotonic clock: rounded
// up, 0 once it has passed, at most a minute (callers wait again).
int timer_ms_until(long long until_us);

// Moves `len` bytes between `buf` and the socket `fd` (sends them when
// `out`), waiting for the socket until `until_us` at most. 0 when all of
// them went, else -1 with errno set (ETIMEDOUT once the time is up,
// ECONNRESET for an end of stream).
int timer_transfer(int fd, uint8_t *buf, size_t len, bool out, long long until_us);

// True when the process at the other end of the connected socket `fd` is
// root's; *uid is its user id.
bool timer_peer_is_root(int fd, int *uid);

// How a call to the timer ended.
enum TimerCallResult {
    TIMER_CALL_ANSWERED, // a sound answer in *answer
    TIMER_CALL_NO_TIMER, // nobody serves the path, or the timer ended before it answered
    TIMER_CALL_SILENT,   // connected, or waiting to be, but no answer in time
    TIMER_CALL_UNSOUND,  // not root's, or an answer no timer gives (reported)
};

// The path of the timer's socket: SHUTDOWN_SOCKET_FILE in the run-time
// directory.
std::string timer_socket_path();

// Sends `request` to the timer at `path` and reads its answer, within
// `bound_ms` in all. Failures are reported when `report`.
TimerCallResult timer_call(const std::string &path, const TimerRequest &request, int bound_ms,
                           bool report, TimerAnswer *answer);
