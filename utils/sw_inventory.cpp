// Installed-software inventory: the table, its two file readers, the lookup.
#include "utils/sw_inventory.h"

#include "utils/debug_log.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

// The block has room for every name the directory listed, but skipped names use no entry, so loops
// must stop at g_sw_installed_count rather than at the allocated size.
SwInstalledEntry *g_sw_installed_table = nullptr;
int g_sw_installed_count = 0;

namespace
{

pthread_mutex_t sw_mutex;
pthread_mutexattr_t sw_mutex_attr;
// Tells whether sw_mutex exists. The lookup locks only while this is 1, so it also works without a
// lock before init and after destroy.
int sw_mutex_created = 0;

constexpr size_t SW_LINE_SIZE = 4096;
constexpr size_t SW_PATH_SIZE = 256;

// Expands to two initialisers, the last two members of SwRule, so that one rule type can fill
// fields of different sizes.
#define SW_FIELD(f) offsetof(SwInstalledEntry, f), sizeof(SwInstalledEntry::f)

// A value between `open` and the next `close` of one line. With `quoted`,
// `open` is a marker that the line must hold and the value is the quoted
// text after `close` (name=" ... ").
struct SwRule {
    const char *open;
    const char *close;
    bool quoted;
    size_t offset;
    size_t size;
};

const SwRule component_rules[] = {
    {"<componentNameSpec", "name=\"", true, SW_FIELD(name)},
    {"<componentVersionSpec", "version=\"", true, SW_FIELD(version)},
    {"<vendor>", "</vendor>", false, SW_FIELD(vendor)},
    {"<summary>", "</summary>", false, SW_FIELD(summary)},
    {"<description>", "</description>", false, SW_FIELD(description)},
    {"<releaseDate>", "</releaseDate>", false, SW_FIELD(releaseDate)},
};

const SwRule bulletin_rules[] = {
    {"<name>", "</name>", false, SW_FIELD(name)},
    {"<version>", "</version>", false, SW_FIELD(version)},
    {"<vendor>", "</vendor>", false, SW_FIELD(vendor)},
    {"<summary>", "</summary>", false, SW_FIELD(summary)},
    {"<description>", "</description>", false, SW_FIELD(description)},
    {"<release-date>", "</release-date>", false, SW_FIELD(releaseDate)},
    {"<installdate>", "</installdate>", false, SW_FIELD(installDate)},
    {"<acceptance-level>", "</acceptance-level>", false, SW_FIELD(acceptanceLevel)},
};

// Copies the `len` bytes at `value` into a field of `size` bytes, cut to fit.
void sw_set(SwInstalledEntry *e, const SwRule &rule, const char *value, size_t len)
{
    char *field = reinterpret_cast<char *>(e) + rule.offset;
    // Leaves one byte for the terminator: a 200-byte value for a 128-byte field is cut to 127
    // bytes and the zero goes to index 127.
    if (len > rule.size - 1)
        len = rule.size - 1;
    memcpy(field, value, len);
    field[len] = 0;
}

void sw_apply_rule(const char *line, const SwRule &rule, SwInstalledEntry *e)
{
    const char *value;
    const char *end;
    if (rule.quoted) {
        if (strstr(line, rule.open) == nullptr)
            return;
        const char *mark = strstr(line, rule.close);
        if (mark == nullptr)
            return;
        // In a line holding <componentNameSpec name="abc"/> the value starts at the a and ends
        // before the next quote, 3 bytes long.
        value = mark + strlen(rule.close);
        end = strchr(value, '"');
    } else {
        const char *open = strstr(line, rule.open);
        if (open == nullptr)
            return;
        value = open + strlen(rule.open);
        end = strstr(value, rule.close);
    }
    // A value whose end is not on the same line is dropped and the field keeps what it held. When
    // several lines match a rule, the last one wins.
    if (end != nullptr)
        sw_set(e, rule, value, static_cast<size_t>(end - value));
}

void sw_set_kind(const char *line, SwInstalledEntry *e)
{
    // A line with neither tag leaves the kind from an earlier line in place.
    if (strstr(line, "<tag>module") != nullptr)
        snprintf(e->kind, sizeof(e->kind), "%s", "module");
    else if (strstr(line, "<tag>driver") != nullptr)
        snprintf(e->kind, sizeof(e->kind), "%s", "driver");
}

// Applies the rules to every line of `f`.
template <size_t N>
void sw_parse(FILE *f, const SwRule (&rules)[N], bool kinds, SwInstalledEntry *e)
{
    char line[SW_LINE_SIZE];
    // fgets returns a line of more than 4095 bytes in pieces, and each piece is matched as if it
    // were a line of its own.
    while (fgets(line, sizeof(line), f) != nullptr) {
        for (const SwRule &rule : rules)
            sw_apply_rule(line, rule, e);
        if (kinds)
            sw_set_kind(line, e);
    }
}

// One reader: the names it skips, then its rules over each file it opens.
template <size_t N>
int sw_read_files(struct dirent **entries, int n, SwInstalledEntry *first, const char *dir,
                  const SwRule (&rules)[N], bool bulletins)
{
    if (entries == nullptr || first == nullptr || dir == nullptr)
        return 0;
    SwInstalledEntry *e = first;
    // The entry pointer moves on only after a file was opened and parsed, so skipped names leave
    // no gaps and at most n entries are used.
    for (int i = 0; i < n; i++) {
        const char *name = entries[i]->d_name;
        // scandir is called without a filter, so "." and ".." are in the listing and are dropped
        // here, together with hidden files.
        if (name[0] == '.')
            continue;
        if (bulletins && (strstr(name, "orig") != nullptr || strstr(name, ".sig") != nullptr))
            continue;
        char path[SW_PATH_SIZE] = {};
        snprintf(path, sizeof(path), "%s%s", dir, name);
        if (strstr(path, "unstable") != nullptr)
            continue;
        FILE *f = fopen(path, "r");
        if (f == nullptr)
            continue;
        sw_parse(f, rules, bulletins, e);
        fclose(f);
        // Counts an opened file even when no rule matched in it; its entry then keeps its earlier
        // contents, empty strings in a fresh table.
        g_sw_installed_count++;
        e++;
    }
    return 0;
}

void sw_free_listing(struct dirent **list, int n)
{
    // scandir allocates each entry separately as well as the array that points to them, so both
    // levels are freed.
    for (int i = 0; i < n; i++)
        free(list[i]);
    free(list);
}

} // namespace

