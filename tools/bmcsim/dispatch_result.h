// What a service's handler makes of one packet from the host: whether it is
// answered, the answer and any further ones, and what was wrong with it.
// The handlers fill it; dispatch.cpp, which calls them, sends it on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct DispatchResult {
    const char *service = nullptr; // name of the service that took it, or null
    bool answer = false;           // whether `reply` is to be sent
    std::vector<uint8_t> reply;
    // Further answers, sent in order after `reply`, each through the faults.
    std::vector<std::vector<uint8_t>> more_replies;
    std::string note; // what was wrong with the request, for the event log
};
