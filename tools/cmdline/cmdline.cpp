#include "tools/cmdline/cmdline.h"

#include "nuv_version.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// The long option named `name`, or nullptr.
const option *cmdline_find(const option *longopts, const std::string &name)
{
    for (const option *o = longopts; o != nullptr && o->name != nullptr; o++) {
        if (name == o->name)
            return o;
    }
    return nullptr;
}

// The long option whose value getopt_long() returns as `val`, or nullptr.
const option *cmdline_find_val(const option *longopts, int val)
{
    for (const option *o = longopts; o != nullptr && o->name != nullptr; o++) {
        if (o->flag == nullptr && o->val == val)
            return o;
    }
    return nullptr;
}

} // namespace

void cmdline_version(const char *prog)
{
    printf("%s %s\n", prog, NUV_VERSION);
}

int cmdline_option_error(const char *prog, int c, char *const *argv, const option *longopts)
{
    // getopt_long() has stepped past the word in error.
    const char *word = optind > 0 ? argv[optind - 1] : "";
    std::string name;
    bool has_value = false;
    if (strncmp(word, "--", 2) == 0) {
        name = word;
        size_t eq = name.find('=');
        has_value = eq != std::string::npos;
        if (has_value)
            name.resize(eq);
    } else if (optopt != 0) {
        name = std::string("-") + static_cast<char>(optopt);
    } else {
        name = word;
    }
    if (c == ':') {
        fprintf(stderr, "%s: option %s needs a value\n", prog, name.c_str());
        return CMDLINE_BAD;
    }
    // An option that exists but was given a value it does not take, or an
    // abbreviation that fits several options.
    const option *o = name.size() > 2 ? cmdline_find(longopts, name.substr(2)) : nullptr;
    if (o == nullptr && optopt != 0 && strncmp(word, "--", 2) == 0)
        o = cmdline_find_val(longopts, optopt);
    if (o != nullptr && o->has_arg == no_argument && has_value) {
        fprintf(stderr, "%s: option --%s takes no value\n", prog, o->name);
        return CMDLINE_BAD;
    }
    if (o == nullptr && strncmp(word, "--", 2) == 0) {
        int matches = 0;
        for (const option *p = longopts; p != nullptr && p->name != nullptr; p++)
            matches += strncmp(p->name, name.c_str() + 2, name.size() - 2) == 0 ? 1 : 0;
        if (matches > 1) {
            fprintf(stderr, "%s: option %s is ambiguous\n", prog, name.c_str());
            return CMDLINE_BAD;
        }
    }
    fprintf(stderr, "%s: unknown option %s\n", prog, name.c_str());
    return CMDLINE_BAD;
}

int cmdline_usage_error(const char *prog, const char *text)
{
    fprintf(stderr, "%s: %s\n", prog, text);
    return CMDLINE_BAD;
}

bool cmdline_number(const char *text, unsigned long long max, unsigned long long &out)
{
    if (*text == '\0')
        return false;
    unsigned long long v = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return false;
        unsigned digit = static_cast<unsigned>(*p - '0');
        if (v > (max - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    out = v;
    return true;
}
