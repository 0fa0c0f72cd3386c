#include "utils/supported.h"

#include "utils/byte_order.h"
#include "utils/debug_log.h"
#include "utils/kzo_channel.h"
#include "utils/kzo_request.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace
{

constexpr int STATUS_RESPONSE_LEN = 100;
constexpr int STATUS_VERSION_OFFSET = 16;
constexpr int STATUS_DATE_OFFSET = 18;
constexpr int STATUS_APPLICATION_OFFSET = 71;
// The least an answer must hold to carry the generation byte.
constexpr int STATUS_RECORD_MIN = STATUS_APPLICATION_OFFSET + 1;

// The cached answer: 1 supported, 0 not, -1 when the BMC must be asked
// because the file cannot be opened or its first line is not a status line
// (empty, or cut short by a crash while it was written).
int cache_read()
{
    FILE *f = fopen(KZO_STATUS_FILE, "r");
    if (f == nullptr) {
        debug_log("utils: Failed to open file [%s]. Will pull info directly from kzo...\n",
                  KZO_STATUS_FILE);
        return -1;
    }
    char line[128];
    memset(line, 0, sizeof(line));
    int generation = 0;
    bool parsed =
        fgets(line, sizeof(line), f) != nullptr && supported_cache_generation(line, &generation);
    fclose(f);
    if (!parsed) {
        debug_log("utils: File [%s] holds no Kzo status. Will pull info directly from kzo...\n",
                  KZO_STATUS_FILE);
        return -1;
    }
    debug_log("utils: Read from file Kzo status [%d]\n", generation);
    if (generation != KZO_SUPPORTED_GENERATION)
        return 0;
    debug_log("utils: Detected Kzo5. System IS supported...\n");
    return 1;
}

void cache_write(int application)
{
    FILE *f = fopen(KZO_STATUS_FILE, "w");
    if (f == nullptr)
        return;
    debug_log("Generating file [%s]...\n", KZO_STATUS_FILE);
    fprintf(f, "Kzo%d\r\n", application);
    fclose(f);
}

// Asks the BMC for its status record; 1 supported, 0 not or on failure.
int status_query()
{
    int fd = openMP();
    if (fd < 0) {
        error_log("get kzoStatus Failed: openMP() failed.\n");
        return 0;
    }
    std::array<uint8_t, KZO_REQUEST_HDRSIZE> request{};
    std::array<uint8_t, STATUS_RESPONSE_LEN> response{};
    int received = 0;
    int rc = getResponse(fd, KZO_CMD_STATUS, request.data(), KZO_REQUEST_HDRSIZE, response.data(),
                         STATUS_RESPONSE_LEN, &received);
    closeMP(fd);
    // An answer too short to hold the record (none at all, after the busy
    // retries, included) says nothing about the BMC: it is a failed query,
    // and no cache file is written that would outlive it.
    if (rc != 0 || received < STATUS_RECORD_MIN) {
        error_log(" getResponse() for kzoStatus Failed!\n");
        return 0;
    }

    int application = static_cast<int8_t>(response[STATUS_APPLICATION_OFFSET]);
    debug_log("utils: get kzoStatus Success.  kzoStatus.application is [%d]\n", application);
    cache_write(application);
    if (application != KZO_SUPPORTED_GENERATION) {
        debug_log("utils: System is NOT supported...\n");
        return 0;
    }

    uint16_t version = get_le16(response.data() + STATUS_VERSION_OFFSET);
    uint32_t date = get_le32(response.data() + STATUS_DATE_OFFSET);
    debug_log("utils: Detected Kzo5. System IS supported...\n");
    error_log("Kzo%d: %d.%d (%d/%d/%d)\n", application, version >> 8, version & 0xFF,
              static_cast<int>(date >> 26) + 1990, static_cast<int>((date >> 22) & 0xF),
              static_cast<int>((date >> 17) & 0x1F));
    return 1;
}

} // namespace

int supported_cache_generation(const char *line, int *generation)
{
    if (strncmp(line, "Kzo", 3) != 0)
        return 0;
    const char *digits = line + 3;
    char *end = nullptr;
    errno = 0;
    long v = strtol(digits, &end, 10);
    if (end == digits)
        return 0;
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    *generation = static_cast<int>(v);
    return 1;
}

int system_is_supported()
{
    debug_log("utils: check if system is supported...\n");
    debug_log("utils: Looking for file [%s]...\n", KZO_STATUS_FILE);

    struct stat st;
    if (stat(KZO_STATUS_FILE, &st) == 0 && st.st_uid == 0) {
        debug_log("utils: Found file\n");
        int cached = cache_read();
        if (cached >= 0)
            return cached;
    } else {
        debug_log("utils: File not Found.  Pulling info from Kzo...\n");
    }

    int result = status_query();
    debug_log("utils: returning system supported flag = [%d].\n", result);
    return result;
}
