// Installed-software inventory: a table, in memory, of the items of the
// platform's image database directory (one XML document per item), with
// values picked out of single lines by their tags, and a lookup by name.
#pragma once

#include <dirent.h>

// The image database directory (with its final "/": file names follow it).
constexpr const char *SW_BULLETIN_DIR = "/var/db/esximg/bulletins/";

// One installed item; texts are NUL-terminated and cut to fit.
struct SwInstalledEntry {
    char name[128];
    char version[128];
    char installDate[128]; // read_bulletin_files only
    char releaseDate[128];
    char vendor[128];
    char acceptanceLevel[128]; // read_bulletin_files only
    char summary[256];
    char description[256];
    char kind[64]; // read_bulletin_files only: "module" or "driver"
};

// The table (null when none is held) and its number of entries.
extern SwInstalledEntry *g_sw_installed_table;
extern int g_sw_installed_count;

// Creates the lookup mutex (error-checking) and builds the table; logs an
// error when no table results.
void init_sw_installed_table();
// Frees any previous table and builds a new one from SW_BULLETIN_DIR.
// Returns the table (owned by the library) and its count through `count`
// (may be null), or null and 0 when the directory cannot be listed or lists
// nothing.
SwInstalledEntry *get_software_installed_table(int *count);
// Copies the first entry whose name equals `name` (case-sensitive) into
// `out`: 1, or 0 when nothing matches or there is nothing to look in.
int sw_installed_lookup(const char *name, SwInstalledEntry *out);
// Frees the table (null, count 0).
void sw_installed_table_free();
// Frees the table and destroys the mutex.
void sw_installed_table_destroy();

// Fill consecutive entries from `first` on, one per file of `entries` read
// (`first` has room for `n` entries), from the files `dir` (a prefix ending
// in "/") followed by each name; each file read adds 1 to
// g_sw_installed_count. Return 0.
int read_component_files(struct dirent **entries, int n, SwInstalledEntry *first, const char *dir);
int read_bulletin_files(struct dirent **entries, int n, SwInstalledEntry *first, const char *dir);
