#include "tools/nuvctl/supported.h"

#include "tools/cmdline/cmdline.h"
#include "utils/supported.h"

#include <cstdio>

int supported_main(int argc, char **argv)
{
    static const option supported_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "+:h", supported_options, nullptr)) != -1) {
        if (c == 'h') {
            puts("usage: nuvctl supported");
            return 0;
        }
        return cmdline_option_error("nuvctl", c, argv, supported_options);
    }
    if (optind < argc)
        return cmdline_usage_error("nuvctl", "supported takes no operands");
    if (system_is_supported() == 1) {
        printf("supported: the BMC is of generation %d\n", KZO_SUPPORTED_GENERATION);
        return 0;
    }
    printf("not supported: see nuvctl status for the cache file %s\n", KZO_STATUS_FILE);
    return 1;
}
