// libFuzzer target: the supported-platform check over the BMC's status
// answer and over the status cache file.
//
// The check works on the fixed path KZO_STATUS_FILE, so the target runs only
// inside the sandbox runner, where that directory is private and empty.
// Input: the first byte's low bit chooses the source; the rest is
//   0: the BMC's answers in the form of fuzz_driver.h (no cache file);
//   1: the cache file's contents (no BMC traffic allowed).
// Checked against the record's layout: the answer's byte 71 is the signed
// generation; the result is 1 exactly when it is 5; the cache file then
// holds "Kzo<generation>\r\n"; a failed read, or an answer too short to
// hold byte 71, leaves no file; every channel claimed is released. A cache
// file decides without the BMC exactly when its first line is a status line
// ("Kzo", blanks, a number).
#include "tests/fuzz/fuzz_driver.h"
#include "tests/fuzz/fuzz_support.h"
#include "utils/supported.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

constexpr size_t APPLICATION_OFFSET = 71;

// The cache file's contents; false when there is none.
bool cache_contents(std::string *text)
{
    FILE *f = fopen(KZO_STATUS_FILE, "r");
    if (f == nullptr)
        return false;
    char buf[256];
    size_t n = fread(buf, 1, sizeof(buf), f);
    fclose(f);
    text->assign(buf, n);
    return true;
}

void fuzz_answer(const uint8_t *data, size_t size)
{
    fuzz_driver_load(data, size);
    int rc = system_is_supported();
    if (fuzz_driver_claims() != 1 || fuzz_driver_open_count() != 0)
        fuzz_fail("the status query must claim one channel and release it");
    // The read phase stops at the first packet; its last read decides.
    const std::vector<FuzzRead> &reads = fuzz_driver_reads();
    if (reads.empty())
        fuzz_fail("the status query read nothing");
    const FuzzRead &last = reads.back();
    std::string file;
    bool written = cache_contents(&file);
    if (last.result <= static_cast<int>(APPLICATION_OFFSET)) {
        if (rc != 0 || written)
            fuzz_fail("a failed or short status read must give 0 and write no cache file");
        return;
    }
    int generation = static_cast<int8_t>(last.packet[APPLICATION_OFFSET]);
    if (rc != (generation == KZO_SUPPORTED_GENERATION))
        fuzz_fail("result differs from the generation in the answer");
    if (!written || file != "Kzo" + std::to_string(generation) + "\r\n")
        fuzz_fail("cache file does not hold the answer's generation");
}

// True when the file's first line (as a 128-byte line buffer reads it) is
// "Kzo", then blanks, an optional sign and a digit.
bool status_line(const uint8_t *data, size_t size)
{
    size_t end = 0;
    while (end < size && end < 127 && data[end] != 0 && data[end] != '\n')
        end++;
    if (end < size && end < 127 && data[end] == '\n')
        end++;
    if (end < 3 || memcmp(data, "Kzo", 3) != 0)
        return false;
    size_t i = 3;
    while (i < end && (data[i] == ' ' || (data[i] >= '\t' && data[i] <= '\r')))
        i++;
    if (i < end && (data[i] == '+' || data[i] == '-'))
        i++;
    return i < end && data[i] >= '0' && data[i] <= '9';
}

void fuzz_cache(const uint8_t *data, size_t size)
{
    fuzz_driver_reset();
    fuzz_write_file(KZO_STATUS_FILE, data, size);
    int rc = system_is_supported();
    // Without a status line the BMC is asked; here it never answers.
    size_t claims = status_line(data, size) ? 0 : 1;
    if (fuzz_driver_claims() != claims)
        fuzz_fail(claims == 0 ? "a status line in the cache file must decide without the BMC"
                              : "a cache file without a status line must leave it to the BMC");
    if (rc != 0 && rc != 1)
        fuzz_fail("result out of range");
    if (rc == 1 && (size < 4 || memcmp(data, "Kzo", 3) != 0))
        fuzz_fail("supported from a line that does not begin with Kzo");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_require_sandbox("status_fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    FuzzGuard guard;
    unlink(KZO_STATUS_FILE);
    if (data[0] & 1)
        fuzz_cache(data + 1, size - 1);
    else
        fuzz_answer(data + 1, size - 1);
    unlink(KZO_STATUS_FILE);
    fuzz_driver_reset();
    return 0;
}
