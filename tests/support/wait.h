// Waiting for something another process does: poll for the event until a
// deadline, never a sleep that guesses how long it takes. The deadline is
// generous; load makes a test slower, never wrong.
#pragma once

#include <chrono>
#include <thread>

// Calls `pred` every `every` until it holds (true) or `timeout` has passed
// on the monotonic clock (false; `pred` is tried once more at the end).
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds every = std::chrono::milliseconds(5))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(every);
    }
}

// The same with the time-out in milliseconds.
template <typename Pred> bool wait_until(Pred pred, int timeout_ms)
{
    return wait_until(pred, std::chrono::milliseconds(timeout_ms));
}
