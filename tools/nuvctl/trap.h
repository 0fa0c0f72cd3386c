// `nuvctl trap [--socket PATH] [--uptime TICKS] OID [NAME TYPE VALUE]...`:
// sends one Notify-PDU on the reverse daemon's agent trap socket, in one
// send, as the host's management agent does.
#pragma once

// argv[0] is "trap".
int trap_main(int argc, char **argv);
