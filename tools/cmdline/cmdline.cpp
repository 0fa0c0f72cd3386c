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

// The long option that `name` names, exactly or as the only one it begins,
// or nullptr.
const option *cmdline_match(const option *longopts, const std::string &name)
{
    const option *exact = cmdline_find(longopts, name);
    if (exact != nullptr)
        return exact;
    const option *found = nullptr;
    int matches = 0;
    for (const option *o = longopts; o != nullptr && o->name != nullptr; o++) {
        if (strncmp(o->name, name.c_str(), name.size()) == 0) {
            found = o;
            matches++;
        }
    }
    return matches == 1 ? found : nullptr;
}

// True when option word `word` ("--name", "--name=value", "-abc") leaves
// its value to the next word.
bool cmdline_takes_next(const char *word, const char *shortopts, const option *longopts)
{
    if (strncmp(word, "--", 2) == 0) {
        if (strchr(word, '=') != nullptr)
            return false;
        const option *o = cmdline_match(longopts, word + 2);
        return o != nullptr && o->has_arg == required_argument;
    }
    // A short option that takes a value takes the rest of its word, or the
    // next word when nothing follows it.
    for (const char *p = word + 1; *p != '\0'; p++) {
        const char *spec = *p == ':' ? nullptr : strchr(shortopts, *p);
        if (spec == nullptr)
            return false;
        if (spec[1] == ':')
            return p[1] == '\0';
    }
    return false;
}

} // namespace

void cmdline_options_first(int &argc, char **&argv, std::vector<char *> &words,
                           const char *shortopts, const option *longopts)
{
    static char end_of_options[] = "--";
    const char *letters = shortopts + strspn(shortopts, "+-:");
    std::vector<char *> options;
    std::vector<char *> operands;
    bool value_missing = false;
    int i = 1;
    for (; i < argc; i++) {
        const char *w = argv[i];
        if (strcmp(w, "--") == 0) {
            i++;
            break;
        }
        bool option_word = w[0] == '-' && w[1] != '\0';
        if (option_word && !operands.empty() && w[1] != '-')
            option_word = w[1] != ':' && strchr(letters, w[1]) != nullptr;
        if (!option_word) {
            operands.push_back(argv[i]);
            continue;
        }
        options.push_back(argv[i]);
        if (cmdline_takes_next(w, letters, longopts)) {
            if (i + 1 < argc)
                options.push_back(argv[++i]);
            else
                value_missing = true;
        }
    }
    for (; i < argc; i++)
        operands.push_back(argv[i]);
    words.clear();
    words.push_back(argv[0]);
    words.insert(words.end(), options.begin(), options.end());
    // An option whose value is missing stays last, for getopt_long() to
    // report, rather than taking the "--" as its value.
    if (!value_missing) {
        words.push_back(end_of_options);
        words.insert(words.end(), operands.begin(), operands.end());
    }
    words.push_back(nullptr);
    argc = static_cast<int>(words.size()) - 1;
    argv = words.data();
}

void cmdline_version(const char *prog)
{
    printf("%s %s\n", prog, NUV_VERSION);
}

int cmdline_option_error(const char *prog, int c, char *const *argv, const option *longopts,
                         const char *help)
{
    if (help == nullptr)
        help = prog;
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
            fprintf(stderr, "%s: option %s is ambiguous (see %s --help)\n", prog, name.c_str(),
                    help);
            return CMDLINE_BAD;
        }
    }
    fprintf(stderr, "%s: unknown option %s (see %s --help)\n", prog, name.c_str(), help);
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
