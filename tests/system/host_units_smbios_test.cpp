// SMBIOS table reader over fixtures written to the device path: loading and
// its refusals, the bounded walk, strings, the six element types and their
// dumps, and the OEM lookups.
#include "tests/system/host_units_support.h"
#include "tests/unit/host_units_smbios_fixture.h"
#include "utils/smbios.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

using namespace hostunits;
using smbfix::Bytes;

namespace
{

// The reader keeps its table between calls, outside any object, so the fixture closes it before
// and after each test. Tests that expect a refusal use put_device() and call SmBiosInit()
// themselves; the others go through load().
class SmbiosTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // SmBiosInit() keeps a table it already holds. Without this close, a table left by an
        // earlier test would be searched in place of the new device contents.
        SmBiosClose();
        make_dirs("/vmfs/devices/char/mem");
    }
    void TearDown() override { SmBiosClose(); }

    static void put_device(const Bytes &bytes)
    {
        // A failed ASSERT leaves this helper only; the calling test carries on.
        ASSERT_TRUE(smbfix::write_file(SMBIOS_DEVICE_PATH, bytes));
    }
    static void load(const std::vector<Bytes> &records)
    {
        // This does not close a table already held, and SmBiosInit() would then return 0 without
        // reading the new image. A test that loads twice must call SmBiosClose() in between.
        put_device(smbfix::image(records));
        ASSERT_EQ(SmBiosInit(), 0);
    }

    // The types of the records the walk yields, in order.
    static std::vector<int> walk_types()
    {
        std::vector<int> types;
        // A null pointer asks for the first record; each further call moves `rec` on, until the
        // walk returns 0 and ends the loop. Byte 0 of a record is its type.
        uint8_t *rec = nullptr;
        while (SmbNextRecord(&rec))
            types.push_back(rec[0]);
        return types;
    }

    // T has to be the element type that belongs to `type`, because the cast from void* checks
    // nothing. A refusal from SmbGetRecords gives an empty vector, so callers assert the size
    // before they index.
    template <typename T> static std::vector<T> records(uint8_t type)
    {
        void *out = nullptr;
        int count = -1;
        std::vector<T> v;
        if (SmbGetRecords(type, &out, &count) == 0)
            v.assign(static_cast<T *>(out), static_cast<T *>(out) + count);
        // The array belongs to the caller. Its elements have been copied by now, and after a
        // refusal `out` is null, which free() accepts.
        free(out);
        return v;
    }
};

// --- loading ---------------------------------------------------------------

TEST_F(SmbiosTest, InitTakesTableBehindEntryPointAndReadsOnce)
{
    debug_all_and_mark();
    const std::vector<Bytes> recs{smbfix::bios(0, "First BIOS", "1.0", "01/01/2020", 0x0F),
                                  smbfix::end_of_table(1)};
    put_device(smbfix::image(recs));
    ASSERT_EQ(SmBiosInit(), 0);
    // The length counts the records alone, without the entry point that stands before them in the
    // image.
    const size_t table_len = smbfix::table(recs).size();
    EXPECT_EQ(log_count(log_texts(), "smbios: SmBiosInit: SmBiosTableLength is [" +
                                         std::to_string(table_len) + "]"),
              1);
    // The end-of-table record, type 127, is yielded by the walk like the others.
    EXPECT_EQ(walk_types(), (std::vector<int>{0, 127}));

    // Held: the device is not read again.
    log_mark();
    // The new image differs in its vendor string, so a second read would show up below as "Second
    // BIOS".
    put_device(smbfix::image({smbfix::bios(0, "Second BIOS", "2.0", "02/02/2022", 0x0F)}));
    EXPECT_EQ(SmBiosInit(), 0);
    EXPECT_EQ(log_count(log_texts(), "SmBiosTableLength"), 0);
    auto bios = records<SmbBiosInfo>(0);
    ASSERT_EQ(bios.size(), 1u);
    EXPECT_STREQ(bios[0].vendor, "First BIOS");
}

TEST_F(SmbiosTest, InitRefusesDevicesWithoutAcceptableEntryPoint)
{
    const Bytes good = smbfix::image({smbfix::bios(0, "V", "1", "D", 0x0F)});
    // The same records, but with the anchor placed where the search does not look.
    const Bytes off_grid = smbfix::image({smbfix::bios(0, "V", "1", "D", 0x0F)}, 2);
    // In an SMBIOS entry point the table length is at offset 22, so a device of 20 bytes ends
    // before it.
    Bytes cut_entry(good.begin(), good.begin() + 20); // table length field not read
    Bytes cut_table(good.begin(), good.end() - 1);    // table runs one byte past the read
    Bytes no_anchor(good);
    // Spoils the first character of the anchor string and leaves the rest of the image intact, so
    // the anchor alone decides this case.
    no_anchor[0] = 'X';
    const Bytes empty;
    struct Case {
        const char *what;
        const Bytes *content; // null: no device at all
    } cases[] = {
        {"no device", nullptr},    {"empty device", &empty},  {"entry point cut", &cut_entry},
        {"table cut", &cut_table}, {"no anchor", &no_anchor}, {"anchor off the grid", &off_grid},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the file of the previous case, so that "no device" really finds none and no case
        // sees older bytes.
        unlink(SMBIOS_DEVICE_PATH);
        if (c.content != nullptr)
            put_device(*c.content);
        EXPECT_EQ(SmBiosInit(), -1);
        // The odd starting values, pointer 1 and count 7, show that a refused call clears both
        // outputs and does not leave them untouched.
        void *out = reinterpret_cast<void *>(1);
        int count = 7;
        EXPECT_EQ(SmbGetRecords(0, &out, &count), -1);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(count, 0);
        EXPECT_TRUE(walk_types().empty());
        // Without a table the lookups still return, with their "not found" values: null for a slot
        // and 0 for a port.
        EXPECT_EQ(SmbFindSlotByBus(0), nullptr);
        EXPECT_EQ(SmbGetNicPortNum(0, 0), 0);
    }
    // The same bytes with the anchor on the grid are accepted.
    put_device(good);
    // Also shows that the refusals above leave nothing behind: no close is needed before a good
    // device is accepted.
    EXPECT_EQ(SmBiosInit(), 0);
}

