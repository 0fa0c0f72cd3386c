// The BMC's side of the account, read from the emulator's event log as it
// grows: every holder of a channel is a session (from its grant to its
// release or hang-up), with what the host sent on it and, in order, every
// packet the BMC sent on it of its own (notifications, its reset, log lines,
// shutdown orders). A channel delivers in order and each daemon reads its
// channel in order, so where a packet stands in its session tells what can
// have become of it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// What a session's holder was.
enum SessionUse {
    USE_OTHER,   // a short transaction of the library (status, NVRAM) or nothing
    USE_REVERSE, // nuvrev's trap session (reverse greeting)
    USE_FORWARD, // a nuvd connection (forward greeting)
};

enum SessionEnd {
    ENDED_NOT,     // still open
    ENDED_RELEASE, // the host closed the channel
    ENDED_HANGUP,  // the BMC closed it (a hang-up request or fault)
};

enum OutKind { OUT_NOTIFY, OUT_RESET, OUT_LOG, OUT_ORDER };

// One packet the BMC sent of its own on a session.
struct OutPacket {
    OutKind kind = OUT_NOTIFY;
    std::vector<uint32_t> ids; // the soak ids it carries
    int seqno = -1;
    double at = 0;
    bool lost = false; // the send failed (the host's queue was full)
    // It went out while the session's greeting or connect still waited for
    // its answer: the exchange read it as an answer.
    bool taken_by_exchange = false;
};

// A greeting or connect of the host that waits for its answer: it reads
// every packet that comes until one fits its window of seqnos (or fails
// it: an errcode, too short), its waits run out, or the host goes on.
struct PendingExchange {
    bool waiting = false;
    int op = 0;
    long lo = 0, hi = 0; // the seqnos it takes for its answer
    long min_len = 0;
    double since = 0;
};

struct BmcSession {
    int channel = -1;
    double start = 0;
    double end = 0;
    SessionUse use = USE_OTHER;
    SessionEnd how = ENDED_NOT;
    std::string end_note;
    bool bye = false;          // the host said farewell
    double bye_at = 0;         // when it first did
    int hellos = 0;            // greeting attempts
    bool connect_sent = false; // reverse: the connect request came
    PendingExchange pending;
    // A greeting or connect that failed (its answer spoilt by a fault, or a
    // BMC packet read in its place): the host may close the channel without
    // a farewell.
    bool exchange_failed = false;
    std::vector<OutPacket> out;
    int log_replies = 0;
    // Requests of the master (a manager's Get) that the BMC dropped,
    // spoilt or could not send to the host.
    int master_requests_spoilt = 0;
    std::vector<int> order_replies; // the seqnos of the shutdown replies
    // When the host replied to each log line and order it carried out, in
    // the order it read them.
    std::vector<double> reply_times;
};

extern std::vector<BmcSession> g_sessions;

// Where each id went out (sessions and places), and what the BMC said of
// it when a sub-agent raised it.
struct IdTrace {
    std::vector<std::pair<int, int>> outs; // (session, index in its out)
    bool from_subagent = false;
    std::string relay_note;
};
IdTrace &bmc_trace(uint32_t id);

// What became of the master's answer to a request (by packetID).
enum AnswerFate { FATE_SENT, FATE_DROPPED, FATE_SPOILT, FATE_LOST };
extern std::unordered_map<uint32_t, AnswerFate> g_answer_fates;
// The session that passed each request (by packetID) to the master.
extern std::unordered_map<uint32_t, int> g_passed;
// When the BMC refused a claim (every channel busy).
extern std::vector<double> g_refusals;
// Faults that the emulator applied, counted by the fault's words.
extern std::unordered_map<std::string, long> g_applied_faults;

// Reads the event-log lines added since the last call (the first call
// opens the log of the work directory).
void bmc_log_read();
// Forgets everything read: the next call reads the log from its start.
void bmc_log_reset();
// The session that held channel `n` at realtime `t` (-1: none).
int bmc_session_at(int n, double t);
