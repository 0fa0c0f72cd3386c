// Building and removing the private root. Every directory made inside is
// reached component by component without following symbolic links, so that
// nothing is ever created through a link that points back into the host.
#include "sandbox_root.h"

#include "sandbox_standins.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Host directories that get an overlay (writable, changes vanish).
const char *const overlay_dirs[] = {"etc", "usr", "var", "bin", "sbin"};
// Host directories replaced by a fresh, empty tmpfs.
const char *const fresh_dirs[] = {"tmp", "run", "opt", "vmfs"};
// Made inside the private trees at start.
const char *const private_dirs[] = {
    "opt/qeld/tmp", "opt/qeld/sockets",   "vmfs/devices/char/vmkdriver",
    "etc/vmware",   "etc/config/ent_mib", "var/db/esximg/bulletins",
    "run/lock",
};
// Holds the pid of the runner that owns the temporary directory.
const char owner_file[] = "runner.pid";

// build_dev binds these from the host's /dev and gives up at the first one it cannot bind.
const char *const device_nodes[] = {"null", "zero", "full", "random", "urandom", "tty"};

// Prints errno, so it has to be called before anything else can change it. The fixed -1 lets
// callers report and return in one statement.
int fail(const char *what, const std::string &path)
{
    fprintf(stderr, "sandbox: %s %s: %s\n", what, path.c_str(), strerror(errno));
    return -1;
}

bool is_one_of(const char *name, const char *const *list, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (strcmp(name, list[i]) == 0)
            return true;
    return false;
}

// Opens directory `rel` below the private root, making the missing parts
// when `create`. Refuses symbolic links and "..". Returns an O_PATH
// descriptor or -1.
int open_inside(const std::string &root, const std::string &rel, bool create)
{
    // Each component is opened relative to the descriptor of the one before, so a link put in
    // place meanwhile cannot redirect the walk. "etc/config/ent_mib" opens etc, config and ent_mib
    // in turn; O_NOFOLLOW with O_DIRECTORY makes a link fail.
    int fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    size_t pos = 0;
    while (fd >= 0 && pos < rel.size()) {
        size_t slash = rel.find('/', pos);
        if (slash == std::string::npos)
            slash = rel.size();
        std::string part = rel.substr(pos, slash - pos);
        pos = slash + 1;
        // "a//b" and "a/./b" therefore mean "a/b", and an empty `rel` gives the root itself, which
        // make_file needs for a file directly below it.
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            close(fd);
            errno = EINVAL;
            return -1;
        }
        // EEXIST says nothing about what is there; the openat below finds out whether it is a
        // directory.
        if (create && mkdirat(fd, part.c_str(), 0755) < 0 && errno != EEXIST) {
            int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        int next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int saved = errno;
        // Only one descriptor is held at a time. If the openat failed, fd becomes -1, the loop
        // ends and the caller finds the errno of that openat.
        close(fd);
        errno = saved;
        fd = next;
    }
    return fd;
}

