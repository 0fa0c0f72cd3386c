/*
 * Formats printf-style messages into a fixed buffer and sends them to the system log under one
 * identity. A debug message must pass two gates: the switch state cached by the last refresh, then
 * a module table lookup on the formatted text, which checks the marker files anew each time. Error
 * messages skip both. The cached switch starts off, so debug output needs a refresh first.
 */
#include "utils/debug_log.h"

#include "utils/switch_file.h"
#include "utils/syslog_client.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>

// Entry 0 must stay first: it is tested apart from the others and admits everything. Tags match
// anywhere in the text and by case, so "rtzNic" and "rtznic" differ, while a text with "pcie" also
// matches "pci".
const DebugModule debug_modules[DEBUG_MODULE_COUNT] = {
    {"/tmp/qelAll.text", nullptr, nullptr},
    {"/tmp/qeld.text", "qeld", nullptr},
    {"/tmp/entity.text", "entity", nullptr},
    {"/tmp/rtznic.text", "rtzNic", nullptr},
    {"/tmp/rtznic2.text", "rtznic", nullptr},
    {"/tmp/rtzide.text", "ide", nullptr},
    {"/tmp/rtzsas.text", "sas", nullptr},
    {"/tmp/rtzfca.text", "fca", nullptr},
    {"/tmp/rtzseusb.text", "usb", nullptr},
    {"/tmp/rtzsepci.text", "pci", nullptr},
    {"/tmp/pciedisk.text", "pcie", nullptr},
    {"/tmp/iscsi.text", "iscsi", nullptr},
    {"/tmp/rtzhost.text", "rtzHost", nullptr},
    {"/tmp/rtzhoswver.text", "rtzHoSwVer", nullptr},
    {"/tmp/qob.text", "bb", "qob"},
    {"/tmp/smbios.text", "smbios", nullptr},
    {"/tmp/utils.text", "utils", nullptr},
    {"/tmp/kzo.text", "kzoApi", nullptr},
    {"/tmp/pcivmw.text", "pcivmw", nullptr},
};

namespace
{

int debug_switch = 0;

bool file_exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

bool has_tag(const char *text, const char *tag)
{
    // A null tag marks an unused slot and matches nothing.
    return tag != nullptr && strstr(text, tag) != nullptr;
}

void log_write(const char *text, bool all_priorities)
{
    // The mask belongs to the whole process and is not restored, so it stays open after this
    // message.
    if (all_priorities)
        setlogmask(255);
    syslog_client_write("qeld", LOG_DAEMON, LOG_INFO, text);
}

} // namespace

void debug_log_refresh()
{
    debug_switch = switch_file_on(DEBUG_SWITCH_FILE) ? 1 : 0;
}

int debug_module_enabled(const char *text)
{
    if (file_exists(debug_modules[0].file))
        return 1;
    for (int i = 1; i < DEBUG_MODULE_COUNT; i++) {
        const DebugModule &m = debug_modules[i];
        // Either tag is enough, but the file must exist too.
        if (file_exists(m.file) && (has_tag(text, m.tag1) || has_tag(text, m.tag2)))
            return 1;
    }
    return 0;
}

void debug_log(const char *fmt, ...)
{
    // Tested before formatting, so a disabled message costs neither the formatting nor the file
    // checks.
    if (!debug_switch)
        return;
    char buf[DEBUG_LOG_BUFSIZE];
    va_list ap;
    va_start(ap, fmt);
    // Longer text is cut to fit and still ends in a NUL, so a tag beyond the cut cannot admit the
    // message.
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (debug_module_enabled(buf))
        log_write(buf, false);
}

void error_log(const char *fmt, ...)
{
    char buf[DEBUG_LOG_BUFSIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    log_write(buf, false);
}

void error_log_all(const char *fmt, ...)
{
    char buf[DEBUG_LOG_BUFSIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    log_write(buf, true);
}

char *debug_timestamp()
{
    static char stamp[128];
    memset(stamp, 0, sizeof(stamp));
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    char when[64] = {};
    strftime(when, sizeof(when), "%F %T", &local);
    // The microseconds are not padded: 42 of them print as ":42".
    snprintf(stamp, sizeof(stamp), "%s:%d", when, static_cast<int>(tv.tv_usec));
    return stamp;
}
