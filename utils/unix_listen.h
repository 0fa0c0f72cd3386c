// A Unix stream socket listening at a path: the one way the daemons and the
// emulator make their listening sockets. It logs nothing: a failure returns
// -1 with errno set and names the step that failed, for the caller to report
// in its own words.
#pragma once

// The step of unix_listen_at() that failed.
enum UnixListenStep {
    UNIX_LISTEN_SOCKET, // socket()
    UNIX_LISTEN_BIND,   // bind(), or a path too long for an address
    UNIX_LISTEN_LISTEN, // listen()
};

// What is removed at the path before the bind.
enum UnixListenReplace {
    UNIX_REPLACE_ANY,    // whatever file is there
    UNIX_REPLACE_SOCKET, // only a socket, left there by an earlier run
};

// Creates a stream socket (`type_flags`, such as SOCK_NONBLOCK | SOCK_CLOEXEC,
// added to its type), removes what `replace` names at `path`, binds the
// socket there (the address length is the path's without its terminator,
// plus the family field) and listens with `backlog`. Returns the
// descriptor, or -1 with errno set and *failed naming the step; the socket
// is closed then.
int unix_listen_at(const char *path, int backlog, int type_flags, UnixListenReplace replace,
                   UnixListenStep *failed);
