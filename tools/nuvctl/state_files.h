// The daemons' state files as nuvctl writes and removes them: the restart
// marker, the stop requests, the count file, the give-up flag and the
// supported-check cache. A link at the path is never followed: it is
// refused (writing) or removed itself (removing).
#pragma once

#include <string>

// Writes `content` as the whole of the regular file at `path`, creating it
// (mode 0644, with O_EXCL) when nothing is there. 0, or -1 with `err`
// ("a symbolic link, left alone", "not a regular file, left alone", or the
// system's words).
int state_file_write(const char *path, const std::string &content, std::string &err);

// Removes what is at `path` (a link itself), unless it is a directory.
// 1 when something was removed, 0 when nothing was there, -1 with `err`.
int state_file_remove(const char *path, std::string &err);
