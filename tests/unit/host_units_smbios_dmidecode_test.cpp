// The SMBIOS fixtures are real SMBIOS: dmidecode --from-dump decodes the
// image the builder makes without complaint, and reads the standard records
// (types 0, 1, 9, 41) as the reader does.
#include "tests/unit/host_units_smbios_fixture.h"
#include "utils/smbios.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Tried in this order; the first executable one is used.
const char *const dmidecode_paths[] = {"/usr/sbin/dmidecode", "/sbin/dmidecode",
                                       "/usr/bin/dmidecode"};

// An empty result means that none of the paths is executable; SetUp turns that into a failure
// instead of skipping the tests.
std::string find_dmidecode()
{
    for (const char *p : dmidecode_paths) {
        if (access(p, X_OK) == 0)
            return p;
    }
    return "";
}

// Output (both streams) and exit status of one dmidecode run.
int run(const std::string &command, std::string &out)
{
    // The shell joins stderr to stdout, so complaints printed on either stream reach `out` for
    // decode() to search.
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[4096];
    size_t n;
    // Reads to the end before pclose: closing early could end the child by a broken pipe and spoil
    // its exit status.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    // The exit code has a meaning just for a normal exit. Death by a signal gives -1, the same as
    // a popen that failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The block that dmidecode prints for the record with `handle`.
std::string section(const std::string &out, uint16_t handle)
{
    char head[32];
    // Four upper-case digits and the comma, as dmidecode prints them: handle 0x2901 is searched as
    // "Handle 0x2901,". The comma ties the match to a record's heading.
    snprintf(head, sizeof(head), "Handle 0x%04X,", handle);
    size_t at = out.find(head);
    if (at == std::string::npos)
        return "";
    // Starts one past the heading so as not to stay on this record. The last record has no
    // follower, and its block then runs to the end of the output.
    size_t end = out.find("\nHandle 0x", at + 1);
    return out.substr(at, end == std::string::npos ? end : end - at);
}

// The value of "\tNAME: VALUE" in a block.
std::string field(const std::string &block, const std::string &name)
{
    const std::string key = "\n\t" + name + ": ";
    size_t at = block.find(key);
    if (at == std::string::npos)
        return "<none>";
    at += key.size();
    // On a last line without a newline, find gives npos and the length is still huge; substr cuts
    // it to what is there.
    return block.substr(at, block.find('\n', at) - at);
}

std::string lower(std::string s)
{
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return tolower(c); });
    return s;
}

class DmidecodeTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dmidecode = find_dmidecode();
        // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on
        // without the program.
        ASSERT_FALSE(dmidecode.empty()) << "dmidecode is missing: scripts/setup.sh installs it";
        // mkstemp writes the final name over the X's, so this must be an array and not a pointer
        // to a literal. The descriptor is closed at once because write_file opens the file by
        // name.
        char tmpl[] = "/tmp/smbios-fixture-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path = tmpl;
        // The reader's state is shared by the whole process. Closing it here and in TearDown keeps
        // a table from another test out of this one.
        SmBiosClose();
    }
    void TearDown() override
    {
        SmBiosClose();
        unlink(path.c_str());
    }

    // dmidecode's reading of `img`; fails the test on any complaint.
    std::string decode(const smbfix::Bytes &img)
    {
        EXPECT_TRUE(smbfix::write_file(path, img));
        std::string out;
        EXPECT_EQ(run(dmidecode + " --from-dump " + path, out), 0) << out;
        // "nknown" matches both "Unknown" and "unknown". A complaint fails the test even when
        // dmidecode exits with 0.
        for (const char *complaint : {"Wrong", "Invalid", "TRUNCATED", "Bad ", "nknown"})
            EXPECT_EQ(out.find(complaint), std::string::npos) << complaint << " in:\n" << out;
        return out;
    }

    // T must be the struct the reader fills for `type`; nothing checks the pair. The reader hands
    // over an allocated array, which is copied and freed here, so callers hold plain values. A
    // failed read gives an empty vector, which the size checks in the test catch.
    template <typename T> std::vector<T> records(uint8_t type)
    {
        void *out = nullptr;
        int count = 0;
        std::vector<T> v;
        if (SmbGetRecords(type, &out, &count) == 0)
            v.assign(static_cast<T *>(out), static_cast<T *>(out) + count);
        free(out);
        return v;
    }

    std::string dmidecode;
    std::string path;
};

