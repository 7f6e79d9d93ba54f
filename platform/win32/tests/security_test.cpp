// Token membership: the administrator test of the settings file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "windows.h"

namespace {

// Restores KCAP_SIM_ADMIN when the test ends.
class AdminVariable {
public:
    // Records the variable before a test changes it. m_had keeps "was not set" apart from "was set
    // to an empty text", which m_value alone could not tell.
    AdminVariable()
    {
        // getenv returns a pointer into the environment, which a later setenv may invalidate, so
        // the text is copied.
        if (const char* v = std::getenv("KCAP_SIM_ADMIN")) {
            m_had = true;
            m_value = v;
        }
    }
    ~AdminVariable()
    {
        if (m_had) {
            setenv("KCAP_SIM_ADMIN", m_value.c_str(), 1);
        } else {
            unsetenv("KCAP_SIM_ADMIN");
        }
    }
    // A copy would write the old value back a second time, at the end of its own life.
    AdminVariable(const AdminVariable&) = delete;
    AdminVariable& operator=(const AdminVariable&) = delete;

private:
    bool m_had = false;
    std::string m_value;
};

// Asks the way the settings file does: BUILTIN\Administrators, no token handle.
BOOL AskAdministrators(BOOL* ok)
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID group = nullptr;
    // Only the first two of the eight numbers count here, as the second argument says; the zeros
    // fill unused places.
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &group)) {
        *ok = FALSE;
        return FALSE;
    }
    // Starts as TRUE so that a check which leaves the result untouched fails the cases that expect
    // FALSE.
    BOOL member = TRUE;
    *ok = CheckTokenMembership(nullptr, group, &member);
    EXPECT_EQ(FreeSid(group), nullptr);
    return member;
}

TEST(TokenMembership, AdministratorsByVariableElseEffectiveUser)
{
    // Declared first, so its destructor puts the variable back after the last case has run.
    AdminVariable keep;
    struct Case {
        const char* value;  // nullptr: unset
        BOOL expect;
    } const cases[] = {
        {"1", TRUE},
        {"0", FALSE},
        {"yes", TRUE},
        {nullptr, geteuid() == 0 ? TRUE : FALSE},
        {"", geteuid() == 0 ? TRUE : FALSE},
    };
    for (const Case& c : cases) {
        // Names the case in a failure message; a null value needs its own text because it cannot
        // be printed.
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        if (c.value != nullptr) {
            setenv("KCAP_SIM_ADMIN", c.value, 1);
        } else {
            unsetenv("KCAP_SIM_ADMIN");
        }
        BOOL ok = FALSE;
        EXPECT_EQ(AskAdministrators(&ok), c.expect);
        EXPECT_TRUE(ok);
    }
}

TEST(TokenMembership, OtherGroupsAndBadArguments)
{
    AdminVariable keep;
    // With administrators denied by the variable, the TRUE for Everyone below must come from the
    // group itself.
    setenv("KCAP_SIM_ADMIN", "0", 1);
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID everyone = nullptr;
    PSID guests = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, 0x222, 0, 0, 0, 0, 0, 0, &guests));
    BOOL member = FALSE;
    ASSERT_TRUE(CheckTokenMembership(nullptr, everyone, &member));
    EXPECT_TRUE(member);
    ASSERT_TRUE(CheckTokenMembership(nullptr, guests, &member));
    EXPECT_FALSE(member);

    // A token handle this process never gave out, a missing result, a SID it did not allocate.
    int notAToken = 0;
    // A null token means the caller's own; this address is not null, so it has to be recognised as
    // no token.
    EXPECT_FALSE(CheckTokenMembership(&notAToken, everyone, &member));
    EXPECT_FALSE(CheckTokenMembership(nullptr, everyone, nullptr));
    int notASid = 0;
    EXPECT_FALSE(CheckTokenMembership(nullptr, &notASid, &member));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID));
    // FreeSid returns null on success and hands the pointer back on failure.
    EXPECT_EQ(FreeSid(&notASid), &notASid);

    EXPECT_EQ(FreeSid(everyone), nullptr);
    EXPECT_EQ(FreeSid(guests), nullptr);
    // Freed identifiers are no longer known.
    EXPECT_FALSE(CheckTokenMembership(nullptr, everyone, &member));

    // Starts non-null so that the null check below proves the failed call cleared it.
    PSID none = &notASid;
    EXPECT_FALSE(AllocateAndInitializeSid(&nt, 0, 0, 0, 0, 0, 0, 0, 0, 0, &none));
    EXPECT_EQ(none, nullptr);
    // Nine is one more than the eight numbers a call can carry; the zero count above is refused as
    // well.
    EXPECT_FALSE(AllocateAndInitializeSid(&nt, 9, 0, 0, 0, 0, 0, 0, 0, 0, &none));
}

}  // namespace