// `rel` has no leading slash by convention. A directory that exists already is a success.
int make_dir(const std::string &root, const std::string &rel)
{
    int fd = open_inside(root, rel, true);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

// Makes an empty file below the private root to mount a file on.
int make_file(const std::string &root, const std::string &rel)
{
    // "dev/null" splits into the parent "dev" and the leaf "null"; a name without a slash has the
    // root as its parent.
    size_t slash = rel.rfind('/');
    std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
    std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    int dfd = open_inside(root, parent, true);
    if (dfd < 0)
        return -1;
    // An O_PATH descriptor cannot create; reopen the directory for that.
    int wfd = openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(dfd);
    if (wfd < 0)
        return -1;
    // There is no O_EXCL: a regular file that is already there, for example from an overlay,
    // serves as a mount point too. O_NOFOLLOW makes a link fail, so no file is created at its
    // target.
    int fd = openat(wfd, leaf.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    int saved = errno;
    close(wfd);
    if (fd < 0) {
        errno = saved;
        return -1;
    }
    struct stat st;
    int rc = fstat(fd, &st);
    close(fd);
    // A special file such as a device is refused, and the caller sees EEXIST as the reason.
    if (rc < 0 || !S_ISREG(st.st_mode)) {
        errno = rc < 0 ? errno : EEXIST;
        return -1;
    }
    return 0;
}

// A separate step after the bind, because mount ignores the read-only flag while it makes a bind
// mount. The recursive form also covers the mounts that MS_REC brought along.
int make_readonly(const std::string &target, bool recursive)
{
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_RDONLY;
    if (mount_setattr(AT_FDCWD, target.c_str(), recursive ? AT_RECURSIVE : 0, &attr, sizeof attr) ==
        0)
        return 0;
    // Older kernels: only the top mount becomes read-only.
    return mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
}

// Binds host `src` at `path` below the root; `src` is a directory or a
// regular file.
int bind_inside(const std::string &root, const std::string &src, const std::string &path,
                bool writable)
{
    // `path` must be absolute: its first character is cut off for the walk below the root, so
    // "/lib64" becomes "lib64". stat decides between a directory and a file as mount point, since
    // the kernel wants both sides of a bind to be of the same kind.
    struct stat st;
    if (stat(src.c_str(), &st) < 0)
        return -1;
    std::string rel = path.substr(1);
    if ((S_ISDIR(st.st_mode) ? make_dir(root, rel) : make_file(root, rel)) < 0)
        return -1;
    std::string target = root + path;
    // MS_REC takes along what is mounted below `src`; otherwise the bare directories under those
    // mounts would show.
    if (mount(src.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) < 0)
        return -1;
    // A bind that cannot be made read-only is taken off again rather than left writable.
    if (!writable && make_readonly(target, true) < 0) {
        int saved = errno;
        umount2(target.c_str(), MNT_DETACH);
        errno = saved;
        return -1;
    }
    return 0;
}

// The mode is octal text for the mount option, which sets the mode of the new top directory
// regardless of the umask. Failures are left for the caller to report.
int mount_tmpfs(const std::string &root, const std::string &rel, const char *mode)
{
    if (make_dir(root, rel) < 0)
        return -1;
    std::string opts = std::string("mode=") + mode;
    return mount("tmpfs", (root + "/" + rel).c_str(), "tmpfs", MS_NOSUID, opts.c_str());
}

// Changes go to upper/NAME in the temporary directory while the host's directory is only the lower
// layer. Overlayfs wants the upper and work directories on one filesystem, which holds as both lie
// below `dir`. An existing one is an error, so each name can be mounted once per run.
int mount_overlay(const std::string &dir, const std::string &root, const char *name)
{
    std::string upper = dir + "/upper/" + name;
    std::string work = dir + "/work/" + name;
    if (mkdir(upper.c_str(), 0755) < 0 || mkdir(work.c_str(), 0755) < 0)
        return fail("cannot make", upper);
    if (make_dir(root, name) < 0)
        return fail("cannot make", root + "/" + name);
    // A comma ends an option and a colon separates lower layers, which is why root_make_tempdir
    // refuses a base directory containing them.
    std::string opts = std::string("lowerdir=/") + name + ",upperdir=" + upper + ",workdir=" + work;
    std::string target = root + "/" + name;
    if (mount("overlay", target.c_str(), "overlay", 0, opts.c_str()) < 0)
        return fail("cannot mount an overlay on", target);
    return 0;
}

int build_dev(const std::string &root)
{
    if (mount_tmpfs(root, "dev", "0755") < 0)
        return fail("cannot mount", root + "/dev");
    for (const char *node : device_nodes) {
        std::string rel = std::string("dev/") + node;
        if (make_file(root, rel) < 0)
            return fail("cannot make", root + "/" + rel);
        if (mount((std::string("/dev/") + node).c_str(), (root + "/" + rel).c_str(), nullptr,
                  MS_BIND, nullptr) < 0)
            return fail("cannot bind", std::string("/dev/") + node);
    }
    // newinstance gives the sandbox terminals of its own, apart from the host's. ptmxmode is
    // needed because the instance's ptmx node otherwise has no permissions at all; the ptmx link
    // below leads to it.
    if (make_dir(root, "dev/pts") < 0 ||
        mount("devpts", (root + "/dev/pts").c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620") < 0)
        return fail("cannot mount", root + "/dev/pts");
    if (mount_tmpfs(root, "dev/shm", "1777") < 0)
        return fail("cannot mount", root + "/dev/shm");
    // Pairs of target and name. The /proc targets do not exist yet, which symlink does not mind:
    // init_enter mounts /proc later.
    const char *const links[][2] = {
        {"pts/ptmx", "ptmx"},          {"/proc/self/fd", "fd"},       {"/proc/self/fd/0", "stdin"},
        {"/proc/self/fd/1", "stdout"}, {"/proc/self/fd/2", "stderr"},
    };
    for (const auto &link : links) {
        std::string path = root + "/dev/" + link[1];
        if (symlink(link[0], path.c_str()) < 0)
            return fail("cannot make", path);
    }
    return 0;
}

// Copies the host's link `host` to `dest`; -1 when it cannot be read or
// made.
int copy_link(const std::string &host, const std::string &dest)
{
    // readlink does not terminate the string, so one byte is kept free for that.
    char target[4096];
    ssize_t n = readlink(host.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return -1;
    target[n] = '\0';
    return symlink(target, dest.c_str());
}

// One entry of the host's "/" that is not replaced: a link is copied, a
// directory or file is shown read-only. What cannot be copied or bound is
// left out.
void mirror_entry(const std::string &root, const char *name)
{
    std::string host = std::string("/") + name;
    struct stat st;
    if (lstat(host.c_str(), &st) < 0)
        return;
    if (S_ISLNK(st.st_mode)) {
        // The text of the link is copied, not its target: "usr/lib" then leads to the usr of the
        // private root.
        copy_link(host, root + host);
        return;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        return;
    if (bind_inside(root, host, host, false) < 0) {
        // bind_inside may have made the mount point before it failed; an empty directory or file
        // would look like the host's entry.
        if (S_ISDIR(st.st_mode))
            rmdir((root + host).c_str());
        else
            unlink((root + host).c_str());
    }
}

// Fills the tmpfs that root_build has mounted on `root`: first the host's top-level entries, then
// the parts made fresh, last the directories inside them. Adds to `standin_dirs` the bin and sbin
// that are directories of their own.
int build_tree(const SandboxRootSpec &spec, const std::string &root,
               std::vector<std::string> &standin_dirs)
{
    DIR *d = opendir("/");
    if (d == nullptr)
        return fail("cannot read", "/");
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        names.push_back(e->d_name);
    closedir(d);

    for (const std::string &name : names) {
        const char *n = name.c_str();
        // These are made further down, or in the case of /proc mounted from inside, so the host's
        // entry must not take their place.
        if (name == "." || name == ".." || is_one_of(n, fresh_dirs, std::size(fresh_dirs)) ||
            name == "proc" || name == "dev" || name == "sandbox" || name == "sys")
            continue;
        struct stat st;
        if (is_one_of(n, overlay_dirs, std::size(overlay_dirs)) &&
            lstat(("/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (mount_overlay(spec.dir, root, n) < 0)
                return -1;
            if (name == "bin" || name == "sbin")
                standin_dirs.push_back("/" + name);
            continue;
        }
        mirror_entry(root, n);
    }
    for (const char *name : fresh_dirs) {
        if (mount_tmpfs(root, name, strcmp(name, "tmp") == 0 ? "1777" : "0755") < 0)
            return fail("cannot mount a tmpfs on", root + "/" + name);
    }
    // Only the mount point. A proc mount shows the PID namespace of the process that mounts it,
    // and the runner is not in the new one; init_enter does it as PID 1.
    if (make_dir(root, "proc") < 0)
        return fail("cannot make", root + "/proc");
    if (make_dir(root, "sys") < 0 ||
        mount("/sys", (root + "/sys").c_str(), nullptr, MS_BIND | MS_REC, nullptr) < 0 ||
        make_readonly(root + "/sys", true) < 0)
        return fail("cannot bind", "/sys");
    if (build_dev(root) < 0)
        return -1;

    // Lies beside the root and not in it, so that the runner can reach it by its host path and
    // --keep still has it after the root is unmounted.
    std::string box = spec.dir + "/sandbox";
    // The umask narrows the mode given to mkdir: with 022, 0777 becomes 0755. The chmod puts it
    // right.
    if (mkdir(box.c_str(), 0755) < 0 || mkdir((box + "/out").c_str(), 0777) < 0 ||
        chmod((box + "/out").c_str(), 0777) < 0)
        return fail("cannot make", box);
    // Open to every user, like the stand-ins that append to it.
    int calls = open((box + "/calls").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (calls < 0)
        return fail("cannot make", box + "/calls");
    // The same for the file: with a umask of 022, open would leave it at 0644.
    int rc = fchmod(calls, 0666);
    // close stands first in the test so that it runs even when fchmod failed.
    if (close(calls) < 0 || rc < 0)
        return fail("cannot make", box + "/calls");
    if (make_dir(root, "sandbox") < 0 ||
        mount(box.c_str(), (root + "/sandbox").c_str(), nullptr, MS_BIND, nullptr) < 0)
        return fail("cannot bind", box);
    // These come after the mounts: made earlier, they would be hidden under the tmpfs or overlay
    // that holds them.
    for (const char *rel : private_dirs) {
        if (make_dir(root, rel) < 0)
            return fail("cannot make", root + "/" + rel);
    }
    return 0;
}

// Copies the contents only; the new file gets mode 0644 less the umask, whatever the source has.
int copy_file(const std::string &from, const std::string &to)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return fail("cannot read", from);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return fail("cannot write", to);
    }
    char buf[65536];
    int rc = 0;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            rc = fail("cannot read", from);
            break;
        }
        if (n == 0)
            break;
        if (write(out, buf, static_cast<size_t>(n)) != n) {
            rc = fail("cannot write", to);
            break;
        }
    }
    close(in);
    // Some filesystems report a failed write only at close. After an earlier error no second
    // message is printed.
    if (close(out) < 0 && rc == 0)
        rc = fail("cannot write", to);
    return rc;
}

// Removes depth first. `dev` is the device of the tree's top directory and stays the same through
// the recursion.
int remove_at(int dirfd, const char *name, dev_t dev)
{
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) < 0)
        return -1;
    if (!S_ISDIR(st.st_mode))
        return unlinkat(dirfd, name, 0);
    // A directory on another device is a mount that is still in place. It is not entered, so what
    // belongs to that filesystem stays, and the directories above it stay too.
    if (st.st_dev != dev) {
        errno = EXDEV;
        return -1;
    }
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // From here on the stream owns fd: closedir closes it, and until then it serves as the base
    // for the entries. Only if fdopendir fails does it have to be closed by hand.
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return -1;
    }
    int rc = 0;
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        // A failure does not stop the loop: the other entries still go, and only the directories
        // above the failed one are kept.
        if (remove_at(fd, e->d_name, dev) < 0)
            rc = -1;
    }
    closedir(d);
    if (rc == 0)
        rc = unlinkat(dirfd, name, AT_REMOVEDIR);
    return rc;
}

} // namespace

