/*
 * Keeps the variables in one in-memory map and writes the whole map to the backing file on each
 * change. nvram_load() sets the path that later saves use; until then, changes stay in memory.
 */
#include "tools/bmcsim/nvram_store.h"

#include "tools/bmcsim/hex.h"

#include <cstdio>
#include <fstream>
#include <unistd.h>

std::map<std::string, std::vector<uint8_t>> g_nvram;
std::string g_nvram_file;

namespace
{

int nvram_save()
{
    if (g_nvram_file.empty())
        return 0;
    // The new content is written and synced under another name and then renamed over the old file,
    // so a failure on the way leaves the old file whole.
    std::string tmp = g_nvram_file + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f)
        return -1;
    for (const auto &[name, value] : g_nvram)
        fprintf(f, "%s %s\n", name_escape(name).c_str(),
                hex_encode(value.data(), value.size()).c_str());
    bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
    // fclose comes first in the expression so that the file is closed even after a failed flush.
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), g_nvram_file.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

} // namespace

int nvram_load(const std::string &path, std::string &err)
{
    g_nvram_file = path;
    std::ifstream in(path);
    if (!in)
        return 0;
    // Filled apart from g_nvram, so a malformed line leaves the store as it was. If a name occurs
    // twice, the later line wins.
    std::map<std::string, std::vector<uint8_t>> vars;
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        lineno++;
        if (line.empty())
            continue;
        size_t blank = line.find(' ');
        std::string name;
        std::vector<uint8_t> value;
        if (blank == std::string::npos || !name_unescape(line.substr(0, blank), name) ||
            name.empty() || !hex_decode(line.substr(blank + 1), value) ||
            value.size() > NVRAM_MAX_VALUE) {
            err = path + ":" + std::to_string(lineno) + ": malformed line";
            return -1;
        }
        vars[name] = value;
    }
    g_nvram = vars;
    return 0;
}

int nvram_set(const std::string &name, const std::vector<uint8_t> &value)
{
    g_nvram[name] = value;
    return nvram_save();
}

int nvram_del(const std::string &name)
{
    if (g_nvram.erase(name) == 0)
        return 0;
    return nvram_save() == 0 ? 1 : -1;
}

const std::vector<uint8_t> *nvram_get(const std::string &name)
{
    // The pointer leads into the map: it is good until that variable is removed or the store is
    // loaded again.
    auto it = g_nvram.find(name);
    return it == g_nvram.end() ? nullptr : &it->second;
}
