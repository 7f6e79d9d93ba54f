// Security identifiers and token membership. The process has one token; it
// holds BUILTIN\Administrators when the effective user is root, unless
// KCAP_SIM_ADMIN forces the answer (1: member, 0: not).
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <set>

#include "windows.h"

namespace {

// Keeps a register of the SIDs it hands out, so that a PSID coming back from a caller is looked up
// by address before its contents are read. AllocateAndInitializeSid builds a Sid on the heap and
// enters it in g_sids, CheckTokenMembership copies a registered one and compares the copy with a
// few well-known SIDs, and FreeSid takes it out of the set and deletes it. g_sidsMu guards the set
// in all three.
struct Sid {
    SID_IDENTIFIER_AUTHORITY authority;
    BYTE count;
    DWORD sub[8];
};

std::mutex g_sidsMu;
std::set<const Sid*> g_sids;

bool TokenIsAdministrator()
{
    // An unset or empty variable falls through to the user id. Text other than exactly "0" counts
    // as a member, so "no" gives true.
    if (const char* force = std::getenv("KCAP_SIM_ADMIN"); force != nullptr && *force != '\0') {
        return std::strcmp(force, "0") != 0;
    }
    return geteuid() == 0;
}

bool Is(const Sid& sid, BYTE authority, std::initializer_list<DWORD> subs)
{
    static const BYTE zero[5] = {0, 0, 0, 0, 0};
    // Authority is six big-endian bytes, so authority 5 reads 0,0,0,0,0,5. Equal counts keep i
    // inside sub and stop a longer SID from matching on its prefix.
    if (std::memcmp(sid.authority.Value, zero, 5) != 0 || sid.authority.Value[5] != authority ||
        sid.count != subs.size()) {
        return false;
    }
    size_t i = 0;
    for (DWORD s : subs) {
        if (sid.sub[i++] != s) {
            return false;
        }
    }
    return true;
}

}  // namespace

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                              DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2,
                              DWORD nSubAuthority3, DWORD nSubAuthority4, DWORD nSubAuthority5,
                              DWORD nSubAuthority6, DWORD nSubAuthority7, PSID* pSid)
{
    // Cleared before the checks, so a failure leaves null here and not an old pointer.
    if (pSid != nullptr) {
        *pSid = nullptr;
    }
    if (pIdentifierAuthority == nullptr || pSid == nullptr || nSubAuthorityCount == 0 || nSubAuthorityCount > 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Sid* sid = new (std::nothrow) Sid{*pIdentifierAuthority, nSubAuthorityCount,
                                      {nSubAuthority0, nSubAuthority1, nSubAuthority2, nSubAuthority3,
                                       nSubAuthority4, nSubAuthority5, nSubAuthority6, nSubAuthority7}};
    if (sid == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // Slots past the count are cleared: a count of 2 zeroes sub[2] to sub[7].
    for (BYTE i = nSubAuthorityCount; i < 8; ++i) {
        sid->sub[i] = 0;
    }
    // The insert can throw, but callers expect a return code; the set does not own sid yet, so it
    // is deleted here.
    try {
        std::lock_guard<std::mutex> lock(g_sidsMu);
        g_sids.insert(sid);
    } catch (...) {
        delete sid;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    *pSid = sid;
    return TRUE;
}

BOOL CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, PBOOL IsMember)
{
    if (IsMember == nullptr || SidToCheck == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *IsMember = FALSE;
    if (TokenHandle != nullptr) {
        // This process has no token handles to give out.
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Compared outside the lock, so a FreeSid on another thread cannot pull the memory away.
    Sid copy{};
    {
        std::lock_guard<std::mutex> lock(g_sidsMu);
        const auto it = g_sids.find(static_cast<const Sid*>(SidToCheck));
        if (it == g_sids.end()) {
            SetLastError(ERROR_INVALID_SID);
            return FALSE;
        }
        copy = **it;
    }
    // A SID that matches none of these is no error: the call succeeds and reports FALSE.
    BOOL member = FALSE;
    if (Is(copy, 5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS})) {
        member = TokenIsAdministrator() ? TRUE : FALSE;
    } else if (Is(copy, 1, {SECURITY_WORLD_RID}) || Is(copy, 5, {SECURITY_AUTHENTICATED_USER_RID}) ||
               Is(copy, 5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS})) {
        member = TRUE;
    }
    *IsMember = member;
    return TRUE;
}

PVOID FreeSid(PSID pSid)
{
    if (pSid == nullptr) {
        return nullptr;
    }
    const Sid* sid = static_cast<const Sid*>(pSid);
    {
        std::lock_guard<std::mutex> lock(g_sidsMu);
        // The erase decides who deletes: of two threads freeing the same SID at once, one gets 1
        // and goes on.
        if (g_sids.erase(sid) == 0) {
            // Not one of ours: Windows hands it back as the failure result.
            return pSid;
        }
    }
    delete sid;
    return nullptr;
}
