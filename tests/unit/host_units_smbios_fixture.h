// Builder of SMBIOS fixtures for the table reader's tests: records (header,
// formatted area, string set), a structure table, and a device image with a
// real SMBIOS 2.x entry point (both checksums, "_DMI_" area, table address
// pointing right behind it) so that dmidecode --from-dump reads the same
// bytes as the reader.
#pragma once

#include "utils/byte_order.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace smbfix
{

using Bytes = std::vector<uint8_t>;

// One record: `body` is the formatted area after the 4-byte header, so the
// record's length byte is 4 + body.size(). No strings: the set is two NULs.
inline Bytes record(uint8_t type, uint16_t handle, const Bytes &body,
                    const std::vector<std::string> &strings = {})
{
    Bytes r{type, static_cast<uint8_t>(4 + body.size()), 0, 0};
    put_le16(r.data() + 2, handle);
    r.insert(r.end(), body.begin(), body.end());
    for (const std::string &s : strings) {
        r.insert(r.end(), s.begin(), s.end());
        r.push_back(0);
    }
    if (strings.empty())
        r.push_back(0);
    r.push_back(0);
    return r;
}

// A body of `n` zero bytes with the given (offset from record start, value)
// bytes set; offsets count from the start of the record, as the tables of
// the format do.
inline Bytes body(size_t length, std::initializer_list<std::pair<size_t, uint8_t>> bytes)
{
    Bytes b(length - 4, 0);
    for (const auto &[off, v] : bytes)
        b.at(off - 4) = v;
    return b;
}

inline void set16(Bytes &b, size_t record_off, uint16_t v)
{
    put_le16(b.data() + record_off - 4, v);
}

// Type 0, BIOS information, 24 bytes (SMBIOS 2.4 layout).
inline Bytes bios(uint16_t handle, const std::string &vendor, const std::string &version,
                  const std::string &date, uint8_t rom_size, size_t length = 24)
{
    Bytes b = body(length, {{4, 1}, {5, 2}, {8, 3}, {9, rom_size}});
    set16(b, 6, 0xE800);
    const uint8_t chars[8] = {0x80, 0x98, 0x8B, 0x3F, 0x01, 0x00, 0x11, 0x00};
    for (size_t i = 0; i < 8 && 10 + i < length; i++)
        b[10 + i - 4] = chars[i];
    if (length > 19) {
        b[18 - 4] = 0x03;
        b[19 - 4] = 0x0D;
    }
    return record(0, handle, b, {vendor, version, date});
}

// Type 1, system information; `length` 27 carries SKU and family.
inline Bytes system_info(uint16_t handle, const uint8_t (&uuid)[16], size_t length = 27)
{
    Bytes b = body(length, {{4, 1}, {5, 2}, {6, 3}, {7, 4}});
    if (length >= 25) {
        for (size_t i = 0; i < 16; i++)
            b[8 + i - 4] = uuid[i];
        b[24 - 4] = 6; // wake-up: power switch
    }
    std::vector<std::string> strings{"Acme Servers", "RX-2000 Gen5", "Rev B", "SN12345"};
    if (length >= 27) {
        b[25 - 4] = 5;
        b[26 - 4] = 6;
        strings.push_back("SKU-77");
        strings.push_back("RX Family");
    }
    return record(1, handle, b, strings);
}

// Type 9, system slot, 17 bytes (segment, bus and device/function).
inline Bytes slot(uint16_t handle, const std::string &designation, uint16_t id, uint8_t bus,
                  uint8_t devfn, size_t length = 17)
{
    Bytes b = body(length, {{4, 1},
                            {5, 0xA5}, // PCI Express
                            {6, 0x0D}, // x16
                            {7, 0x04}, // in use
                            {8, 0x04}, // long
                            {11, 0x04},
                            {12, 0x01}});
    set16(b, 9, id);
    if (length >= 17) {
        set16(b, 13, 0);
        b[15 - 4] = bus;
        b[16 - 4] = devfn;
    }
    return record(9, handle, b, {designation});
}

// Type 41, onboard device (extended), 11 bytes.
inline Bytes onboard(uint16_t handle, const std::string &designation, uint8_t bus, uint8_t dev,
                     uint8_t fn)
{
    Bytes b = body(11, {{4, 1}, {5, 0x85}, {6, 1}, {9, bus}});
    b[10 - 4] = static_cast<uint8_t>(dev << 3 | fn);
    return record(41, handle, b, {designation});
}

// Type 203, device correlation, 40 bytes: describes `device_handle` and the
// PCI function bus:devfn, with strings 1 PCI name, 2 PCI location, 3 part
// number.
inline Bytes correlation(uint16_t handle, uint16_t device_handle, uint8_t bus, uint8_t devfn,
                         uint8_t nic_port, const std::string &pci_name, const std::string &location,
                         const std::string &part, size_t length = 40)
{
    Bytes b(length - 4, 0);
    auto put = [&](size_t off, uint8_t v) {
        if (off < length)
            b[off - 4] = v;
    };
    if (length >= 6)
        set16(b, 4, device_handle);
    put(25, nic_port);
    put(30, 1);
    put(31, 2);
    put(34, 3);
    put(38, bus);
    put(39, devfn);
    return record(203, handle, b, {pci_name, location, part});
}

// Type 233, NIC information, 41 bytes.
inline Bytes nic_info(uint16_t handle, uint8_t bus, uint8_t devfn, uint8_t port)
{
    return record(233, handle, body(41, {{6, bus}, {7, devfn}, {40, port}}));
}

// Type 240: refers to a type-203 record, string 1 at byte 10.
inline Bytes link(uint16_t handle, uint16_t correlation_handle, const std::string &text)
{
    Bytes b = body(11, {{10, 1}});
    set16(b, 4, correlation_handle);
    return record(240, handle, b, {text});
}

// Type 242, drive record, `length` bytes: strings serial (39), second (40),
// location (42).
inline Bytes drive(uint16_t handle, const std::string &serial, const std::string &second,
                   const std::string &location, size_t length = 44)
{
    Bytes b(length - 4, 0);
    auto put = [&](size_t off, uint8_t v) {
        if (off < length)
            b[off - 4] = v;
    };
    put(39, 1);
    put(40, 2);
    put(42, 3);
    return record(242, handle, b, {serial, second, location});
}

inline Bytes end_of_table(uint16_t handle)
{
    return record(127, handle, {});
}

inline Bytes table(const std::vector<Bytes> &records)
{
    Bytes t;
    for (const Bytes &r : records)
        t.insert(t.end(), r.begin(), r.end());
    return t;
}

constexpr size_t EP_LENGTH = 0x1F;

inline uint8_t checksum(const uint8_t *p, size_t n)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < n; i++)
        sum = static_cast<uint8_t>(sum + p[i]);
    return static_cast<uint8_t>(-sum);
}