const uint8_t uuid[16] = {0x44, 0x45, 0x4c, 0x4c, 0x35, 0x00, 0x10, 0x4e,
                          0x80, 0x46, 0xb5, 0xc0, 0x4f, 0x50, 0x4e, 0x32};

// Except for the end marker, a handle's high byte is the record's type: 0x2901 is type 41 and
// 0xCB01 type 203. The records also refer to each other: the correlation names slot 0x0901, and
// the link names the correlation. The end marker must come last, since readers of the table stop
// there.
std::vector<smbfix::Bytes> standard_records()
{
    return {
        smbfix::bios(0x0000, "Acme BIOS Inc.", "2.10.0", "03/01/2024", 0x0F),
        smbfix::system_info(0x0100, uuid),
        smbfix::slot(0x0901, "PCIe Slot 1", 1, 0x03, 0x00),
        smbfix::slot(0x0902, "PCIe Slot 2", 2, 0x3B, 0x0A),
        smbfix::onboard(0x2901, "Embedded NIC 1", 0x18, 0x00, 0x01),
        smbfix::correlation(0xCB01, 0x0901, 0x03, 0x00, 1, "QLogic NIC", "Slot 1", "PN-1234"),
        smbfix::nic_info(0xE901, 0x18, 0x01, 3),
        smbfix::link(0xF001, 0xCB01, "linked"),
        smbfix::drive(0xF201, "SN-DRIVE-1", "second", "Bay 4"),
        smbfix::record(195, 0xC301, {1}, {"SYSID-1"}),
        smbfix::end_of_table(0xFFFE),
    };
}

TEST_F(DmidecodeTest, ImageIsWholeSmbiosTwoPointEight)
{
    const auto recs = standard_records();
    const std::string out = decode(smbfix::image(recs));
    EXPECT_NE(out.find("SMBIOS 2.8 present."), std::string::npos) << out;
    // The length covers the table without the entry point in front of it. dmidecode repeats both
    // numbers from the entry point, so the builder's header must agree with its own data.
    const size_t table_len = smbfix::table(recs).size();
    EXPECT_NE(out.find(std::to_string(recs.size()) + " structures occupying " +
                       std::to_string(table_len) + " bytes."),
              std::string::npos)
        << out;
    // Every record is found at its handle, OEM ones with their strings.
    for (uint16_t h :
         {0x0000, 0x0100, 0x0901, 0x0902, 0x2901, 0xCB01, 0xE901, 0xF001, 0xF201, 0xC301, 0xFFFE})
        EXPECT_FALSE(section(out, h).empty()) << std::hex << h;
    const std::string oem = section(out, 0xCB01);
    // 40 is the record's length byte, which covers header and formatted area but not the strings
    // behind them.
    EXPECT_NE(oem.find("DMI type 203, 40 bytes"), std::string::npos) << oem;
    for (const char *s : {"QLogic NIC", "Slot 1", "PN-1234"})
        EXPECT_NE(oem.find(s), std::string::npos) << s;
    EXPECT_NE(section(out, 0xF201).find("DMI type 242, 44 bytes"), std::string::npos);
}

