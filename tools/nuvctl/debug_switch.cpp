/*
 * Debug targets are translated into lists of flag files, which are then created or removed one by
 * one. debug_main() has debug_target_files() resolve all the targets before it touches a file,
 * drops repeated paths, and goes on past a file that fails. The module names come from the paths
 * in debug_modules, so the same table serves the command line, the listing and the descriptions.
 * Switching on and off are not mirror images: off takes in more files for "lib" and fewer for
 * "lib:MODULE".
 */
#include "tools/nuvctl/debug_switch.h"

#include "proxy/proxy_log.h"
#include "tools/cmdline/cmdline.h"
#include "tools/nuvctl/nuvctl.h"
#include "tools/nuvctl/state_files.h"
#include "utils/debug_log.h"
#include "utils/switch_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const char DEBUG_USAGE[] =
    "usage: nuvctl debug on|off [general|channel|agentx|lib[:MODULE]|all]...\n"
    "Creates (on) or removes (off) the debug flag files; without a target, all.\n"
    "MODULE: all qeld entity rtznic rtznic2 rtzide rtzsas rtzfca rtzseusb rtzsepci\n"
    "pciedisk iscsi rtzhost rtzhoswver qob smbios utils kzo pcivmw\n";

// The module name of a library module file: its name without /tmp/ and
// .text; the every-message module is "all".
std::string module_name(const char *file)
{
    std::string name = file;
    size_t slash = name.rfind('/');
    // Without a slash rfind() gives npos, and adding 1 wraps it to 0, so the whole name is kept.
    name = name.substr(slash + 1);
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".text") == 0)
        name.resize(name.size() - 5);
    return name == "qelAll" ? "all" : name;
}

void add_library_switch(std::vector<DebugFile> &files)
{
    files.push_back({DEBUG_SWITCH_FILE, "library debug messages (with a module file)"});
}

// Appends the first module that matches, or returns false and leaves `files` as it was. The module
// without a first tag is the every-message one; it answers to "all" and to its file name "qelAll".
bool add_module(const std::string &name, std::vector<DebugFile> &files)
{
    for (const DebugModule &m : debug_modules) {
        if (module_name(m.file) == name || (name == "qelAll" && m.tag1 == nullptr)) {
            std::string what = m.tag1 == nullptr
                                   ? std::string("every library message")
                                   : "library messages containing \"" + std::string(m.tag1) + "\"";
            if (m.tag2 != nullptr)
                what += " or \"" + std::string(m.tag2) + "\"";
            files.push_back({m.file, what});
            return true;
        }
    }
    return false;
}

// Whatever is neither "general" nor "channel" counts as "agentx", so callers must pass one of the
// three.
void add_proxy(const char *target, std::vector<DebugFile> &files)
{
    if (strcmp(target, "general") == 0)
        files.push_back({PROXY_DEBUG_FILE, "every debug line of the daemons"});
    else if (strcmp(target, "channel") == 0)
        files.push_back({PROXY_CHANNEL_DUMP_FILE, "channel packet dumps (with general)"});
    else
        files.push_back({PROXY_AGENTX_DUMP_FILE, "AgentX header dumps (with general)"});
}

// Creates `path` as an empty regular file owned by this (root) process,
// replacing anything else there. 0, or -1 with `err`.
int flag_create(const char *path, std::string &err)
{
    // A flag that already counts is left alone, which makes a repeated `on` succeed.
    if (switch_file_on(path))
        return 0;
    struct stat st {
    };
    // lstat() looks at a link itself and unlink() removes the link, so the file it leads to stays
    // untouched.
    if (lstat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            err = "a directory is in the way";
            return -1;
        }
        if (unlink(path) != 0) {
            err = std::string("cannot remove what is there: ") + strerror(errno);
            return -1;
        }
    }
    // O_EXCL makes the open fail if something has appeared at the path since the removal, instead
    // of opening that.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        err = strerror(errno);
        return -1;
    }
    close(fd);
    return 0;
}

} // namespace

FlagState flag_state(const char *path, std::string &why)
{
    why.clear();
    // switch_file_on() alone decides whether the switch counts; the tests below only find words
    // for a refusal.
    if (switch_file_on(path))
        return FLAG_ON;
    struct stat st {
    };
    if (lstat(path, &st) != 0)
        return FLAG_ABSENT;
    // The causes are ruled out in turn: what is left for the last branch is a regular file of user
    // 0, so its number of names is given as the reason.
    if (S_ISLNK(st.st_mode))
        why = "a symbolic link";
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_uid != 0)
        why = "owned by uid " + std::to_string(st.st_uid);
    else
        why = "a hard link, one of " + std::to_string(st.st_nlink) + " names of the file";
    return FLAG_IGNORED;
}

