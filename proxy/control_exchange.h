// The control requests of both daemons and their exchange with the BMC: the
// greetings (SNMP_HELLO_HELLO; NUV_HELLO_REV and NUV_HELLO_CONNECT) and the
// farewells (SNMP_HELLO_BYE, NUV_HELLO_BYE). A request is written, again
// while the channel is busy, then answers are awaited until one matches.
// An answer carries the answer's command number (HELLO_RESPONSE or
// HELLO_RESPONSE_REV); any other packet is no answer, whatever its seqno.
// The BMC may send its own requests (event-log lines, shutdown orders) on
// the channel meanwhile: each is carried out and answered on the channel
// as it comes (a shutdown order held until the host's timer takes it,
// proxy/shutdown_pending.h), and the wait goes on; the shutdown requests
// held are tried again while it waits. Other packets (AgentX data above all)
// are handed to the caller as they come, to be taken as they are when no
// exchange waits, or set aside and dropped.
// The exchange logs nothing: each caller passes its figures and a report
// function that writes its own texts at each step.
#pragma once

#include <cstdint>

// Zeroes the first 12 bytes of `packet` and fills the forward control form
// (SNMP_HELLO); dumps the header when the channel dump is on.
void init_fwd_hdr(uint8_t *packet, uint16_t seqno, uint16_t operation, uint16_t mode);
// Zeroes the first 16 bytes of `packet` and fills the reverse control form
// (NUV_HELLO); dumps the header when the channel dump is on.
void init_rev_hdr(uint8_t *packet, uint16_t seqno, uint16_t operation, uint32_t argument);

// The steps an exchange reports, in the order they happen.
enum ControlEvent {
    CONTROL_WRITING,      // a write is due: `left` writes remain, this one counted
    CONTROL_WRITTEN,      // the write returned `rc`, errno `error`
    CONTROL_WRITE_FAILED, // ...and did not take the whole request
    CONTROL_WAITING,      // a wait begins: `left` waits remain, this one counted
    CONTROL_POLL_FAILED,  // poll() failed with `error` (other than EINTR)
    CONTROL_EVENT,        // poll() reported `revents`
    CONTROL_READ,         // a packet of `rc` bytes was read into `answer`
    CONTROL_READ_FAILED,  // the read returned `rc` < 0, errno `error`
    CONTROL_SHORT,        // the answer's `rc` bytes are fewer than accepted
    CONTROL_ERRCODE,      // the answer carries the error `errcode`
    CONTROL_KEPT,         // a BMC request of `rc` bytes, to be carried out now
    CONTROL_DATA,         // a packet of `rc` bytes that is no answer, handed to `data`
    CONTROL_SET_ASIDE,    // a packet of `rc` bytes that is no answer, dropped
};

// The figures of one reported step, each named where it is made
// (ControlStep{.rc = rc, .error = error}); those the event does not name
// are 0.
struct ControlStep {
    int left = 0;
    int rc = 0;
    int error = 0;
    uint32_t errcode = 0;
    short revents = 0;
    const uint8_t *answer = nullptr;
};

struct ControlExchange {
    const uint8_t *request; // the request of `request_len` bytes
    int request_len;
    int write_tries;              // writes while the channel is busy (1: no retry)
    unsigned long write_pause_us; // pause after every write
    // Buffer of `answer_len` bytes, all asked for: PKT_MAX_SIZE, so that a
    // BMC request is read whole (a longer one is judged as an answer).
    uint8_t *answer;
    int answer_len;
    int min_answer; // fewest bytes an answer may have
    int waits;      // polls for an answer
    int wait_ms;    // time-out of each
    // The command number of an answer. A packet that carries it, or that
    // is too short to carry a command number at all, is an answer and is
    // judged (length, errcode).
    uint16_t answer_cmdno;
    // True for the answer that ends the waiting; one that passed and does
    // not match uses up its wait. Null: every answer that passed ends it.
    bool (*matches)(const uint8_t *answer, int rc, void *ctx);
    // Takes a packet of `rc` bytes (at most `answer_len`) that is neither
    // an answer nor a BMC request, as the daemon takes it when no exchange
    // waits (errno: what the read left); the wait goes on for the rest of
    // its time-out. It must start no exchange on the channel. Null: such
    // packets are set aside and dropped.
    void (*data)(const uint8_t *packet, int rc, void *ctx);
    void (*report)(ControlEvent event, const ControlStep &step, void *ctx);
    void *ctx; // handed to `matches` and `report`
};

// Writes the request, pausing after every write. Returns the last write's
// result (request_len when the request went out whole), errno as that
// write left it.
int control_write(int fd, const ControlExchange &x);

// Awaits the answer. A packet the receive step classes as a BMC log line or
// shutdown order (bmc_receive.h, sizes included) is no answer: it is
// carried out and answered on `fd` at once (tlnk_ovl_log, tlnk_shutdown),
// unjudged, errno left as it was, and the wait goes on for the rest of its
// time-out; so it does after any other packet that is no answer (`data`).
// 0 when the matching answer came and passed, 1 when all the waits went by
// without it (or a wait ended on EINTR or an event that was not input), -1
// on a failure (reported).
int control_await(int fd, const ControlExchange &x);
