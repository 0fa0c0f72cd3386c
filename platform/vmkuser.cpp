// Stand-in for the platform's VmkuserVersion_GetUniqueSystemVersion.
#include "platform/vmkuser.h"

VmkuserVersionInfo g_vmkuser_version = {
    "VMware ESXi", "8.0.2", "2", "0", 22380479,
};
int g_vmkuser_calls = 0;

int VmkuserVersion_GetUniqueSystemVersion(VmkuserVersionInfo *info)
{
    // Counted before the null check, so a call that fails with -1 still raises the count by one.
    g_vmkuser_calls++;
    if (info == nullptr)
        return -1;
    *info = g_vmkuser_version;
    return 0;
}