// A 31-byte SMBIOS 2.8 entry point for a table of `table_length` bytes and
// `count` records at `table_address`.
inline Bytes entry_point(uint16_t table_length, uint32_t table_address, uint16_t count,
                         uint16_t max_record = 0x100)
{
    Bytes ep(EP_LENGTH, 0);
    ep[0] = '_', ep[1] = 'S', ep[2] = 'M', ep[3] = '_';
    ep[5] = EP_LENGTH;
    ep[6] = 2, ep[7] = 8;
    put_le16(ep.data() + 8, max_record);
    ep[0x10] = '_', ep[0x11] = 'D', ep[0x12] = 'M', ep[0x13] = 'I', ep[0x14] = '_';
    put_le16(ep.data() + 0x16, table_length);
    put_le32(ep.data() + 0x18, table_address);
    put_le16(ep.data() + 0x1C, count);
    ep[0x1E] = 0x28;
    ep[0x15] = checksum(ep.data() + 0x10, 0x0F);
    ep[4] = checksum(ep.data(), EP_LENGTH);
    return ep;
}

// A device image: `offset` bytes of filler, the entry point, then the table
// of `records` right behind it.
inline Bytes image(const std::vector<Bytes> &records, size_t offset = 0)
{
    Bytes t = table(records);
    Bytes img(offset, 0xAA);
    Bytes ep =
        entry_point(static_cast<uint16_t>(t.size()), static_cast<uint32_t>(offset + EP_LENGTH),
                    static_cast<uint16_t>(records.size()));
    img.insert(img.end(), ep.begin(), ep.end());
    img.insert(img.end(), t.begin(), t.end());
    return img;
}

inline bool write_file(const std::string &path, const Bytes &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

} // namespace smbfix
