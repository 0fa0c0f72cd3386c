// Debug switch files. They lie in /tmp, where every user may create files
// and links, so a switch is on only for a regular file of its own (a link is
// not followed) that user 0 owns and that has no other name: a hard link
// that another user made to a file of root's (where the kernel allows it)
// does not count.
#pragma once

#include <sys/stat.h>

// True when `path` is a regular file, not a link, owned by user 0, with a
// single name.
inline bool switch_file_on(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1;
}
