// The fuzz targets' clock (platform/clock.h): every pause and time-out is
// over at once, so that the retry loops under test cost no time, but the
// time they would have taken is added up for each input. A poll still
// reports what is ready; a poll that finds nothing lets its whole time-out
// pass.
//
// More than FUZZ_WAIT_LIMIT_S seconds of waiting for one input, or a poll
// without time-out that finds nothing, means the code under test would wait
// for ever on that input: a finding. With NUV_FUZZ_WAITS=cut in the
// environment, such a wait is cut instead (the poll fails with EBADF, so the
// code gives up) and counted, and fuzzing goes on past a known finding of
// this kind.
#pragma once

constexpr unsigned long long FUZZ_WAIT_LIMIT_S = 3600;

// Starts the count for a new input (each outermost FuzzGuard does).
void fuzz_clock_reset();
// The time waited since the reset, in microseconds.
unsigned long long fuzz_clock_waited_us();
// Inputs whose waits were cut since the program began.
unsigned long fuzz_clock_cut_inputs();