// Unlike the bulletin reader, this one keeps names containing "orig" or ".sig" and leaves the kind
// unset.
int read_component_files(struct dirent **entries, int n, SwInstalledEntry *first, const char *dir)
{
    return sw_read_files(entries, n, first, dir, component_rules, false);
}

int read_bulletin_files(struct dirent **entries, int n, SwInstalledEntry *first, const char *dir)
{
    return sw_read_files(entries, n, first, dir, bulletin_rules, true);
}

SwInstalledEntry *get_software_installed_table(int *count)
{
    sw_installed_table_free();
    if (count != nullptr)
        *count = 0;
    struct dirent **list = nullptr;
    int n = scandir(SW_BULLETIN_DIR, &list, nullptr, alphasort);
    // A negative result leaves no list to free, while an empty listing may still have allocated
    // the array.
    if (n <= 0) {
        if (n == 0)
            free(list);
        return nullptr;
    }
    debug_log("swCount [%d]. Allocating mem...\n", n);
    // The zeroed memory makes every field that no rule fills read as an empty string.
    auto *table =
        static_cast<SwInstalledEntry *>(calloc(static_cast<size_t>(n), sizeof(SwInstalledEntry)));
    if (table == nullptr) {
        sw_free_listing(list, n);
        return nullptr;
    }
    g_sw_installed_table = table;
    // The reader adds to this count rather than setting it, so it must start at 0 for each new
    // table.
    g_sw_installed_count = 0;
    read_component_files(list, n, table, SW_BULLETIN_DIR);
    sw_free_listing(list, n);
    if (count != nullptr)
        *count = g_sw_installed_count;
    return g_sw_installed_table;
}

void init_sw_installed_table()
{
    // A second call rebuilds the table but must not initialise a mutex that already exists.
    if (!sw_mutex_created) {
        pthread_mutexattr_init(&sw_mutex_attr);
        // With this type, a thread that locks the mutex twice gets an error instead of hanging,
        // which the lookup turns into 0.
        pthread_mutexattr_settype(&sw_mutex_attr, PTHREAD_MUTEX_ERRORCHECK);
        pthread_mutex_init(&sw_mutex, &sw_mutex_attr);
        sw_mutex_created = 1;
    }
    if (get_software_installed_table(nullptr) == nullptr)
        error_log(" init_sw_installed_table(): get_software_installed_table() returned NULL "
                  "table.\n");
}

int sw_installed_lookup(const char *name, SwInstalledEntry *out)
{
    if (name == nullptr || out == nullptr || g_sw_installed_table == nullptr)
        return 0;
    if (g_sw_installed_count == 0)
        return 0;
    if (sw_mutex_created && pthread_mutex_lock(&sw_mutex) != 0)
        return 0;
    int found = 0;
    for (int i = 0; i < g_sw_installed_count; i++) {
        if (strcmp(g_sw_installed_table[i].name, name) == 0) {
            *out = g_sw_installed_table[i];
            found = 1;
            break;
        }
    }
    if (sw_mutex_created)
        pthread_mutex_unlock(&sw_mutex);
    return found;
}

void sw_installed_table_free()
{
    free(g_sw_installed_table);
    // Clearing the pointer and the count makes later lookups return 0 and a repeated call
    // harmless, as free() accepts null.
    g_sw_installed_table = nullptr;
    g_sw_installed_count = 0;
}

void sw_installed_table_destroy()
{
    sw_installed_table_free();
    if (!sw_mutex_created)
        return;
    pthread_mutex_destroy(&sw_mutex);
    pthread_mutexattr_destroy(&sw_mutex_attr);
    // Lets a later init_sw_installed_table() create the mutex again.
    sw_mutex_created = 0;
}
