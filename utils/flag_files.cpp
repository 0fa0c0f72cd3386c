/*
 * Represents each state as the bare existence of a file: stat() tests it, a "touch" command
 * creates it and unlink() removes it, with the result of creating or removing not reported to the
 * caller.
 */
#include "utils/flag_files.h"

#include "utils/shell.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

void flag_touch(const char *path)
{
    char command[256];
    memset(command, 0, sizeof(command));
    snprintf(command, sizeof(command), "touch %s", path);
    shell_run(command);
}

} // namespace

int flag_exists(const char *path)
{
    struct stat st;
    // A stat() that fails for whatever reason, not just a missing file, counts as absent.
    return stat(path, &st) == 0 ? 1 : 0;
}

int running_marker_exists()
{
    return flag_exists(NUVREV_RUNNING_FILE);
}

void create_running_marker()
{
    if (!running_marker_exists())
        flag_touch(NUVREV_RUNNING_FILE);
}

void remove_running_marker()
{
    unlink(NUVREV_RUNNING_FILE);
}

int qel_stop_requested()
{
    return flag_exists(NUVREV_QEL_STOP_FILE);
}

int bmc_stop_requested()
{
    return flag_exists(NUVREV_BMC_STOP_FILE);
}

void clear_qel_stop_request()
{
    unlink(NUVREV_QEL_STOP_FILE);
}

void clear_bmc_stop_request()
{
    unlink(NUVREV_BMC_STOP_FILE);
}

void request_stop_both()
{
    flag_touch(NUVREV_QEL_STOP_FILE);
    flag_touch(NUVREV_BMC_STOP_FILE);
}
