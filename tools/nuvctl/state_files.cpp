/*
 * Replaces or removes one file by path, never writing through a symbolic link in the last
 * component. Writing opens the file first and empties it only once the open descriptor proves to
 * be a regular file. Both functions set err only when they fail.
 */
#include "tools/nuvctl/state_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr mode_t STATE_FILE_MODE = 0644;

// Opens the file at `path` for writing without following a link: the one
// there, else a new one. O_NONBLOCK keeps a FIFO from holding up the open.
int state_file_open(const char *path)
{
    const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = open(path, flags);
    // O_EXCL makes this fail if anything, even a link, has appeared at the path since the first
    // open.
    if (fd < 0 && errno == ENOENT)
        fd = open(path, flags | O_CREAT | O_EXCL, STATE_FILE_MODE);
    return fd;
}

} // namespace

int state_file_write(const char *path, const std::string &content, std::string &err)
{
    int fd = state_file_open(path);
    if (fd < 0) {
        err = errno == ELOOP ? "a symbolic link, left alone" : strerror(errno);
        return -1;
    }
    struct stat st {
    };
    int r = -1;
    // Checks the descriptor and not the path, so the file judged is the very one that is then
    // written.
    if (fstat(fd, &st) != 0)
        err = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        err = "not a regular file, left alone";
    else if (ftruncate(fd, 0) != 0)
        err = strerror(errno);
    else if (ssize_t n = write(fd, content.data(), content.size());
             n != static_cast<ssize_t>(content.size()))
        err = n < 0 ? strerror(errno) : "written short";
    else
        r = 0;
    close(fd);
    return r;
}

int state_file_remove(const char *path, std::string &err)
{
    struct stat st {
    };
    if (lstat(path, &st) != 0)
        return 0;
    // lstat does not follow links, so a link to a directory is removed as a link.
    if (S_ISDIR(st.st_mode)) {
        err = "a directory, left in place";
        return -1;
    }
    if (unlink(path) != 0) {
        err = strerror(errno);
        return -1;
    }
    return 1;
}
