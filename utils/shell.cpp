/*
 * Blocks in system() until the command ends and returns its raw wait status, so exit code 1
 * arrives as 256 on Linux.
 */
#include "utils/shell.h"

#include <cstdlib>

int shell_run(const char *command)
{
    return system(command);
}
