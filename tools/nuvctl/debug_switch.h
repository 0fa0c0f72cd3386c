// The debug switches as flag files: the library's main switch and its
// module files, and the three switches of the daemons' proxy code. nuvctl
// reads them for `status` and creates or removes them for `debug on|off`.
#pragma once

#include <string>
#include <vector>

// How a switch file stands.
enum FlagState {
    FLAG_ABSENT,  // nothing at the path
    FLAG_ON,      // the switch counts (switch_file_on(): a regular file of user 0)
    FLAG_IGNORED, // something else (a link, another owner, not a file, more names)
};

// The state of the switch file at `path` (not followed through a link);
// for FLAG_IGNORED `why` says what is there.
FlagState flag_state(const char *path, std::string &why);

// One switch file that `debug` names.
struct DebugFile {
    std::string path;
    std::string what; // what it switches on, in words
};

// The files of one target: "general", "channel", "agentx", "lib" (the
// library's switch and its every-message module), "lib:MODULE" (the switch
// and one module file; MODULE is the file's name without /tmp/ and .text,
// or "all"), "all" (every switch). For `off`, "lib" means the library's
// switch and every module file, "lib:MODULE" only that module's file.
// False for an unknown target.
bool debug_target_files(const std::string &target, bool on, std::vector<DebugFile> &files);

// The library's module files that exist, by module name.
std::vector<std::string> debug_modules_present();

// `debug on|off [TARGET...]`: argv[0] is "debug".
int debug_main(int argc, char **argv);
