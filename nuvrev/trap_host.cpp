#include "nuvrev/trap_host.h"

#include <string>

#include "nuvrev/nuvrev_stats.h"
#include "nuvrev/trap_decode.h"
#include "nuvrev/trap_send.h"
#include "proxy/proxy_log.h"
#include "proxy/snmp_config.h"
#include "utils/oid_text.h"

int send_trap_to_host(const uint8_t *pdu, int length)
{
    if (host_snmp_enabled == 0) {
        stats_count(stat_traps_refused_snmp_disabled);
        proxy_debug("send_trap_to_host(): Host SNMP Disabled. Cannot send trap thru Host.\n");
        return 0;
    }
    proxy_debug("send_trap_to_host(): Host SNMP Enabled. Continuing to send trap thru Host.\n");
    DecodedTrap trap;
    trap_decode(pdu, length > 0 ? static_cast<size_t>(length) : 0, &trap);
    if (proxy_debug_on)
        proxy_debug("nuvdrev: trapOid is [%s].\n", trap_oid_text(trap, trap.trapOid).c_str());
    int ret = 0;
    const uint32_t mark[] = {KZO_RESET_MARK};
    if (oid_text_contains(trap_oid_subids(trap, trap.trapOid), trap.trapOid.len, mark, 1)) {
        ret = 1;
        proxy_debug("nuvrev: Found 6061 string in trapOid indicating Kzo reset.  Set ret to "
                    "[%d]\n",
                    ret);
    } else {
        proxy_debug("nuvrev: No Kzo reset string in trapOid.  Set ret to [%d]\n", ret);
    }
    send_trap_to_dests(trap);
    proxy_debug("nuvrev: Returning ret [%d]\n", ret);
    return ret;
}