TEST_F(SmbiosTest, InitPassesOverRefusedAnchorToLaterOne)
{
    // First anchor: its table would run far past the bytes read.
    Bytes bad = smbfix::entry_point(0xF000, 0x1F, 1);
    // Padding to 64 bytes, a multiple of 16, puts the anchor of the good image on the 16-byte grid
    // where it can be found.
    bad.resize(64, 0);
    const Bytes good = smbfix::image({smbfix::slot(0x10, "Slot 7", 7, 0x42, 0x00)});
    bad.insert(bad.end(), good.begin(), good.end());
    put_device(bad);
    ASSERT_EQ(SmBiosInit(), 0);
    ASSERT_NE(SmbFindSlotByBus(0x42), nullptr);
    // Only the slot record of the second image is walked; nothing from the first entry point is
    // used.
    EXPECT_EQ(walk_types(), (std::vector<int>{9}));
}

// --- walk ------------------------------------------------------------------

TEST_F(SmbiosTest, WalkEndsAtRecordThatLeavesTheTable)
{
    // Two sound records come before the damaged one in each case. The second has no strings, so
    // the walk must also step over an empty string set correctly.
    const Bytes a = smbfix::record(0x80, 1, {1, 2}, {"alpha"});
    const Bytes b = smbfix::record(0x81, 2, {}, {});
    Bytes long_area = smbfix::record(0x82, 3, Bytes(10, 0));
    // A length of 200 would still fit in the bytes read, thanks to the 220 zeros appended below,
    // but not in the table.
    long_area[1] = 200; // formatted area past the end
    Bytes open_strings = smbfix::record(0x82, 3, {}, {"no end"});
    // A string set ends with an empty string, so two NULs follow "no end". Dropping the last one
    // leaves the set open exactly at the table's end.
    open_strings.pop_back(); // the set's final NUL lies outside the table
    Bytes short_header = smbfix::record(0x82, 3, {});
    // A record header takes 4 bytes: type, length and a two-byte handle. A length of 2 cannot be
    // stepped over sensibly, so the walk has to stop.
    short_header[1] = 2; // shorter than its own header
    Bytes cut_header = {0x82, 0x04};
    struct Case {
        const char *what;
        Bytes third;
    } cases[] = {
        {"formatted area past the end", long_area},
        {"string set past the end", open_strings},
        {"length below the header", short_header},
        {"header past the end", cut_header},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SmBiosClose();
        Bytes t = smbfix::table({a, b, c.third});
        // The length covers `t` alone, and the record count says 3. The walk yields two records
        // all the same, so the count does not override the bounds.
        Bytes img = smbfix::entry_point(static_cast<uint16_t>(t.size()), 0x1F, 3);
        img.insert(img.end(), t.begin(), t.end());
        // Bytes read beyond the table that would complete the record.
        img.insert(img.end(), 220, 0);
        put_device(img);
        ASSERT_EQ(SmBiosInit(), 0);
        EXPECT_EQ(walk_types(), (std::vector<int>{0x80, 0x81}));
        uint8_t *rec = nullptr;
        // A search by type follows the same bounds as the walk: the damaged 0x82 record is not
        // found either.
        EXPECT_EQ(SmbFindRecord(0x82, 0, &rec), 0);
    }
}

TEST_F(SmbiosTest, FindRecordCountsRecordsOfItsType)
{
    load({smbfix::slot(0x90, "A", 1, 1, 0), smbfix::bios(0x01, "V", "1", "D", 0x0F),
          smbfix::slot(0x91, "B", 2, 2, 0), smbfix::slot(0x92, "C", 3, 3, 0)});
    uint8_t *rec = nullptr;
    // The index counts from 0 within the type. Slot 2 is the record with handle 0x92, although it
    // is fourth in the table, because the BIOS record in between is not counted.
    ASSERT_EQ(SmbFindRecord(9, 2, &rec), 1);
    // The handle sits at offset 2 of the record, low byte first.
    EXPECT_EQ(get_le16(rec + 2), 0x92);
    ASSERT_EQ(SmbFindRecord(0, 0, &rec), 1);
    EXPECT_EQ(get_le16(rec + 2), 0x01);
    // One past the last of the three slots.
    EXPECT_EQ(SmbFindRecord(9, 3, &rec), 0);
    EXPECT_EQ(SmbFindRecord(41, 0, &rec), 0);
}

// --- strings ---------------------------------------------------------------

TEST_F(SmbiosTest, StringsByNumber)
{
    load({smbfix::record(0x80, 1, {1, 2}, {"first", "sec\tond", "caf\xe9"}),
          smbfix::record(0x81, 2, {})});
    uint8_t *rec = nullptr;
    ASSERT_EQ(SmbFindRecord(0x80, 0, &rec), 1);
    const uint8_t len = rec[1];
    // The raw reads come first for a reason: SmbString() rewrites the image, so after it has run,
    // SmbRawString() no longer shows the original tab.
    EXPECT_STREQ(SmbRawString(rec, 1), "first");
    EXPECT_STREQ(SmbRawString(rec, 2), "sec\tond");
    // String numbers start at 1, and 0 stands for "no string". Both 0 and a number past the last
    // string give "" from the raw reader and "Undefined" from SmbString().
    EXPECT_STREQ(SmbRawString(rec, 0), "");
    EXPECT_STREQ(SmbRawString(rec, 4), "");
    EXPECT_STREQ(SmbString(rec, len, 0), "Undefined");
    EXPECT_STREQ(SmbString(rec, len, 4), "Undefined");
    EXPECT_STREQ(SmbString(rec, len, 1), "first");
    // Non-printable characters become "." in the image itself.
    EXPECT_STREQ(SmbString(rec, len, 2), "sec.ond");
    EXPECT_STREQ(SmbRawString(rec, 2), "sec.ond");
    EXPECT_STREQ(SmbString(rec, len, 3), "caf.");

    // A record without strings is followed by its terminating NULs alone, so even number 1 is
    // missing.
    ASSERT_EQ(SmbFindRecord(0x81, 0, &rec), 1);
    EXPECT_STREQ(SmbString(rec, rec[1], 1), "Undefined");
    EXPECT_STREQ(SmbRawString(rec, 1), "");
}