bool debug_target_files(const std::string &target, bool on, std::vector<DebugFile> &files)
{
    if (target == "general" || target == "channel" || target == "agentx") {
        add_proxy(target.c_str(), files);
        return true;
    }
    if (target == "lib" || target == "all") {
        add_library_switch(files);
        // Off names each module file, since any of them may have been switched on by itself. On
        // needs only the every-message module.
        if (!on) {
            for (const DebugModule &m : debug_modules)
                add_module(module_name(m.file), files);
        } else {
            add_module("all", files);
        }
        if (target == "all") {
            for (const char *t : {"general", "channel", "agentx"})
                add_proxy(t, files);
        }
        return true;
    }
    if (target.compare(0, 4, "lib:") == 0) {
        // Gathered apart, so that an unknown module adds nothing to `files` and the library's
        // switch can go before the module.
        std::vector<DebugFile> module;
        if (!add_module(target.substr(4), module))
            return false;
        // For off the library's switch stays, because other modules may still depend on it.
        if (on)
            add_library_switch(files);
        files.insert(files.end(), module.begin(), module.end());
        return true;
    }
    return false;
}

std::vector<std::string> debug_modules_present()
{
    std::vector<std::string> names;
    for (const DebugModule &m : debug_modules) {
        struct stat st {
        };
        // Being there is enough: stat() follows links and the owner is not looked at, unlike in
        // flag_state().
        if (stat(m.file, &st) == 0)
            names.push_back(module_name(m.file));
    }
    return names;
}

int debug_main(int argc, char **argv)
{
    std::vector<char *> words;
    // A negative result means that no help or error ended the command, and the work goes on from
    // optind.
    if (int r = nuvctl_help_only(argc, argv, words, DEBUG_USAGE); r >= 0)
        return r;
    if (optind >= argc || (strcmp(argv[optind], "on") != 0 && strcmp(argv[optind], "off") != 0))
        return cmdline_usage_error("nuvctl", "debug needs on or off (see nuvctl debug --help)");
    bool on = strcmp(argv[optind], "on") == 0;
    std::vector<DebugFile> files;
    std::vector<std::string> targets(argv + optind + 1, argv + argc);
    if (targets.empty())
        targets.push_back("all");
    // With all targets resolved first, a mistyped third target leaves the files of the first two
    // unchanged.
    for (const std::string &t : targets) {
        if (!debug_target_files(t, on, files)) {
            fprintf(stderr, "nuvctl: unknown debug target %s (see nuvctl debug --help)\n",
                    t.c_str());
            return CMDLINE_BAD;
        }
    }
    // Comes after the targets are resolved, so a wrong target is reported to any user.
    if (geteuid() != 0)
        return nuvctl_fail("debug %s: must run as root (%s)", on ? "on" : "off",
                           on ? "a switch counts only for a file root owns"
                              : "the switch files that count are root's");
    int failed = 0;
    int changed = 0;
    std::vector<std::string> done;
    for (const DebugFile &f : files) {
        bool seen = false;
        // Targets overlap: "on lib lib:qeld" names the library's switch twice, and it is handled
        // and printed once.
        for (const std::string &d : done)
            seen = seen || d == f.path;
        if (seen)
            continue;
        done.push_back(f.path);
        std::string err;
        int r = on ? flag_create(f.path.c_str(), err) : state_file_remove(f.path.c_str(), err);
        if (r < 0) {
            // Remembered as the exit status while the loop goes on, so one bad path does not keep
            // the other switches from changing.
            failed =
                nuvctl_fail("debug %s: %s: %s", on ? "on" : "off", f.path.c_str(), err.c_str());
            continue;
        }
        // On prints a line even for a flag that was already there; off prints one only for a file
        // it removed.
        if (on || r > 0) {
            printf("%-3s %-22s %s\n", on ? "on" : "off", f.path.c_str(), f.what.c_str());
            changed++;
        }
    }
    if (!on && changed == 0 && failed == 0)
        printf("none of these switches was on\n");
    printf("nuvd and nuvrev read their switches when they start (a new nuvd connection reads\n"
           "the library switch again); module files count from the next message.\n");
    return failed;
}