std::string root_path(const std::string &dir)
{
    return dir + "/root";
}

// `dir` is set as soon as the directory exists, even if a later step fails; main takes a non-empty
// name as the sign that it has to be removed.
int root_make_tempdir(const std::string &base, std::string &dir)
{
    // These characters have a meaning in the option string of mount_overlay, which contains this
    // path.
    if (base.find_first_of(",:\\") != std::string::npos) {
        fprintf(stderr, "sandbox: unusable base directory %s\n", base.c_str());
        return -1;
    }
    std::string tmpl = base + "/nuv-sandbox.XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a buffer it may change.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        return fail("cannot make a directory in", base);
    dir = buf.data();
    const char *const subdirs[] = {"/root", "/upper", "/work"};
    for (const char *sub : subdirs) {
        if (mkdir((dir + sub).c_str(), 0755) < 0)
            return fail("cannot make", dir + sub);
    }
    // The owner's pid lets a later run remove the directory if this runner
    // is killed before it can clean up.
    FILE *f = fopen((dir + "/" + owner_file).c_str(), "we");
    if (f == nullptr)
        return fail("cannot write", dir + "/" + owner_file);
    fprintf(f, "%d\n", static_cast<int>(getpid()));
    if (fclose(f) != 0)
        return fail("cannot write", dir + "/" + owner_file);
    return 0;
}