TEST_F(SmbiosTest, StringThreeOfRecordWithTwo)
{
    // The second record follows directly after the strings of the first. A reader that ran past
    // the end of the set would return bytes of that record as string 3.
    load({smbfix::record(0x80, 1, {}, {"one", "two"}),
          smbfix::record(0x81, 2, {}, {"three-of-next"})});
    uint8_t *rec = nullptr;
    ASSERT_EQ(SmbFindRecord(0x80, 0, &rec), 1);
    EXPECT_STREQ(SmbString(rec, rec[1], 3), "Undefined");
    EXPECT_STREQ(SmbRawString(rec, 3), "");
}

// --- elements --------------------------------------------------------------

TEST_F(SmbiosTest, BiosElements)
{
    // The byte after the date is the ROM size byte, with a different edge in each record. The last
    // record is also shortened to 20 bytes.
    load({smbfix::bios(0x10, "Acme BIOS", "2.10", "03/01/2024", 0x0F),
          smbfix::bios(0x11, "B", "1", "D", 0xFF), smbfix::bios(0x12, "C", "1", "D", 0x00),
          smbfix::bios(0x13, "D", "1", "D", 0x7F, 20)});
    auto bios = records<SmbBiosInfo>(0);
    ASSERT_EQ(bios.size(), 4u);
    EXPECT_EQ(bios[0].handle, 0x10);
    EXPECT_EQ(bios[0].length, 24);
    EXPECT_STREQ(bios[0].vendor, "Acme BIOS");
    EXPECT_STREQ(bios[0].version, "2.10");
    EXPECT_STREQ(bios[0].releaseDate, "03/01/2024");
    EXPECT_EQ(bios[0].address, 0xE800u);
    const uint8_t chars[8] = {0x80, 0x98, 0x8B, 0x3F, 0x01, 0x00, 0x11, 0x00};
    EXPECT_EQ(memcmp(bios[0].characteristics, chars, 8), 0);
    EXPECT_EQ(bios[0].extCharacteristics1, 0x03);
    EXPECT_EQ(bios[0].extCharacteristics2, 0x0D);
    // ROM size: (byte 9 as a signed number + 1) * 64.
    EXPECT_EQ(bios[0].romSize, 1024);
    // 0xFF is -1 as a signed byte, so (-1 + 1) * 64 = 0; read as unsigned it would give 16384. The
    // other results are 0x00: 1 * 64 = 64, and 0x7F: 128 * 64 = 8192.
    EXPECT_EQ(bios[1].romSize, 0);
    EXPECT_EQ(bios[2].romSize, 64);
    EXPECT_EQ(bios[3].romSize, 8192);
    // Length 20: no extended characteristics.
    EXPECT_EQ(bios[3].extCharacteristics1, 0);
    EXPECT_EQ(bios[3].extCharacteristics2, 0);
}

TEST_F(SmbiosTest, BiosDump)
{
    load({smbfix::bios(0x10, "Acme BIOS", "2.10", "03/01/2024", 0x0F)});
    auto bios = records<SmbBiosInfo>(0);
    ASSERT_EQ(bios.size(), 1u);
    // The whole text is compared, spacing included. Bytes print in hex without leading zeros, so
    // 0x01 appears as 0x1, while the ROM size is decimal.
    EXPECT_EQ(capture_stdout([&] { SmbDumpBiosInfo(&bios[0]); }),
              "SMBios Info record  (Type 0)\n"
              "   vendor                 : Acme BIOS\n"
              "   version                : 2.10\n"
              "   releaseDate            : 03/01/2024\n"
              "   address                : 0xe800\n"
              "   romSize                : 1024\n"
              "   characteristics[0]     : 0x80\n"
              "   characteristics[1]     : 0x98\n"
              "   characteristics[2]     : 0x8b\n"
              "   characteristics[3]     : 0x3f\n"
              "   characteristics[4]     : 0x1\n"
              "   characteristics[5]     : 0x0\n"
              "   characteristics[6]     : 0x11\n"
              "   characteristics[7]     : 0x0\n"
              "   extCharacteristics1    : 0x3\n"
              "   extCharacteristics2    : 0xd\n"
              "\n");
}

