#include "tools/nuvctl/supported.h"

#include "proxy/startup.h"
#include "tools/cmdline/cmdline.h"
#include "tools/nuvctl/nuvctl.h"
#include "utils/supported.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// True when the check answers from the cache file without a channel: the
// file is root's and its first line is a status line, the generation it
// names in `generation`.
bool cache_answers(int &generation)
{
    struct stat st {
    };
    if (stat(KZO_STATUS_FILE, &st) != 0 || st.st_uid != 0)
        return false;
    std::ifstream in(KZO_STATUS_FILE);
    std::string line;
    return std::getline(in, line) && supported_cache_generation(line.c_str(), &generation) != 0;
}

} // namespace

int supported_main(int argc, char **argv)
{
    std::vector<char *> words;
    if (int r = nuvctl_help_only(argc, argv, words, "usage: nuvctl supported\n"); r >= 0)
        return r;
    if (optind < argc)
        return cmdline_usage_error("nuvctl", "supported takes no operands");
    if (!startup_driver_present())
        return nuvctl_fail("supported: the BMC channel driver is missing (%s)", KZO_DRIVER_NODE);
    int generation = 0;
    if (geteuid() != 0 && !cache_answers(generation))
        return nuvctl_fail("supported: asking the BMC needs root to open a channel (no trusted "
                           "cache file %s)",
                           KZO_STATUS_FILE);
    if (system_is_supported() == 1) {
        printf("supported: the BMC is of generation %d\n", KZO_SUPPORTED_GENERATION);
        return 0;
    }
    // A BMC that answered is in the cache file now (the check writes what
    // it was told); without one, the BMC did not answer.
    if (!cache_answers(generation))
        return nuvctl_fail("supported: the BMC did not answer (no channel, or no status record): "
                           "nothing was cached, and the next check of nuvd, nuvrev or nuvctl "
                           "supported asks again");
    printf("not supported: the BMC is of generation %d, not %d (cache file %s)\n", generation,
           KZO_SUPPORTED_GENERATION, KZO_STATUS_FILE);
    return 1;
}
