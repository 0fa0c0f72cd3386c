// Host description: version record, memory figures, uptime.
#include "utils/host_info.h"

#include "platform/vmkuser.h"
#include "utils/debug_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/sysinfo.h>

DistroId g_distro_id = {};
// Set as the last step of filling; from then on getDistro() only copies the record.
int g_distro_id_initialized = 0;

namespace
{

// awk prints the second field of the matching line: "Version: 7.0.3" yields "7.0.3", of which
// get_distro() returns '7'.
constexpr const char *DISTRO_COMMAND = "localcli system version get | awk '/Version:/{print $2}'";
constexpr const char *UNAME_COMMAND = "uname -a";
constexpr const char *MEM_COMMAND = "vsish -e get /memory/comprehensive";
constexpr const char *VIRT_MEM_COMMAND =
    "vsish -e cat /sched/globalStats/memory/memStats | grep memory";

void host_copy(char *dst, size_t size, const char *src)
{
    // Text longer than size - 1 characters is cut, and the result is still terminated.
    snprintf(dst, size, "%s", src);
}

// snprintf into a field: the text is cut to fit, as intended.
__attribute__((format(printf, 3, 4))) void host_format(char *dst, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(dst, size, fmt, ap);
    va_end(ap);
}

// The number at the start of `text`, or 0 when it holds none.
int host_number(const char *text)
{
    int n = 0;
    // Text that does not start with a number gives 0, which host_version_lines() treats as no
    // update or no patch.
    if (sscanf(text, "%d", &n) != 1)
        return 0;
    return n;
}

// The first line that "uname -a" prints, without its last character.
void host_sys_descr(char *dst, size_t size)
{
    FILE *p = popen(UNAME_COMMAND, "r");
    if (p == nullptr)
        return;
    char line[256] = {};
    if (fgets(line, sizeof(line), p) != nullptr) {
        // The character dropped is normally the newline. When the output line has more than 255
        // characters, fgets() stops early and the last character it stored is dropped instead.
        size_t n = strlen(line);
        if (n > 0)
            line[n - 1] = 0;
        host_copy(dst, size, line);
        debug_log("rtzHost getDistro():  g_distro_id.sysDescr is [%s]\n", dst);
    }
    pclose(p);
}

// The long and short version lines of a version answer.
void host_version_lines(const VmkuserVersionInfo &v, char *lng, size_t lsize, char *shrt,
                        size_t ssize)
{
    // Update and patch arrive as text and are named only when positive. With version 7.0.3, build
    // 100, update 3 and patch 0, the short line is "7.0.3 Build-100 Update 3"; the long line puts
    // the product in front.
    const int u = host_number(v.releaseUpdate);
    const int p = host_number(v.releasePatch);
    if (u > 0 && p > 0) {
        host_format(lng, lsize, "%s %s Build-%d Update %d Patch %d", v.product, v.productVersion,
                    v.build, u, p);
        host_format(shrt, ssize, "%s Build-%d Update %d Patch %d", v.productVersion, v.build, u, p);
    } else if (u > 0) {
        host_format(lng, lsize, "%s %s Build-%d Update %d", v.product, v.productVersion, v.build,
                    u);
        host_format(shrt, ssize, "%s Build-%d Update %d", v.productVersion, v.build, u);
    } else if (p > 0) {
        host_format(lng, lsize, "%s %s Build-%d Patch %d", v.product, v.productVersion, v.build, p);
        host_format(shrt, ssize, "%s Build-%d Patch %d", v.productVersion, v.build, p);
    } else {
        host_format(lng, lsize, "%s %s Build-%d", v.product, v.productVersion, v.build);
        host_format(shrt, ssize, "%s Build-%d", v.productVersion, v.build);
    }
}

// Fills g_distro_id in place and relies on getDistro() having cleared it: when uname cannot be
// started or prints nothing, sysDescr is not written at all.
void host_fill_distro()
{
    debug_log("rtzHost getDistro(): Calling popen() for uname cmd...\n");
    host_sys_descr(g_distro_id.sysDescr, sizeof(g_distro_id.sysDescr));

    debug_log("rtzHost getDistro(): Calling VmkuserVersion_GetUniqueSystemVersion()...\n");
    VmkuserVersionInfo v = {};
    VmkuserVersion_GetUniqueSystemVersion(&v);
    debug_log("rtzHost getDistro(): Product:        [%s]\n", v.product);
    debug_log("rtzHost getDistro(): ProductVersion: [%s]\n", v.productVersion);
    debug_log("rtzHost getDistro(): releaseUpdate:  [%s]\n", v.releaseUpdate);
    debug_log("rtzHost getDistro(): releasePatch:   [%s]\n", v.releasePatch);
    debug_log("rtzHost getDistro(): Build           [%d]\n", v.build);

    host_copy(g_distro_id.product, sizeof(g_distro_id.product), v.product);
    // The long line goes through a local buffer because two fields of different size take it, each
    // cut to its own length.
    char line[256] = {};
    host_version_lines(v, line, sizeof(line), g_distro_id.versionShort,
                       sizeof(g_distro_id.versionShort));
    host_copy(g_distro_id.versionLineLong, sizeof(g_distro_id.versionLineLong), line);
    host_copy(g_distro_id.versionLine, sizeof(g_distro_id.versionLine), line);
    // Trimming follows the copying because the cut to 127 characters can itself leave a blank at
    // the end of versionLine.
    trim_trailing(g_distro_id.versionLineLong);
    trim_trailing(g_distro_id.versionLine);

    host_copy(g_distro_id.systemKind, sizeof(g_distro_id.systemKind), "Server");
    host_copy(g_distro_id.systemKindId, sizeof(g_distro_id.systemKindId), "Server_3");
    g_distro_id.build = v.build;
    // Set even when uname gave nothing, so the commands are not run again in this process.
    g_distro_id_initialized = 1;
}

// One figure of a vsish output: the lines that hold `key` are parsed with
// `format` into `*kb` and logged with `message`.
struct MemFigure {
    const char *key;
    // Must hold exactly one %d, since sscanf() is given only `kb`. A blank in it matches any
    // amount of white space, also none, so the indentation of the output need not agree exactly.
    const char *format;
    // Used as a printf format with the figure as its one argument, so it needs exactly one %d.
    const char *message;
    int *kb;
};

// Runs `command` and reads its figures; -1 when it cannot be started.
int host_read_figures(const char *command, const MemFigure *figures, int n)
{
    FILE *p = popen(command, "r");
    if (p == nullptr)
        return -1;
    char line[1024];
    while (fgets(line, sizeof(line), p) != nullptr) {
        for (int i = 0; i < n; i++) {
            if (strstr(line, figures[i].key) == nullptr)
                continue;
            // The key may stand anywhere in the line, but the format has to match from its start.
            // If it does not, `*kb` keeps its earlier value; if several lines match, the last one
            // counts.
            sscanf(line, figures[i].format, figures[i].kb);
            debug_log(figures[i].message, *figures[i].kb);
        }
    }
    pclose(p);
    return 0;
}

} // namespace

