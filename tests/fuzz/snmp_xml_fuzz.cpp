// libFuzzer target: the reader of the host's SNMP configuration
// (snmpEnabled over /etc/vmware/snmp.xml).
//
// The input is the whole file, handed to the file's reader as a stream in
// memory (snmp_config_read over fmemopen): the lines it reads are the
// file's, without a file written per input (the opening of the file, its
// checks of what stands at the path, is the system tests' subject).
// Checked: the result is 0 or 1 and stored in host_snmp_enabled; 1 needs the
// text "<enable>true" in the file; destinations only when enabled, at most
// three, the two lists of one length; each address at most TRAP_ADDRESS_MAX
// characters without '@', each community at most TRAP_COMMUNITY_MAX without
// ';', both texts of the file (none made up). Read again with a list of
// notes (what nuvctl check asks for): the same result and destinations,
// every note's text a text of the file and its line one of the file's.
#include "proxy/proxy_log.h"
#include "proxy/snmp_config.h"
#include "tests/fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace
{

bool in_file(const uint8_t *data, size_t n, const std::string &text)
{
    return text.empty() || memmem(data, n, text.data(), text.size()) != nullptr;
}

// The reader over the input as a stream.
int read_config(const uint8_t *data, size_t size)
{
    // A stream opened for reading never writes to its buffer.
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (f == nullptr)
        fuzz_fail("fmemopen");
    int rc = snmp_config_read(f);
    fclose(f);
    return rc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzGuard guard;
    trap_dest_addresses.clear();
    trap_dest_communities.clear();
    host_snmp_enabled = -1;
    int rc = read_config(data, size);
    if ((rc != 0 && rc != 1) || host_snmp_enabled != rc)
        fuzz_fail("result out of range or not stored");
    static const char enable[] = "<enable>true";
    if (rc == 1 && memmem(data, size, enable, strlen(enable)) == nullptr)
        fuzz_fail("enabled without the enable text");
    size_t n = trap_dest_addresses.size();
    if (n != trap_dest_communities.size() || n > TRAP_DEST_MAX || (rc == 0 && n != 0))
        fuzz_fail("destination lists out of step, too long, or filled while disabled");
    for (size_t i = 0; i < n; i++) {
        const std::string &a = trap_dest_addresses[i];
        const std::string &c = trap_dest_communities[i];
        if (a.size() > TRAP_ADDRESS_MAX || a.find('@') != std::string::npos)
            fuzz_fail("address too long or holding its '@'");
        if (c.size() > TRAP_COMMUNITY_MAX || c.find(';') != std::string::npos)
            fuzz_fail("community too long or holding a ';'");
        if (!in_file(data, size, a) || !in_file(data, size, c))
            fuzz_fail("destination text that the file does not hold");
    }

    std::vector<std::string> addresses = trap_dest_addresses;
    std::vector<std::string> communities = trap_dest_communities;
    trap_dest_addresses.clear();
    trap_dest_communities.clear();
    std::vector<SnmpConfigNote> notes;
    snmp_config_notes = &notes;
    int noted = read_config(data, size);
    snmp_config_notes = nullptr;
    if (noted != rc || trap_dest_addresses != addresses || trap_dest_communities != communities)
        fuzz_fail("the notes changed what the reader keeps");
    size_t lines = 1 + static_cast<size_t>(std::count(data, data + size, '\n'));
    for (const SnmpConfigNote &note : notes) {
        if (!in_file(data, size, note.text) || note.line < 1 || note.line > lines)
            fuzz_fail("a note's text or line that the file does not hold");
    }
    return 0;
}
