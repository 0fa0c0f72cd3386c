// `nuvctl trap [--socket PATH] [--uptime TICKS] [--wait SECONDS] OID
// [NAME TYPE VALUE]...`: sends one Notify-PDU on the reverse daemon's agent
// trap socket, in one send, as the host's management agent does, and tells
// from nuvrev's counters what became of it. Before the hand-over it tells
// from the statistics file and the flag files what the agent trap listener
// does: not there (nothing handed over), a stop request pending (nothing
// handed over: the listener is to exit), serving another agent or in its
// pause after one hung up (the PDU waits in the socket's backlog: the
// time it is taken), or waiting for an agent. After it, it watches the
// counters until they show what nuvrev did (at most SECONDS): the
// datagrams per destination, sent and failed, the trap refused or the PDU
// dropped, and the other traffic counted meanwhile. Exit status 0 only
// when nuvrev took the PDU and datagrams went out.
#pragma once

// argv[0] is "trap".
int trap_main(int argc, char **argv);
