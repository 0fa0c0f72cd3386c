// The private root of a sandbox: a tmpfs holding overlays of /etc, /usr and
// /var, fresh private directories, a small /dev, and read-only views of the
// rest of the host's tree.
#pragma once

#include <string>
#include <utility>
#include <vector>

// A host directory (or file) shown at the same path inside, or another
// host directory shown there.
struct SandboxBind {
    std::string path;   // absolute, free of symbolic links
    std::string source; // the host directory shown at `path`; empty: `path`
    bool writable = false;
};

struct SandboxRootSpec {
    std::string dir;                                       // the runner's temporary directory
    std::string syslog_file;                               // host file shown as /sandbox/syslog
    std::vector<SandboxBind> binds;                        // --ro / --rw
    std::vector<std::pair<std::string, std::string>> outs; // NAME, host file
    std::vector<std::string> skip_standins;                // test use only
};

// Creates the runner's temporary directory under `base`. Returns 0, -1 on
// failure (message on stderr).
int root_make_tempdir(const std::string &base, std::string &dir);

// Removes the temporary directories under `base` whose runner is gone
// (killed before it could clean up). Kept directories are left alone.
void root_remove_stale(const std::string &base);

// Builds DIR/root. Must run in the runner's own mount namespace with every
// mount private. Returns 0, -1 on failure (message on stderr).
int root_build(const SandboxRootSpec &spec);

// Path of the private root inside the temporary directory.
std::string root_path(const std::string &dir);

// Detaches the private root and, unless `keep`, removes the temporary
// directory without ever crossing into another file system.
void root_teardown(const std::string &dir, bool keep);