// Collects the names first and removes afterwards, so that the directory does not change while it
// is read.
void root_remove_stale(const std::string &base)
{
    DIR *d = opendir(base.c_str());
    if (d == nullptr)
        return;
    std::vector<std::string> stale;
    while (dirent *e = readdir(d)) {
        if (strncmp(e->d_name, "nuv-sandbox.", 12) != 0)
            continue;
        std::string dir = base + "/" + e->d_name;
        FILE *f = fopen((dir + "/" + owner_file).c_str(), "re");
        if (f == nullptr)
            continue; // kept, or still being made
        int pid = 0;
        bool read_pid = fscanf(f, "%d", &pid) == 1;
        fclose(f);
        // Signal 0 only asks whether the process exists. Nothing but ESRCH counts as gone: EPERM
        // means it is alive under another user. Zero and negative numbers would address process
        // groups. If another process has since got the pid, the directory stays until a later run.
        if (read_pid && pid > 0 && kill(pid, 0) < 0 && errno == ESRCH)
            stale.push_back(dir);
    }
    closedir(d);
    for (const std::string &dir : stale) {
        struct stat st;
        // lstat, so that a link with a matching name is left alone. The directory's own device
        // becomes the limit for remove_at.
        if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            remove_at(AT_FDCWD, dir.c_str(), st.st_dev);
    }
}

