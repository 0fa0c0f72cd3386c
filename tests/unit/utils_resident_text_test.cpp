// The code mappings' pages dropped: fewer pages are resident, and the
// process runs on (its own code and the C library's come back as they
// run).
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "utils/resident_text.h"

namespace
{

// The process's resident KiB (VmRSS), read with as little code as can be,
// so that reading it brings back few pages.
long resident_kib()
{
    static char buf[8192];
    int fd = open("/proc/self/status", O_RDONLY);
    ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof(buf) - 1);
    if (fd >= 0)
        close(fd);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    const char *p = strstr(buf, "VmRSS:");
    if (p == nullptr)
        return -1;
    long kib = 0;
    for (p += 6; *p == ' ' || *p == '\t'; p++) {
    }
    for (; *p >= '0' && *p <= '9'; p++)
        kib = kib * 10 + (*p - '0');
    return kib;
}

int compare_ints(const void *a, const void *b)
{
    return *static_cast<const int *>(a) - *static_cast<const int *>(b);
}

// In the test's own process (a forked child would have no code resident to
// begin with: fork copies no page-table entries of file mappings).
TEST(ResidentText, TheProcessRunsOnWithLessCodeResident)
{
    long before = resident_kib();
    resident_text_drop();
    long after = resident_kib();
    // Code of the C library and of the program, run after the drop.
    int v[] = {3, 1, 2};
    qsort(v, 3, sizeof(v[0]), compare_ints);
    EXPECT_EQ(std::to_string(v[0] * 100 + v[1] * 10 + v[2]), "123");
    ASSERT_GT(before, 0);
    ASSERT_GT(after, 0);
    EXPECT_LT(after, before);
}

} // namespace
