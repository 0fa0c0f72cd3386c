// Stand-ins for the platform commands that must never run for real inside
// the sandbox (reboot, poweroff, ...) and for the host tools the system calls
// (localcli, vsish).
#pragma once

#include <string>
#include <vector>

// The script that stands in for command `name`.
std::string standin_script(const std::string &name);

// Writes every stand-in into the directories `dirs` of the private root
// `root` (host paths, e.g. ROOT/usr/sbin), replacing what is there. Names
// in `skip` are left alone. Returns 0, or -1 with a message on stderr.
int standin_install(const std::string &root, const std::vector<std::string> &dirs,
                    const std::vector<std::string> &skip);

// Looks, in the current root, through the directories of `path` (a PATH
// value) and the standard command directories for any reboot, poweroff,
// halt, shutdown or systemctl that is not the stand-in. Returns the first
// such path, or an empty string when every one found is the stand-in.
std::string standin_find_real(const std::string &path);
