// Writes seed inputs for smbios_fuzz into the directory given as argument:
// tables built with the tests' SMBIOS fixture builder, holding every record
// type the reader looks at, in both input forms of the fuzz target (odd
// first byte: a whole device image; even: a table behind an entry point).
#include "tests/unit/host_units_smbios_fixture.h"

#include <string>

namespace
{

using smbfix::Bytes;

const uint8_t uuid[16] = {0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x11, 0xD0,
                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

std::vector<Bytes> all_types()
{
    Bytes yrx(34, 0);
    for (size_t i = 2; i < yrx.size(); i++)
        yrx[i] = static_cast<uint8_t>(i * 37);
    return {
        smbfix::bios(0x0000, "Acme", "1.0", "01/01/2024", 0x0F),
        smbfix::system_info(0x0100, uuid),
        smbfix::slot(0x0901, "Slot 1", 1, 0x03, 0x00),
        smbfix::onboard(0x2901, "NIC", 0x18, 0, 1),
        smbfix::correlation(0xCB01, 0x0901, 0x03, 0x00, 1, "Name", "Loc", "Part"),
        smbfix::correlation(0xCB02, 0x2901, 0x18, 0x01, 2, "Name2", "Loc2", "Part2"),
        smbfix::nic_info(0xE901, 0x18, 0x01, 0),
        smbfix::link(0xF001, 0xCB02, "linked"),
        smbfix::drive(0xF201, "  SN-1  x", "second", "Bay 1"),
        smbfix::record(195, 0xC301, {1}, {"SYSID"}),
        smbfix::record(204, 0xCC01, smbfix::body(11, {{4, 1}, {7, 2}, {10, 3}}),
                       {"Rack", "12", "Serial"}),
        smbfix::record(222, 0xDE01, yrx),
        smbfix::end_of_table(0xFFFE),
    };
}

bool seed(const std::string &dir, const std::string &name, uint8_t form, const Bytes &bytes)
{
    Bytes input{form};
    input.insert(input.end(), bytes.begin(), bytes.end());
    return smbfix::write_file(dir + "/" + name, input);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: smbios_fuzz_seeds DIRECTORY\n");
        return 2;
    }
    const std::string dir = argv[1];
    const auto recs = all_types();
    bool ok = seed(dir, "image", 1, smbfix::image(recs)) &&
              seed(dir, "image-offset", 1, smbfix::image(recs, 16)) &&
              seed(dir, "table", 0, smbfix::table(recs));
    for (size_t i = 0; ok && i < recs.size(); i++)
        ok = seed(dir, "record-" + std::to_string(i), 0, recs[i]);
    return ok ? 0 : 1;
}
