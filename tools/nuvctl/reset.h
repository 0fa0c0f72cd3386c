// `nuvctl reset give-up|supported`: clears a state that a daemon keeps on
// disk, so that recovery needs no knowledge of the files.
//
// give-up:   nuvd's give-up state: removes the give-up flag and sets the
//            hello-failure count file back to 0, as nuvd's start writes it
//            (rewritten rather than removed: a running listener takes a
//            missing file as "nothing to check" and would go on with the
//            count it read last).
// supported: removes the supported-check cache, so that the next check of
//            either daemon (or `nuvctl supported`) asks the BMC.
#pragma once

// argv[0] is "reset".
int reset_main(int argc, char **argv);