// Needs the runner's own, private mount namespace. Each step builds on the mounts of the one
// before; a failure returns with those still in place, and root_teardown takes them off.
int root_build(const SandboxRootSpec &spec)
{
    std::string root = root_path(spec.dir);
    if (mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID, "mode=0755") < 0)
        return fail("cannot mount a tmpfs on", root);
    std::vector<std::string> standin_dirs = {"/usr/sbin", "/usr/bin"};
    if (build_tree(spec, root, standin_dirs) < 0)
        return -1;
    for (const std::string &dir : standin_dirs) {
        if (make_dir(root, dir.substr(1)) < 0)
            return fail("cannot make", root + dir);
    }
    // Comes before the binds of the command line, which can cover these directories. init_enter
    // therefore searches PATH again from inside and refuses to start if it finds a real command.
    if (standin_install(root, standin_dirs, spec.skip_standins) < 0)
        return -1;

    // Read-only applies to this mount alone: the command can read the log while the runner goes on
    // writing through the descriptor it opened before.
    if (make_file(root, "sandbox/syslog") < 0 ||
        mount(spec.syslog_file.c_str(), (root + "/sandbox/syslog").c_str(), nullptr, MS_BIND,
              nullptr) < 0 ||
        make_readonly(root + "/sandbox/syslog", false) < 0)
        return fail("cannot bind", spec.syslog_file);

    // Relies on the order made by sort_binds. The source is empty for --ro and --rw, where both
    // sides have the same path, and set by profile_view.
    for (const SandboxBind &b : spec.binds) {
        if (bind_inside(root, b.source.empty() ? b.path : b.source, b.path, b.writable) < 0)
            return fail("cannot bind", b.path);
    }
    // Written by the host path; the bind of this directory shows the files at /sandbox/out. If a
    // name is given twice, the later file replaces the earlier one.
    for (const auto &[name, file] : spec.outs) {
        if (copy_file(file, spec.dir + "/sandbox/out/" + name) < 0)
            return -1;
    }
    return 0;
}

void root_teardown(const std::string &dir, bool keep)
{
    std::string root = root_path(dir);
    // Has to come before the removal, which would otherwise walk into whatever is mounted below.
    // MNT_DETACH takes the root and all mounts under it off in one call, even when busy. The
    // result is not checked, as a run that failed early has nothing mounted here.
    umount2(root.c_str(), MNT_DETACH);
    if (keep) {
        // Without its owner file the directory is skipped by root_remove_stale, so it outlives
        // later runs.
        unlink((dir + "/" + owner_file).c_str());
        return;
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) < 0)
        return;
    if (remove_at(AT_FDCWD, dir.c_str(), st.st_dev) < 0)
        fprintf(stderr, "sandbox: cannot remove %s: %s\n", dir.c_str(), strerror(errno));
}
