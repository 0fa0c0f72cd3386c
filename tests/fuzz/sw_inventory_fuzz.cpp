// libFuzzer target: the installed-software inventory's line rules, through
// both file readers (component and bulletin documents), and the lookup.
//
// The input is one document, written to a file in a private directory under
// /tmp and read by each reader as the only entry of a listing. Checked:
// each reader counts exactly one entry; every field ends with a zero inside
// its array and holds only bytes that stand in the document (no byte made
// up); the kind is empty, "module" or "driver"; the lookup finds the entry
// by its own name.
#include "tests/fuzz/fuzz_support.h"
#include "utils/sw_inventory.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>

namespace
{

std::string dir;

void check_field(const char *field, size_t size, const uint8_t *data, size_t n)
{
    size_t len = strnlen(field, size);
    if (len == size)
        fuzz_fail("field without its terminating zero");
    if (len > 0 && memmem(data, n, field, len) == nullptr)
        fuzz_fail("field text that the document does not hold");
}

void check_entry(const SwInstalledEntry &e, const uint8_t *data, size_t n)
{
    check_field(e.name, sizeof(e.name), data, n);
    check_field(e.version, sizeof(e.version), data, n);
    check_field(e.installDate, sizeof(e.installDate), data, n);
    check_field(e.releaseDate, sizeof(e.releaseDate), data, n);
    check_field(e.vendor, sizeof(e.vendor), data, n);
    check_field(e.acceptanceLevel, sizeof(e.acceptanceLevel), data, n);
    check_field(e.summary, sizeof(e.summary), data, n);
    check_field(e.description, sizeof(e.description), data, n);
    if (strnlen(e.kind, sizeof(e.kind)) == sizeof(e.kind))
        fuzz_fail("kind without its terminating zero");
    if (e.kind[0] != 0 && strcmp(e.kind, "module") != 0 && strcmp(e.kind, "driver") != 0)
        fuzz_fail("kind other than module or driver");
}

using Reader = int (*)(struct dirent **, int, SwInstalledEntry *, const char *);

void fuzz_reader(Reader reader, struct dirent **list, const uint8_t *data, size_t n)
{
    auto *table = static_cast<SwInstalledEntry *>(calloc(1, sizeof(SwInstalledEntry)));
    if (table == nullptr)
        fuzz_fail("no memory");
    sw_installed_table_free();
    g_sw_installed_table = table;
    reader(list, 1, table, (dir + "/").c_str());
    if (g_sw_installed_count != 1)
        fuzz_fail("one document must give one entry");
    check_entry(table[0], data, n);
    SwInstalledEntry found;
    if (sw_installed_lookup(table[0].name, &found) != 1 ||
        memcmp(&found, table, sizeof(found)) != 0)
        fuzz_fail("lookup by the entry's own name");
    sw_installed_table_free();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    dir = fuzz_temp_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzGuard guard;
    fuzz_write_file(dir + "/item.xml", data, size);
    struct dirent entry = {};
    snprintf(entry.d_name, sizeof(entry.d_name), "%s", "item.xml");
    struct dirent *list[1] = {&entry};
    fuzz_reader(read_component_files, list, data, size);
    fuzz_reader(read_bulletin_files, list, data, size);
    return 0;
}
