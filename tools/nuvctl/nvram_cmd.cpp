#include "tools/nuvctl/nvram_cmd.h"

#include "tools/cmdline/cmdline.h"
#include "tools/nuvctl/nuvctl.h"
#include "utils/kzo_channel.h"
#include "utils/nvram.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace
{

const char NVRAM_USAGE[] = "usage: nuvctl nvram get [--size N] NAME\n"
                           "       nuvctl nvram set NAME HEX\n";

// Longest request data that the library sends: name, 4 bytes of its own
// and the value must fit one pass-through packet.
bool nvram_fits(const char *name, size_t value_len)
{
    // A 10-character name with a 16-byte value needs 30 bytes. A read passes 0 as the value
    // length, because its request carries only the name.
    return strlen(name) + 4 + value_len <= static_cast<size_t>(KCS_MAX_REQUEST_DATA);
}

// The words of a status byte.
std::string nvram_status_text(uint8_t status)
{
    char buf[48];
    if (status == NVRAM_STATUS_NOT_FOUND)
        snprintf(buf, sizeof(buf), "not found (status 0x%02x)", status);
    else
        snprintf(buf, sizeof(buf), "refused by the BMC (status 0x%02x)", status);
    return buf;
}

// A channel of its own for one exchange, or -1 with `err`. Only root opens
// the channel devices: another user is told so rather than sent on the
// channel search.
int nvram_channel(std::string &err)
{
    if (geteuid() != 0) {
        err = "opening a BMC channel needs root";
        return -1;
    }
    // The caller owns the descriptor and must give it back with closeMP.
    int fd = openMP();
    if (fd < 0)
        err = "no free BMC channel";
    return fd;
}

int nvram_get(int argc, char **argv)
{
    static const option get_options[] = {
        {"size", required_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    size_t size = NVRAM_GET_DEFAULT;
    std::vector<char *> words;
    cmdline_options_first(argc, argv, words, "+:h", get_options);
    int c;
    while ((c = getopt_long(argc, argv, "+:h", get_options, nullptr)) != -1) {
        switch (c) {
        case 's': {
            unsigned long long v = 0;
            if (!cmdline_number(optarg, NVRAM_GET_MAX, v) || v == 0) {
                fprintf(stderr, "nuvctl: --size takes 1..%zu\n", NVRAM_GET_MAX);
                return CMDLINE_BAD;
            }
            size = v;
            break;
        }
        case 'h':
            fputs(NVRAM_USAGE, stdout);
            return 0;
        default:
            return nuvctl_option_error(c, argv, get_options);
        }
    }
    if (argc - optind != 1)
        return cmdline_usage_error("nuvctl", "nvram get takes one NAME (see nuvctl nvram --help)");
    const char *name = argv[optind];
    if (*name == '\0' || !nvram_fits(name, 0))
        return cmdline_usage_error("nuvctl", "nvram get: NAME is empty or too long");
    uint8_t status = 0;
    std::vector<uint8_t> value;
    std::string err;
    if (nvram_read(name, size, status, value, err) != 0)
        return nuvctl_fail("nvram get %s: %s", name, err.c_str());
    if (status != 0)
        return nuvctl_fail("nvram get %s: %s", name, nvram_status_text(status).c_str());
    // The library copies nothing of a value longer than was asked for:
    // asking for the most tells that apart from an empty value.
    std::vector<uint8_t> whole;
    if (value.empty() && size < NVRAM_GET_MAX &&
        nvram_read(name, NVRAM_GET_MAX, status, whole, err) == 0 && status == 0 && !whole.empty())
        return nuvctl_fail("nvram get %s: the value is %zu bytes, more than --size %zu", name,
                           whole.size(), size);
    printf("%s %s\n", name, hex_text(value).c_str());
    return 0;
}

int nvram_set(int argc, char **argv)
{
    std::vector<char *> words;
    // -1 means go on; 0 and above is already the exit status, 0 after the help text included.
    if (int r = nuvctl_help_only(argc, argv, words, NVRAM_USAGE); r >= 0)
        return r;
    if (argc - optind != 2)
        return cmdline_usage_error("nuvctl",
                                   "nvram set takes NAME and HEX (see nuvctl nvram --help)");
    const char *name = argv[optind];
    std::vector<uint8_t> value;
    // hex_parse accepts text without digits, so the empty value is refused apart from it, and a
    // set always carries at least one byte.
    if (!hex_parse(argv[optind + 1], value) || value.empty())
        return cmdline_usage_error("nuvctl", "nvram set: HEX must be pairs of hex digits");
    // Comes after the parsing because the limit counts the decoded bytes, not the characters
    // typed.
    if (*name == '\0' || !nvram_fits(name, value.size()))
        return cmdline_usage_error("nuvctl", "nvram set: NAME is empty, or NAME and HEX too long");
    uint8_t status = 0;
    std::string err;
    if (nvram_write(name, value, status, err) != 0)
        return nuvctl_fail("nvram set %s: %s", name, err.c_str());
    if (status != 0)
        return nuvctl_fail("nvram set %s: %s", name, nvram_status_text(status).c_str());
    printf("%s %s stored\n", name, hex_text(value).c_str());
    return 0;
}

} // namespace

int nvram_read(const char *name, size_t size, uint8_t &status, std::vector<uint8_t> &value,
               std::string &err)
{
    int fd = nvram_channel(err);
    if (fd < 0)
        return -1;
    // The library writes straight into this buffer, so it must have its full size before the call;
    // it is cut to the reported length afterwards.
    value.assign(size, 0);
    uint64_t len = 0;
    int r = OsGetEV(fd, name, value.data(), static_cast<uint16_t>(size), &status, &len);
    // Closed before the result is looked at, so a failed exchange does not keep the channel.
    closeMP(fd);
    if (r != 0) {
        err = "the NVRAM exchange with the BMC failed";
        return -1;
    }
    // A status other than 0 also ends here with return 0; the caller has to look at it before
    // using `value`.
    value.resize(len);
    return 0;
}

int nvram_write(const char *name, const std::vector<uint8_t> &value, uint8_t &status,
                std::string &err)
{
    int fd = nvram_channel(err);
    if (fd < 0)
        return -1;
    // The length goes out in 16 bits. nvram_set has checked it with nvram_fits before; another
    // caller must keep its value within that range itself.
    int r = OsSetEV(fd, name, value.data(), static_cast<uint16_t>(value.size()), &status);
    closeMP(fd);
    if (r != 0) {
        err = "the NVRAM exchange with the BMC failed";
        return -1;
    }
    return 0;
}

// Separators are skipped only where a pair may start: "0xDE:ad" gives de ad, while "d e" fails
// because a blank stands where the second digit belongs. After false, `out` may hold the pairs
// read so far: "abc" leaves ab.
bool hex_parse(const std::string &text, std::vector<uint8_t> &out)
{
    out.clear();
    size_t i = text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0 ? 2 : 0;
    for (; i < text.size(); i++) {
        if (text[i] == ' ' || text[i] == ':')
            continue;
        // The length test comes first so that a lone last digit is refused before its partner is
        // looked up. The casts matter because isxdigit is undefined for negative char values.
        if (i + 1 >= text.size() || !isxdigit(static_cast<unsigned char>(text[i])) ||
            !isxdigit(static_cast<unsigned char>(text[i + 1])))
            return false;
        out.push_back(static_cast<uint8_t>(strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
        // Steps over the second digit; the loop's own increment covers the first.
        i++;
    }
    return true;
}

std::string hex_text(const std::vector<uint8_t> &bytes)
{
    std::string s;
    char b[3];
    for (uint8_t v : bytes) {
        snprintf(b, sizeof(b), "%02x", v);
        s += b;
    }
    return s;
}

int nvram_main(int argc, char **argv)
{
    // Catches help only as the first word; after get or set, the subcommand handles it with its
    // own options.
    if (argc >= 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        fputs(NVRAM_USAGE, stdout);
        return 0;
    }
    if (argc < 2)
        return cmdline_usage_error("nuvctl", "nvram needs get or set (see nuvctl nvram --help)");
    // Each subcommand gets argv from its own name on, so option scanning has to start again right
    // after that word.
    optind = 1;
    if (strcmp(argv[1], "get") == 0)
        return nvram_get(argc - 1, argv + 1);
    if (strcmp(argv[1], "set") == 0)
        return nvram_set(argc - 1, argv + 1);
    return cmdline_usage_error("nuvctl", "nvram needs get or set (see nuvctl nvram --help)");
}