char get_distro()
{
    FILE *p = popen(DISTRO_COMMAND, "r");
    if (p == nullptr) {
        debug_log("utils: %s: popen FAILED!.\n", "get_distro");
        return 0;
    }
    // Zeroed so that the function returns 0 when the command prints nothing.
    char line[128] = {};
    if (fgets(line, sizeof(line), p) == nullptr)
        debug_log("utils: %s: get ESXi version FAILED!\n", "get_distro");
    pclose(p);
    return line[0];
}

void getDistro(DistroId *out)
{
    debug_log("rtzHost getDistro() start... \n");
    if (g_distro_id_initialized) {
        if (out == nullptr)
            return;
        debug_log(
            "rtzHost getDistro() already initialized. Copying global distro to requestor... \n");
        *out = g_distro_id;
        return;
    }
    debug_log("rtzHost getDistro() not yet initialized... \n");
    // Clearing comes first so that a field the filling leaves out reads as empty.
    g_distro_id = {};
    if (out == nullptr)
        return;
    host_fill_distro();
    *out = g_distro_id;
    debug_log("rtzHost getDistro(): Done.  Return.\n");
}

void update_mem_info(HostMemInfo *out)
{
    if (out == nullptr)
        return;
    // A figure whose line does not appear in the output stays 0 and is stored as 0.
    int phys = 0, free_phys = 0, virt = 0, free_virt = 0;
    const MemFigure mem[] = {
        {"Physical memory estimate:", "   Physical memory estimate:%d ",
         "rtzHostMem: total Phys Mem in KB [%d]\n", &phys},
        {"Free:", "   Free:%d ", "rtzHostMem: Free Phys Mem in KB  [%d]\n", &free_phys},
    };
    const MemFigure virt_mem[] = {
        {"reserved-memory:", "   reserved-memory:%d ", "rtzHostMem: total Virtual Mem in KB [%d]\n",
         &virt},
        {"available-memory:", "   available-memory:%d ",
         "rtzHostMem: Free Virtual Mem in KB  [%d]\n", &free_virt},
    };
    // The second command runs only if the first could be started. popen() starts a shell, so a
    // command that the shell cannot run shows up as missing figures, not as -1.
    if (host_read_figures(MEM_COMMAND, mem, 2) != 0 ||
        host_read_figures(VIRT_MEM_COMMAND, virt_mem, 2) != 0) {
        debug_log("rtzHostMem: update_mem_info(): vsish command FAILED!.\n");
        return;
    }
    // Kilobytes become whole megabytes with the remainder dropped: 16777216 gives 16384, and 1023
    // gives 0.
    out->totalPhysMem = phys / 1024;
    out->freePhysMem = free_phys / 1024;
    out->totalVirtMem = virt / 1024;
    out->freeVirtMem = free_virt / 1024;
}

uint64_t host_uptime_ticks()
{
    struct sysinfo info = {};
    if (sysinfo(&info) != 0)
        return 0;
    // Widening before the multiplication keeps the product from overflowing where long has 32
    // bits. An uptime of 3600 seconds gives 360000.
    return static_cast<uint64_t>(info.uptime) * 100;
}

void trim_trailing(char *text)
{
    if (text == nullptr)
        return;
    size_t n = strlen(text);
    // Stopping at one character keeps the first one whatever it is, and leaves an empty text
    // alone.
    while (n > 1) {
        const unsigned char c = static_cast<unsigned char>(text[n - 1]);
        // Blanks, control characters, '~' (0x7E) and bytes from 0x80 up fall outside the range:
        // "7.0 \n" becomes "7.0".
        if (c >= 0x21 && c <= 0x7D)
            break;
        text[--n] = 0;
    }
}