TEST_F(DmidecodeTest, StandardRecordsReadAlikeByBoth)
{
    const smbfix::Bytes img = smbfix::image(standard_records());
    const std::string out = decode(img);
    // Must come before records() and the Smb lookups, which take no table argument and work on the
    // one loaded here.
    ASSERT_EQ(SmBiosInitFrom(img.data(), img.size()), 0);

    const std::string b = section(out, 0x0000);
    auto bios = records<SmbBiosInfo>(0);
    ASSERT_EQ(bios.size(), 1u);
    EXPECT_EQ(field(b, "Vendor"), bios[0].vendor);
    EXPECT_EQ(field(b, "Version"), bios[0].version);
    EXPECT_EQ(field(b, "Release Date"), bios[0].releaseDate);
    // dmidecode shows the segment address; the reader keeps the word.
    char address[16];
    // The added 0 multiplies the segment by 16: the word 0xE800 is printed as "0xE8000".
    snprintf(address, sizeof(address), "0x%X0", bios[0].address);
    EXPECT_EQ(field(b, "Address"), address);
    // The fixture's ROM byte is 0x0F and counts 64 KB blocks from zero: (15 + 1) * 64 = 1024 KB,
    // dmidecode's "1 MB".
    EXPECT_EQ(bios[0].romSize, 1024u);
    EXPECT_EQ(field(b, "ROM Size"), "1 MB");

    const std::string s = section(out, 0x0100);
    auto sys = records<SmbSystemInfo>(1);
    ASSERT_EQ(sys.size(), 1u);
    EXPECT_EQ(field(s, "Manufacturer"), sys[0].manufacturer);
    EXPECT_EQ(field(s, "Product Name"), sys[0].productName);
    EXPECT_EQ(field(s, "Version"), sys[0].version);
    EXPECT_EQ(field(s, "Serial Number"), sys[0].serialNumber);
    // The reader gives lower-case digits, so just dmidecode's side is converted.
    EXPECT_EQ(lower(field(s, "UUID")), sys[0].uuid);
    EXPECT_EQ(field(s, "Wake-up Type"), "Power Switch");
    EXPECT_EQ(sys[0].wakeupType, 6);
    EXPECT_EQ(field(s, "SKU Number"), sys[0].sku);
    EXPECT_EQ(field(s, "Family"), sys[0].family);

    auto slots = records<SmbSlot>(9);
    ASSERT_EQ(slots.size(), 2u);
    for (const SmbSlot &sl : slots) {
        SCOPED_TRACE(sl.designation);
        // Found by handle, so the order in which the reader returns the slots does not matter.
        const std::string blk = section(out, sl.handle);
        EXPECT_EQ(field(blk, "Designation"), sl.designation);
        EXPECT_EQ(field(blk, "ID"), std::to_string(sl.id));
        char bus[32];
        // The byte holds the device in its upper five bits and the function in the lower three.
        // The second slot has 0x0A, device 1 and function 2, so its address reads "0000:3b:01.2".
        snprintf(bus, sizeof(bus), "%04x:%02x:%02x.%x", sl.segmentGroupNum, sl.busNum,
                 sl.devFuncNum >> 3, sl.devFuncNum & 7);
        EXPECT_EQ(field(blk, "Bus Address"), bus);
        // The two slots lie on different buses, 0x03 and 0x3B, so a bus number picks out one
        // record. The result points at the raw record, whose handle is the little-endian word at
        // byte 2.
        uint8_t *rec = SmbFindSlotByBus(sl.busNum);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(get_le16(rec + 2), sl.handle);
    }

    // The onboard device dmidecode places at 0000:18:00.1 is the one the
    // reader finds for bus 0x18, device 0, function 1.
    const std::string o = section(out, 0x2901);
    EXPECT_EQ(field(o, "Reference Designation"), "Embedded NIC 1");
    EXPECT_EQ(field(o, "Bus Address"), "0000:18:00.1");
    // Device and function are passed apart here but share one byte in the record: 0 << 3 | 1 = 1.
    uint8_t *onboard = SmbFindOnboardDevice(0x18, 0, 1);
    ASSERT_NE(onboard, nullptr);
    EXPECT_EQ(get_le16(onboard + 2), 0x2901);
}

} // namespace
