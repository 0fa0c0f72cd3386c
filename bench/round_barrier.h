// The barrier and the turns of a round whose sides run in sandboxes of
// their own: each side says it is ready in a directory that all see, and
// measures once all are; then the sides take turns, one batch each in a
// ring, so that only one side runs at a time and every side sees the same
// machine, batch after batch.
#pragma once

#include <string>

// Marks this side ready in `dir` and waits until `together` sides are (at
// most 300 s); false when they never were.
bool round_barrier_wait(const std::string &dir, int together);

// This side's place in the ring of a round: it waits for its turn on its
// own pipe and hands the turn on to the next side's. Without a directory
// (mine == -1) every wait returns at once.
struct RoundTurns {
    int mine = -1;
    int next = -1;
    bool first = false;  // side 0: its first turn needs no token
    bool broken = false; // a turn never came: the ring is given up
};

// Opens the ring's pipes in `dir` (made by whichever side comes first) for
// side `side` of `sides`; false when they cannot be made or opened.
bool round_turns_open(const std::string &dir, int side, int sides, RoundTurns *turns);
// Waits for this side's turn (at most 300 s); false when it never came,
// then at once for every later turn.
bool round_turn_wait(RoundTurns *turns);
// Hands the turn on to the next side.
void round_turn_pass(const RoundTurns &turns);
void round_turns_close(RoundTurns *turns);
