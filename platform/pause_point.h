// Named points in the shutdown timer's code at which a test can stop the
// process that reaches them. The points are compiled into every build; only
// the test builds (linked with nuv_clock_fast, like the fast clock) give
// them a body: each hit is counted, and a test that armed a point stops
// the first process that reaches it (SIGSTOP), then continues or kills it
// at its leisure. The shipped programs reach an empty function.
//
// The test builds keep their files in PAUSE_POINT_DIR, which a test makes:
//   hits             one line per hit: the point's name and the pid
//   NAME.stop        made by the test: the next process at NAME stops
//                    (it removes the file first, so one process stops)
//   NAME.stopped     the pid of the process that stopped there last
// Without the directory a hit does nothing.
#pragma once

enum PausePoint {
    PAUSE_DAEMON_LOCK_BEFORE,   // a daemon is about to take the timers' lock
    PAUSE_DAEMON_LOCK_INSIDE,   // a daemon has just taken it
    PAUSE_DAEMON_TIMER_START,   // a daemon has forked a new timer, which has no path yet
    PAUSE_DAEMON_TAKE_OVER,     // a daemon has checked a silent timer's pid, not yet ended it
    PAUSE_DAEMON_REQUEST_SENT,  // a daemon has sent a timer its request, no answer read yet
    PAUSE_TIMER_STARTED,        // a new timer, before its first look at the record
    PAUSE_TIMER_LOCK_BEFORE,    // a timer is about to take the lock
    PAUSE_TIMER_LOCK_INSIDE,    // a timer has just taken it
    PAUSE_TIMER_COMMAND_BEFORE, // a timer has made its last check and recorded the start
    PAUSE_POINT_COUNT,
};

// Marks that the process has reached `point` (see above).
void pause_point(PausePoint point);

// The point's name ("timer-lock-inside"), nullptr for a number that names
// no point. Defined in the test builds only: nothing shipped names a point.
const char *pause_point_name(int point);