// Each byte equals its position, so any change of byte order shows directly in the printed UUID.
const uint8_t plain_uuid[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

TEST_F(SmbiosTest, SystemElementsByRecordLength)
{
    // The pairs are offset and value: offsets 4, 5 and 6 hold string numbers 1, 2 and 3. The
    // strings are there, yet a record of length 7 yields an empty manufacturer.
    Bytes seven =
        smbfix::record(1, 0x07, smbfix::body(7, {{4, 1}, {5, 2}, {6, 3}}), {"M", "P", "V"});
    // The lengths grow past one step after another: 8 brings the four leading strings, 25 adds the
    // UUID and wakeup type, and 27 adds the SKU and family.
    load({seven, smbfix::system_info(0x08, plain_uuid, 8),
          smbfix::system_info(0x24, plain_uuid, 24), smbfix::system_info(0x25, plain_uuid, 25),
          smbfix::system_info(0x27, plain_uuid, 27)});
    auto sys = records<SmbSystemInfo>(1);
    ASSERT_EQ(sys.size(), 5u);

    EXPECT_STREQ(sys[0].manufacturer, "");
    EXPECT_EQ(sys[0].length, 7);

    // Lengths 8 and 24 give the same result. The UUID fills bytes 8 to 23, but the wakeup type is
    // byte 24, and the reader takes neither before the record reaches 25 bytes.
    for (int i : {1, 2}) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(sys[i].manufacturer, "Acme Servers");
        EXPECT_STREQ(sys[i].productName, "RX-2000 Gen5");
        EXPECT_STREQ(sys[i].version, "Rev B");
        EXPECT_STREQ(sys[i].serialNumber, "SN12345");
        EXPECT_STREQ(sys[i].uuid, "");
        EXPECT_EQ(sys[i].wakeupType, 0);
        EXPECT_STREQ(sys[i].sku, "");
    }

    EXPECT_STREQ(sys[3].serialNumber, "SN12345");
    // The first three groups are stored low byte first, so 00 01 02 03 prints as 03020100. The
    // last eight bytes keep their stored order.
    EXPECT_STREQ(sys[3].uuid, "03020100-0504-0706-0809-0a0b0c0d0e0f");
    EXPECT_EQ(sys[3].wakeupType, 6);
    EXPECT_STREQ(sys[3].sku, ".");
    EXPECT_STREQ(sys[3].family, "");

    EXPECT_STREQ(sys[4].uuid, "03020100-0504-0706-0809-0a0b0c0d0e0f");
    EXPECT_STREQ(sys[4].sku, "SKU-77");
    EXPECT_STREQ(sys[4].family, "RX Family");

    // The dump leaves out the UUID and the family, although this element has both.
    EXPECT_EQ(capture_stdout([&] { SmbDumpSystemInfo(&sys[4]); }),
              "System Information record  (Type 1)\n"
              "   Manufacturer     : Acme Servers\n"
              "   Product Name     : RX-2000 Gen5\n"
              "   Version          : Rev B\n"
              "   SerialNumber     : SN12345\n"
              "   Wakeup Type      : 6\n"
              "   SKU              : SKU-77\n");
}

