// The control requests that make the BMC speak first or change how it
// answers the greetings:
//   log CHANNEL [len L] [pktsize P] [seqno S] [hex] [--] TEXT
//   shutdown CHANNEL [seqno S] [pktsize P] [noterm] ACTION DELAY [REASON]
//   notify [CHANNEL|all] HEX [count K] [rate R] [quiet] | notify stop
//   reset [CHANNEL|all]
//   more N [hello|bye|connect|all]
//   seqno-offset K [hello|bye|connect|all]
// TEXT and REASON are the rest of the request line as written (with its
// inner blanks).
#pragma once

#include <string>
#include <vector>

using ControlReply = std::vector<std::string>;

ControlReply control_log(const std::vector<std::string> &w, const std::string &line);
ControlReply control_shutdown(const std::vector<std::string> &w, const std::string &line);
ControlReply control_notify(const std::vector<std::string> &w, const std::string &line);
ControlReply control_reset(const std::vector<std::string> &w, const std::string &line);
ControlReply control_reverse(const std::vector<std::string> &w, const std::string &line);

// The text of `line` after its first `words` words and the blanks that
// follow them.
std::string control_rest(const std::string &line, size_t words);
