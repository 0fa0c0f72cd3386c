/*
 * Clears one of two on-disk states and tells the user what was there and what follows from it.
 * reset_main takes exactly one word, requires root and hands over to the function for that word,
 * whose return value becomes the command's result. The old first line of the count file or the
 * cache is read before that file changes, because the message afterwards quotes it.
 */
#include "tools/nuvctl/reset.h"

#include "tools/cmdline/cmdline.h"
#include "tools/nuvctl/nuvctl.h"
#include "tools/nuvctl/procs.h"
#include "tools/nuvctl/state_files.h"
#include "utils/daemon_files.h"
#include "utils/supported.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{

const char RESET_USAGE[] =
    "usage: nuvctl reset give-up|supported\n"
    "give-up:   removes nuvd's give-up flag and sets its count of failed greetings\n"
    "           back to 0, so that the next connection is served.\n"
    "supported: removes the supported-check cache, so that the next check asks the\n"
    "           BMC.\n";

// The first line of `path`, or "" when there is none.
std::string first_line(const char *path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Removes `path` and says so in a line labelled `label`; 0, or 1 when it
// could not be removed.
int remove_reported(const char *label, const char *path, const std::string &was)
{
    std::string err;
    int r = state_file_remove(path, err);
    if (r < 0) {
        nuvctl_fail("reset: %s: %s", path, err.c_str());
        return 1;
    }
    if (r == 0)
        printf("%-18s nothing there (%s)\n", label, path);
    else
        printf("%-18s removed (%s%s)\n", label, path, was.c_str());
    return 0;
}

int reset_give_up()
{
    // A flag that cannot be removed does not end the reset: the count is still set back, and the
    // failure is returned at the end.
    int failed = remove_reported("give-up flag", NUVD_GIVE_UP_FILE, "");
    // Asked before the write below, which creates a missing file; afterwards a missing count file
    // could not be told from an empty one.
    bool counted = access(NUVD_HELLO_COUNT_FILE, F_OK) == 0;
    std::string was = first_line(NUVD_HELLO_COUNT_FILE);
    std::string err;
    if (state_file_write(NUVD_HELLO_COUNT_FILE, "0\n", err) != 0)
        return nuvctl_fail("reset: %s: %s", NUVD_HELLO_COUNT_FILE, err.c_str());
    if (counted)
        printf("%-18s 0, was \"%s\" (%s)\n", "hello failures", was.c_str(), NUVD_HELLO_COUNT_FILE);
    else
        printf("%-18s 0, there was no count file (%s)\n", "hello failures", NUVD_HELLO_COUNT_FILE);
    std::vector<DaemonProcess> procs = procs_find("nuvd");
    if (procs.empty())
        printf("%-18s not running: its next start serves again\n", "nuvd");
    else
        printf("%-18s running, pid %s: its next connection is served\n", "nuvd",
               procs_text(procs).c_str());
    return failed;
}

int reset_supported()
{
    std::string line = first_line(KZO_STATUS_FILE);
    // A cache whose first line is "1" is reported as (path: "1"); an empty or missing line adds
    // nothing after the path.
    int failed = remove_reported("supported cache", KZO_STATUS_FILE,
                                 line.empty() ? "" : ": \"" + line + "\"");
    if (failed == 0)
        printf("the next check of nuvd, nuvrev or nuvctl supported asks the BMC\n");
    return failed;
}

} // namespace

int reset_main(int argc, char **argv)
{
    std::vector<char *> words;
    if (int r = nuvctl_help_only(argc, argv, words, RESET_USAGE); r >= 0)
        return r;
    // The operand count is tested first, so argv[optind] is compared only when there is exactly
    // one operand.
    bool give_up = argc - optind == 1 && strcmp(argv[optind], "give-up") == 0;
    bool supported = argc - optind == 1 && strcmp(argv[optind], "supported") == 0;
    if (!give_up && !supported)
        return cmdline_usage_error("nuvctl",
                                   "reset needs give-up or supported (see nuvctl reset --help)");
    // Comes after the check of the word, so that a usage mistake is reported as such to an
    // ordinary user too.
    if (geteuid() != 0)
        return nuvctl_fail("reset %s: must run as root (the files are root's)", argv[optind]);
    return give_up ? reset_give_up() : reset_supported();
}