TEST_F(SmbiosTest, UuidGroupsReversedOnlyForTheOddVersionWord)
{
    // Bytes 6 and 7 form a word with byte 6 low: 0x11, 0xD0 reads as 0xD011. That word decides the
    // order of the first three groups. Normally 44 33 22 11 prints as 11223344; in the reversed
    // case it prints as 44332211. The last eight bytes are the same in all four cases.
    struct Case {
        uint8_t b6, b7; // UUID bytes 6 and 7 (the third group, little-endian)
        const char *text;
    } cases[] = {
        // 0xD011: reversed.
        {0x11, 0xD0, "44332211-6655-11d0-8899-aabbccddeeff"},
        // 0xD1D1 holds all of 0x11D0: kept.
        {0xD1, 0xD1, "11223344-5566-d1d1-8899-aabbccddeeff"},
        // 0x4011 lacks 0xD011: kept.
        {0x11, 0x40, "11223344-5566-4011-8899-aabbccddeeff"},
        // 0: kept.
        {0x00, 0x00, "11223344-5566-0000-8899-aabbccddeeff"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Needed before each load, or the UUID of the first case would be read four times.
        SmBiosClose();
        const uint8_t uuid[16] = {0x44, 0x33, 0x22, 0x11, 0x66, 0x55, c.b6, c.b7,
                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
        load({smbfix::system_info(1, uuid)});
        auto sys = records<SmbSystemInfo>(1);
        ASSERT_EQ(sys.size(), 1u);
        EXPECT_STREQ(sys[0].uuid, c.text);
    }
}

TEST_F(SmbiosTest, SlotElementsAndDump)
{
    // After the designation come the slot id, the bus and the device/function byte; the trailing
    // 13 shortens the second record. Its bus 0x05 and device/function 0x10 must therefore not
    // appear in the element.
    load({smbfix::slot(0x0901, "PCIe Slot 1", 1, 0x03, 0x08),
          smbfix::slot(0x0902, "Old Slot", 2, 0x05, 0x10, 13)});
    auto slots = records<SmbSlot>(9);
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_STREQ(slots[0].designation, "PCIe Slot 1");
    EXPECT_EQ(slots[0].slotType, 0xA5);
    EXPECT_EQ(slots[0].busDataWidth, 0x0D);
    EXPECT_EQ(slots[0].currentUsage, 4);
    EXPECT_EQ(slots[0].slotLength, 4);
    EXPECT_EQ(slots[0].id, 1);
    EXPECT_EQ(slots[0].busNum, 0x03);
    EXPECT_EQ(slots[0].devFuncNum, 0x08);
    // Length 13: no segment, bus or device/function.
    EXPECT_EQ(slots[1].id, 2);
    // The segment starts at offset 13, so a record of length 13 ends just before it. Such a slot
    // reads as bus 0, device/function 0.
    EXPECT_EQ(slots[1].busNum, 0);
    EXPECT_EQ(slots[1].devFuncNum, 0);

    // The dump numbers records from 1 and prints handles as four hex digits, but the slot type in
    // decimal: 0xA5 appears as 165. The first block is compared in full, the second by its heading
    // and handle.
    const std::string out = capture_stdout([&] { SmbDumpSlots(slots.data(), 2); });
    const std::string first = "System Slot record #1  (Type 9)\n"
                              "   Handle              : 0x0901\n"
                              "   Length              : 17\n"
                              "   designation         : PCIe Slot 1\n"
                              "   type                : 165\n"
                              "   busDataWidth        : 13\n"
                              "   currentUsage        : 4\n"
                              "   length              : 4\n"
                              "   id                  : 1\n"
                              "   characteristics1    : 0x4\n"
                              "   characteristics2    : 0x1\n"
                              "   segmentGroupNum     : 0x0\n"
                              "   busNum              : 0x3\n"
                              "   devFuncNum          : 0x8\n"
                              "\n";
    EXPECT_EQ(out.substr(0, first.size()), first);
    EXPECT_NE(out.find("System Slot record #2  (Type 9)\n   Handle              : 0x0902\n"),
              std::string::npos);
}

TEST_F(SmbiosTest, ServerSystemIdOnlyFromFiveByteRecords)
{
    // The header is 4 bytes, so one body byte makes a record of length 5 and two make 6. The
    // longer one still counts as an element, but its string stays empty.
    load({smbfix::record(195, 1, {1}, {"QX-SYSTEM-ID-0123456789-ABCDEFGHIJ"}),
          smbfix::record(195, 2, {1, 0}, {"ignored"})});
    auto ids = records<SmbServerSystemId>(195);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_STREQ(ids[0].serverSystemIdStr, "QX-SYSTEM-ID-0123456789-ABCDEFG"); // cut to 31
    EXPECT_STREQ(ids[1].serverSystemIdStr, "");
    // The dump prints only when it is given a single element; with a count of 2 it writes nothing,
    // even though the first one has an id.
    EXPECT_EQ(capture_stdout([&] { SmbDumpServerSystemId(ids.data(), 2); }), "");
    EXPECT_EQ(capture_stdout([&] { SmbDumpServerSystemId(ids.data(), 1); }),
              "   serverSystemIdStr          : QX-SYSTEM-ID-0123456789-ABCDEFG\n");
}

TEST_F(SmbiosTest, EnclosureElementsAndDump)
{
    // Offsets 4, 5, 6, 7 and 10 hold string numbers, while 8 and 9 hold the bay counts themselves.
    // The second record is one byte short of the 11 that the reader needs.
    load({smbfix::record(
              204, 1, smbfix::body(11, {{4, 1}, {5, 2}, {6, 3}, {7, 4}, {8, 16}, {9, 9}, {10, 5}}),
              {"Rack 12", "Enclosure A", "QX7000", "300", "ENC-SN-1"}),
          smbfix::record(204, 2, smbfix::body(10, {{4, 1}}), {"Short Rack"})});
    auto encl = records<SmbEnclosure>(204);
    ASSERT_EQ(encl.size(), 2u);
    EXPECT_STREQ(encl[0].rackName, "Rack 12");
    EXPECT_STREQ(encl[0].enclosureName, "Enclosure A");
    EXPECT_STREQ(encl[0].enclosureModel, "QX7000");
    // The bay number is stored as text, here string 4, "300". It is converted to a number and kept
    // in one byte: 300 - 256 = 44, the value the dump prints too.
    EXPECT_EQ(encl[0].enclosureBayNumber, 300 % 256);
    EXPECT_EQ(encl[0].totalEnclosureBays, 16);
    EXPECT_EQ(encl[0].usedEnclosureBays, 9);
    EXPECT_STREQ(encl[0].enclosureSerialNumber, "ENC-SN-1");
    EXPECT_STREQ(encl[1].rackName, ""); // length 10: header only

    EXPECT_EQ(capture_stdout([&] { SmbDumpEnclosure(encl.data(), 1); }),
              "   totalEnclosureBays     : 16\n"
              "   usedEnclosureBays      : 9\n"
              "   rackName               : Rack 12\n"
              "   enclosureName          : Enclosure A\n"
              "   enclosureModel         : QX7000\n"
              "   enclosureBayNumber     : 44\n"
              "   enclosureSerialNumber  : ENC-SN-1\n"
              "\n");
}

// A type-222 record of `entries` 16-byte port maps.
Bytes yrx_record(uint16_t handle, int entries, uint8_t version = 0x02)
{
    // Two leading bytes, the first of them the version, then 16 bytes per entry: eight items of
    // two bytes. With the 4-byte header, two entries make 4 + 2 + 32 = 38 bytes.
    Bytes b(2 + 16 * entries, 0);
    b[0] = version;
    for (int e = 0; e < entries; e++) {
        for (int i = 0; i < 8; i++) {
            // The low half of this byte is the port number and the high half the mezzanine. For e
            // = 0 it is 0x11, for e = 3 it is 0x14: port 4 with the high half still 1. The byte
            // after it holds the item's own index as the bay offset.
            b[2 + 16 * e + 2 * i] = static_cast<uint8_t>(0x11 + e); // mezzanine 1+e, port 1+e
            b[2 + 16 * e + 2 * i + 1] = static_cast<uint8_t>(i);
        }
    }
    return smbfix::record(222, handle, b);
}

TEST_F(SmbiosTest, YrxTableOfLength38HasTwoEntriesAndDumpsFour)
{
    Bytes rec = yrx_record(1, 2);
    ASSERT_EQ(rec[1], 38);
    // Entry 1, item 0: embedded device, port 3; double wide at offset 5.
    rec[4 + 2 + 16] = 0xF3;
    // 0x85 has the top bit set for double wide and 5 in the low bits as the offset. Index 4 + 2 +
    // 16 = 22 is the first byte of entry 1: header, two leading bytes, then entry 0.
    rec[4 + 2 + 16 + 1] = 0x85;
    // Entry 1, item 1: reserved connection.
    rec[4 + 2 + 16 + 2] = 0x50;
    // The other byte of item 1 keeps the 1 written by yrx_record(), which is why its offset prints
    // as 1 below.
    load({rec});
    auto yrx = records<SmbYrxTable>(222);
    ASSERT_EQ(yrx.size(), 1u);
    EXPECT_EQ(yrx[0].YrxTableVersion, 0x02);
    EXPECT_EQ(yrx[0].entryCount, 2);
    // The element holds the port byte undivided, 0x11; the dump splits it into port number and
    // mezzanine.
    EXPECT_EQ(yrx[0].entries[0][3].port, 0x11);
    EXPECT_EQ(yrx[0].entries[0][3].bay, 3);
    // Entries past entryCount are zeroed, and the dump relies on this when it prints the unused
    // ones.
    EXPECT_EQ(yrx[0].entries[2][0].port, 0);

    const std::string out = capture_stdout([&] { SmbDumpYrxTable(yrx.data(), 1); });
    EXPECT_EQ(out.substr(0, out.find(" YrxConnectorEntry")),
              "   YrxTableVersion            : 0x2\n"
              "   Total YrXEntries           : 2\n"
              "   recordCount 1, maxyrxconnectorentry 4, maxbays 8\n");
    // Cuts out the text between one item's heading and the next, so a block can be compared by
    // itself. It returns "missing" when the heading is absent; the last block runs to the end of
    // the output.
    auto block = [&](int e, int i) {
        std::string head =
            " YrxConnectorEntry [" + std::to_string(e) + "] portMap[" + std::to_string(i) + "]:\n";
        size_t at = out.find(head);
        if (at == std::string::npos)
            return std::string("missing");
        // Starting one past `at` keeps the search from finding the same heading again.
        size_t next = out.find(" YrxConnectorEntry", at + 1);
        return out.substr(at + head.size(),
                          next == std::string::npos ? next : next - at - head.size());
    };
    EXPECT_EQ(block(0, 2), "   MEZZ Port Number   1\n"
                           "   Switch Port Connects to MEZZ# 1\n"
                           "   Port Offset from QTB bay   2\n"
                           "   Bay Width:  Single Wide\n");
    EXPECT_EQ(block(1, 0), "   MEZZ Port Number   3\n"
                           "   Switch Port Connects to Embedded Device on Virtual MEZZ\n"
                           "   Port Offset from QTB bay   5\n"
                           "   Bay Width:  Double Wide\n");
    EXPECT_EQ(block(1, 1), "   MEZZ Port Number   0\n"
                           "   Reserved Value\n"
                           "   Port Offset from QTB bay   1\n"
                           "   Bay Width:  Single Wide\n");
    // Entries 2 and 3 are not in the record, but the dump prints four whatever entryCount says.
    // Zero bytes show as "Not Connected". In the trace, 25 means entry 2, item 5.
    for (int e : {2, 3}) {
        for (int i = 0; i < 8; i++) {
            SCOPED_TRACE(e * 10 + i);
            EXPECT_EQ(block(e, i), "   MEZZ Port Number   0\n"
                                   "   Not Connected\n"
                                   "   Port Offset from QTB bay   0\n"
                                   "   Bay Width:  Single Wide\n");
        }
    }
    // There is no fifth block: the dump stops at its fixed maximum of four entries.
    EXPECT_EQ(block(4, 0), "missing");
}

TEST_F(SmbiosTest, YrxTableKeepsAtMostFourEntries)
{
    load({yrx_record(1, 5), smbfix::record(222, 2, {0x07, 0})});
    auto yrx = records<SmbYrxTable>(222);
    ASSERT_EQ(yrx.size(), 2u);
    // entryCount is the number in the record, not the number kept. Code that loops over entries
    // has to stop at four even when this says 5.
    EXPECT_EQ(yrx[0].entryCount, 5);
    // Entry 3 is the last one kept: 0x11 + 3 = 0x14. The fifth entry, with port byte 0x15, is
    // dropped.
    EXPECT_EQ(yrx[0].entries[3][7].port, 0x14);
    EXPECT_EQ(yrx[0].entries[3][7].bay, 7);
    // Length 6: a version and no entries.
    EXPECT_EQ(yrx[1].YrxTableVersion, 0x07);
    EXPECT_EQ(yrx[1].entryCount, 0);
}

TEST_F(SmbiosTest, GetRecordsRefusesOtherTypesAndAbsentOnes)
{
    load({smbfix::bios(0, "V", "1", "D", 0x0F), smbfix::onboard(0x29, "NIC", 1, 0, 0)});
    // Type 41 is in the table but is not offered as elements; type 204 is offered but absent here.
    // Callers cannot tell the two apart, since both give -1 with cleared outputs.
    for (uint8_t type : {41, 204, 2}) {
        SCOPED_TRACE(type);
        void *out = reinterpret_cast<void *>(1);
        int count = 9;
        EXPECT_EQ(SmbGetRecords(type, &out, &count), -1);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(count, 0);
    }
}

// --- lookups ---------------------------------------------------------------

TEST_F(SmbiosTest, PciLocationThroughSlotOrOnboardDevice)
{
    // A lookup goes from the PCI address to a slot or onboard record, and from its handle to the
    // 203 record that names it. 0xCB00 has the right bus but names handle 0x7777, so it is passed
    // over. 0xCB01 and 0xCB02 both match, and the first wins.
    load({smbfix::slot(0x0901, "Slot 1", 1, 0x03, 0x00),
          smbfix::onboard(0x2901, "Embedded NIC", 0x18, 0, 1),
          smbfix::correlation(0xCB00, 0x7777, 0x03, 0x00, 0, "other", "Not this one", "PN-0"),
          smbfix::correlation(0xCB01, 0x0901, 0x03, 0x00, 1, "NIC A", "Slot 1 Port 1", "PN-A"),
          smbfix::correlation(0xCB02, 0x0901, 0x03, 0x00, 1, "NIC A", "Later one", "PN-A"),
          smbfix::correlation(0xCB03, 0x2901, 0x18, 0x01, 2, "LOM", "Embedded 1", "PN-L")});
    // The location string belongs to the caller and has to be freed, unlike the results of the
    // other string lookups, which these tests leave alone.
    char *loc = SmbGetPciLocation(0x03, 0, 0);
    ASSERT_NE(loc, nullptr);
    EXPECT_STREQ(loc, "Slot 1 Port 1");
    free(loc);
    // Only a type-41 record describes bus 0x18.
    loc = SmbGetPciLocation(0x18, 0, 1);
    ASSERT_NE(loc, nullptr);
    EXPECT_STREQ(loc, "Embedded 1");
    free(loc);
    // The bus is right but function 2 is not described; a match on the bus alone is not enough.
    EXPECT_EQ(SmbGetPciLocation(0x18, 0, 2), nullptr);
    EXPECT_EQ(SmbGetPciLocation(0x44, 0, 0), nullptr);
}

TEST_F(SmbiosTest, DeviceRecordWithHandleZeroDescribesNothing)
{
    // The slot matches bus 3 and the 203 record does name its handle, but handle 0 counts as "no
    // device record found". The chain therefore breaks for the location and the linked string.
    load({smbfix::slot(0x0000, "Slot 0", 1, 0x03, 0x00),
          smbfix::correlation(0xCB01, 0x0000, 0x03, 0x00, 1, "NIC A", "Slot 0", "PN-A")});
    EXPECT_EQ(SmbGetPciLocation(0x03, 0, 0), nullptr);
    EXPECT_EQ(SmbGetLinkedString(0x03, 0, 0), nullptr);
    // Part number and PCI name fall back to the PCI function of the 203 record.
    EXPECT_STREQ(SmbGetPartNumber(0x03, 0, 0), "PN-A");
    EXPECT_STREQ(SmbGetPciName(0x03, 0, 0), "NIC A");
}

TEST_F(SmbiosTest, PartNumberAndPciNameThroughDeviceRecord)
{
    // The order of the records matters: the short one comes before the one that matches. The
    // trailing 35 is its length.
    load({smbfix::slot(0x0901, "Slot 1", 1, 0x03, 0x00),
          smbfix::correlation(0xCB00, 0x7777, 0, 0, 0, "short", "x", "PN-short", 35),
          smbfix::correlation(0xCB01, 0x0901, 0x03, 0x00, 1, "NIC A", "Slot 1", "PN-A")});
    // A record of length 35 or less stops the part number search.
    EXPECT_EQ(SmbGetPartNumber(0x03, 0, 0), nullptr);
    // The PCI name search passes over it.
    EXPECT_STREQ(SmbGetPciName(0x03, 0, 0), "NIC A");
}

TEST_F(SmbiosTest, PartNumberAndPciNameThroughPciFunction)
{
    debug_all_and_mark();
    // No slot or onboard record exists here, so the lookups compare bus and device/function with
    // the 203 records themselves. 0x11 is device 2, function 1 (2 * 8 + 1), and 0x12 is device 2,
    // function 2.
    load({smbfix::correlation(0xCB01, 0x0901, 0x05, 0x11, 1, "NIC B", "Slot 5", "PN-B"),
          smbfix::correlation(0xCB02, 0x0902, 0x05, 0x12, 2, "NIC C", "Slot 5", "PN-C")});
    EXPECT_STREQ(SmbGetPartNumber(0x05, 2, 2), "PN-C");
    EXPECT_STREQ(SmbGetPciName(0x05, 2, 1), "NIC B");
    EXPECT_EQ(SmbGetPartNumber(0x05, 2, 3), nullptr);
    const auto texts = log_texts();
    // Two part number lookups ran, one found and one not, and each logged its length message once,
    // although the table holds two 203 records.
    EXPECT_EQ(log_count(texts, "smbios: SmbGetPartNumber: Type 203 record length is [40]."), 2);
    EXPECT_EQ(log_count(texts, "smbios: SmbGetPartNumber: Using Type 203 record (DEVICE "
                               "CORRELATION) to find Part Number..."),
              2);
    EXPECT_EQ(log_count(texts, "smbios: SmbGetPciName: Using Type 203 record (DEVICE "
                               "CORRELATION) to find PCI name..."),
              1);

    // A first 203 record of length 39 carries no PCI function.
    SmBiosClose();
    // Starts the log afresh, so that the counts below cover the second table only.
    log_mark();
    load({smbfix::correlation(0xCB01, 0x0901, 0x05, 0x11, 1, "NIC B", "Slot 5", "PN-B", 39),
          smbfix::correlation(0xCB02, 0x0902, 0x05, 0x12, 2, "NIC C", "Slot 5", "PN-C")});
    // The second 203 record is long enough and matches function 2, but the first one decides
    // whether PCI functions can be used at all.
    EXPECT_EQ(SmbGetPartNumber(0x05, 2, 2), nullptr);
    EXPECT_EQ(SmbGetPciName(0x05, 2, 2), nullptr);
    const auto later = log_texts();
    EXPECT_EQ(log_count(later, "smbios: SmbGetPartNumber: PCI Info not yet implemented in Type "
                               "203.  Return NULL for Part Number."),
              1);
    EXPECT_EQ(log_count(later, "smbios: SmbGetPciName: PCI Info not yet implemented in Type "
                               "203.  Return NULL for PCI name."),
              1);
}

TEST_F(SmbiosTest, LinkedStringPairsCorrelationWithType240)
{
    // A type-240 record names the handle of a 203 record. For bus 3 the path is slot 0x0901, then
    // 0xCB01, which no link names, then 0xCB02 and its link 0xF002. The links stand in the
    // opposite order to the slots, so pairing by position would give the wrong text.
    load({smbfix::slot(0x0901, "Slot 1", 1, 0x03, 0x00),
          smbfix::slot(0x0902, "Slot 2", 2, 0x04, 0x00),
          smbfix::correlation(0xCB01, 0x0901, 0x03, 0, 1, "A", "Slot 1", "PN-A"),
          smbfix::correlation(0xCB02, 0x0901, 0x03, 0, 1, "A", "Slot 1", "PN-A"),
          smbfix::correlation(0xCB03, 0x0902, 0x04, 0, 1, "B", "Slot 2", "PN-B"),
          smbfix::link(0xF001, 0xCB03, "linked to slot 2"),
          smbfix::link(0xF002, 0xCB02, "linked to slot 1")});
    // The first 203 record of slot 1 has no partner; the second has.
    EXPECT_STREQ(SmbGetLinkedString(0x03, 0, 0), "linked to slot 1");
    EXPECT_STREQ(SmbGetLinkedString(0x04, 0, 0), "linked to slot 2");
    EXPECT_EQ(SmbGetLinkedString(0x05, 0, 0), nullptr);
}

TEST_F(SmbiosTest, DriveLocationByTrimmedSerialPrefix)
{
    // The stored serials carry padding: leading blanks or "**", and extra text after the serial.
    // They are trimmed before the compare, and the wanted serial has to match from the start, so
    // "SN-ABC" finds "SN-ABC123".
    load({smbfix::drive(0xF201, "  WD-1234  (old)", "second 1", "Bay 1"),
          smbfix::drive(0xF202, "**SN-ABC123 ##", "second 2", "Bay 3")});
    // Called after load(), so that messages from reading the table stay out of the exact list
    // below.
    debug_all_and_mark();
    EXPECT_STREQ(SmbGetHdLoc("SN-ABC"), "Bay 3");
    // The log shows serials as stored, before trimming, including that of the first drive, which
    // did not match.
    EXPECT_EQ(log_texts(), (std::vector<std::string>{
                               "ide_vmware: SmbGetHdLoc(): Serial=  WD-1234  (old)",
                               "ide_vmware: SmbGetHdLoc(): Serial=**SN-ABC123 ##",
                               "ide_vmware: SmbGetHdLoc(): hdloc=Bay 3",
                           }));
    EXPECT_STREQ(SmbGetHdLoc("WD-1234"), "Bay 1");
    // "ABC123" does occur in the second serial, but not at its start.
    EXPECT_EQ(SmbGetHdLoc("ABC123"), nullptr);
    EXPECT_EQ(SmbGetHdLoc("WD-1234  (old)"), nullptr); // cut at the two blanks
    EXPECT_STREQ(SmbGetDriveString("SN-ABC123"), "second 2");
    EXPECT_STREQ(SmbGetDriveString("WD"), "second 1");
}

TEST_F(SmbiosTest, DriveSearchesStopAtShortRecords)
{
    // The last argument is the record length. The location search needs more than 43 bytes and
    // gives up at the first shorter record, so the good record behind it is never reached.
    load({smbfix::drive(0xF201, "SN-1", "two", "loc", 43),
          smbfix::drive(0xF202, "SN-2", "two-2", "loc-2", 44)});
    // Length 43 stops the location search but not the second-string one.
    EXPECT_EQ(SmbGetHdLoc("SN-2"), nullptr);
    EXPECT_STREQ(SmbGetDriveString("SN-2"), "two-2");
    SmBiosClose();
    // At 41 bytes the second-string search stops as well, so "SN-2" is no longer found.
    load({smbfix::drive(0xF201, "SN-1", "two", "loc", 41),
          smbfix::drive(0xF202, "SN-2", "two-2", "loc-2", 44)});
    EXPECT_EQ(SmbGetDriveString("SN-2"), nullptr);
}

TEST_F(SmbiosTest, NicPortFromNicInfoThenCorrelation)
{
    // Device and function share one byte: 1 * 8 + 1 = 9.
    const uint8_t devfn = 0x09; // device 1, function 1
    // The type-233 record is tried first, but only if the table has a 203 record: without one, its
    // port 5 is ignored and the result is 0. Port 0 in a 233 record counts as not found, and the
    // search does not go on to the second one with port 9. The 203 record for the same bus and
    // function then supplies port 2, unless it is only 39 bytes long.
    struct Case {
        const char *what;
        std::vector<Bytes> recs;
        uint8_t port;
        std::vector<std::string> messages; // in order, after the first one
    } cases[] = {
        {"no 203 record", {smbfix::nic_info(0xE901, 0x21, devfn, 5)}, 0, {}},
        {"233 port",
         {smbfix::correlation(0xCB01, 1, 0x21, devfn, 2, "n", "l", "p"),
          smbfix::nic_info(0xE901, 0x21, devfn, 5)},
         5,
         {"Using Type 233 record (NIC_INFO)...", "NIC FOUND in Type 233 record (NIC_INFO)..."}},
        {"233 port 0, then 203",
         {smbfix::correlation(0xCB00, 1, 0x22, devfn, 7, "n", "l", "p"),
          smbfix::correlation(0xCB01, 1, 0x21, devfn, 2, "n", "l", "p"),
          smbfix::nic_info(0xE901, 0x21, devfn, 0), smbfix::nic_info(0xE902, 0x21, devfn, 9)},
         2,
         {"Using Type 233 record (NIC_INFO)...", "NIC FOUND in Type 233 record (NIC_INFO)...",
          "NIC NOT FOUND in Type 233 record (NIC_INFO)!",
          "Using Type 203 record (DEVICE CORRELATION)...",
          "NIC FOUND in Type 203 record (DEVICE CORRELATION)..."}},
        {"233 port 0, short 203",
         {smbfix::correlation(0xCB01, 1, 0x21, devfn, 2, "n", "l", "p", 39),
          smbfix::nic_info(0xE901, 0x21, devfn, 0)},
         0,
         {"Using Type 233 record (NIC_INFO)...", "NIC FOUND in Type 233 record (NIC_INFO)...",
          "NIC NOT FOUND in Type 233 record (NIC_INFO)!"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the table of the previous case; otherwise load() would succeed while keeping the
        // old records.
        SmBiosClose();
        load(c.recs);
        // Marks the log after loading, because the comparison below is exact and loading logs
        // messages of its own.
        debug_all_and_mark();
        EXPECT_EQ(SmbGetNicPortNum(0x21, devfn), c.port);
        std::vector<std::string> want{"smbios: SmbGetNicPortNum: for PCI bus [0x21] devfunc "
                                      "[0x9]..."};
        for (const std::string &m : c.messages)
            want.push_back("smbios: SmbGetNicPortNum: " + m);
        // Comparing the whole list also checks the order of the steps, and that a case with no
        // further messages stops after the first.
        EXPECT_EQ(log_texts(), want);
    }
}

} // namespace
