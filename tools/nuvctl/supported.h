// nuvctl's `supported` command: the supported-platform check, as the
// daemons run it at their start, through the library.
#pragma once

// `supported`: argv[0] is "supported". Exit status 0 when the platform is
// supported, 1 when not.
int supported_main(int argc, char **argv);
