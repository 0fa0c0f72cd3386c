// Stand-in for the platform library's version call (libvmkuser). On the host
// the platform fills the answer; here it comes from a process-wide record
// that tests may set before the call, and every call is counted.
#pragma once

// The platform's version answer: the fields the library reads of it.
struct VmkuserVersionInfo {
    char product[128];
    char productVersion[128];
    char releaseUpdate[32]; // a decimal number as text, possibly empty
    char releasePatch[32];  // a decimal number as text, possibly empty
    int build;
};

// Fills `info` with the running system's version. Returns 0, or -1 when
// `info` is null.
int VmkuserVersion_GetUniqueSystemVersion(VmkuserVersionInfo *info);

// The answer the stand-in gives (a plausible default until a test sets it).
extern VmkuserVersionInfo g_vmkuser_version;
// Number of calls of VmkuserVersion_GetUniqueSystemVersion so far.
extern int g_vmkuser_calls;
