/*
 * Checks the small in-process helpers: the linked list, the string functions, the trace output and
 * the mutex gate. The tests work on local objects or on handles they create, without a fixture.
 * Tests that look at printed text capture stdout around the calls. The trace mask outlives a test,
 * so the one that changes it sets it back to zero.
 */
#include "ipc/List.h"
#include "ipc/Osal.h"

#include <gtest/gtest.h>

namespace {

// The link must stay the first member, because the walk below casts a List_Elem pointer straight
// back to an Item.
struct Item {
    List_Elem elem;
    int value;
};

TEST(List, EmptyOneAndManyElements)
{
    List_Object list;
    List_construct(&list, nullptr);
    EXPECT_TRUE(List_empty(&list));
    EXPECT_EQ(List_get(&list), nullptr);
    EXPECT_TRUE(List_empty(&list));
    // A null element asks for the head, which an empty list does not have.
    EXPECT_EQ(List_next(&list, nullptr), nullptr);

    Item a{{}, 1}, b{{}, 2}, c{{}, 3}, d{{}, 4};
    List_put(&list, &a.elem);
    EXPECT_EQ(List_next(&list, nullptr), &a.elem);
    EXPECT_EQ(List_next(&list, &a.elem), nullptr);
    List_put(&list, &c.elem);
    // The new element goes in front of the given one, so a c becomes a b c.
    List_insert(&list, &b.elem, &c.elem);
    List_putHead(&list, &d.elem);  // d a b c
    int order[4], n = 0;
    for (List_Elem* e = List_next(&list, nullptr); e; e = List_next(&list, e))
        order[n++] = reinterpret_cast<Item*>(e)->value;
    ASSERT_EQ(n, 4);
    EXPECT_EQ(order[0], 4);
    EXPECT_EQ(order[1], 1);
    EXPECT_EQ(order[2], 2);
    EXPECT_EQ(order[3], 3);
    EXPECT_EQ(List_prev(&list, &d.elem), nullptr);
    EXPECT_EQ(List_prev(&list, &b.elem), &a.elem);
    // This leaves d b c, and the three removals that follow take them from the head in that order.
    List_remove(&list, &a.elem);
    EXPECT_EQ(List_get(&list), &d.elem);
    EXPECT_EQ(List_dequeue(&list), &b.elem);
    EXPECT_EQ(List_get(&list), &c.elem);
    EXPECT_TRUE(List_empty(&list));
    List_destruct(&list);
    EXPECT_EQ(list.elem.next, nullptr);
    EXPECT_EQ(list.elem.prev, nullptr);
}

// Null arguments are reported as printed assertions and the program goes on; the list must still
// hold exactly the one element put in it.
TEST(List, NullArgumentsChangeNothing)
{
    testing::internal::CaptureStdout();
    List_put(nullptr, nullptr);
    EXPECT_EQ(List_get(nullptr), nullptr);
    List_Object list;
    List_construct(&list, nullptr);
    Item a{{}, 1};
    List_put(&list, &a.elem);
    List_insert(&list, &a.elem, nullptr);
    EXPECT_EQ(List_prev(&list, nullptr), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Assertion at Line no: "), std::string::npos);
    EXPECT_NE(out.find("soc/ipc/utils/hlos/List.cpp"), std::string::npos) << out;
    EXPECT_EQ(List_get(&list), &a.elem);
    List_Handle h = List_create(nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(List_empty(h));
    List_delete(&h);
    EXPECT_EQ(h, nullptr);
}

// String_cmp is expected to give exactly -1, 0 or 1, while for String_ncmp only the sign of a
// difference is checked. A null string compares equal to an empty one.
TEST(Strings, CompareHashAndHex)
{
    EXPECT_EQ(String_cmp("DSP", "HOST"), -1);
    EXPECT_EQ(String_cmp("HOST", "HOST"), 0);
    EXPECT_EQ(String_cmp("HOST", "DSP"), 1);
    EXPECT_EQ(String_cmp("ABC", "ABD"), -1);
    EXPECT_EQ(String_cmp(nullptr, ""), 0);
    EXPECT_EQ(String_ncmp("abcX", "abcY", 3), 0);
    EXPECT_LT(String_ncmp("abcX", "abcY", 4), 0);
    EXPECT_EQ(String_len(nullptr), 0u);
    EXPECT_EQ(String_hash(nullptr), 0u);
    EXPECT_EQ(String_hash(""), 0u);
    // hash = (hash >> 8) ^ crc[hash & 0xFF] ^ c, from the length.
    uint32_t h = 1;
    // The hash starts at the length 1, so the shift gives 0 and the table index is 1. The result
    // is 0x77073096 ^ 0x61 = 0x770730F7.
    h = (h >> 8) ^ 0x77073096u ^ 'a';
    EXPECT_EQ(String_hash("a"), h);
    char buf[9] = {};
    // Digits come out lowest first, so 0x1234ABCD reads DCBA4321. The ninth byte is zero from the
    // start and ends the string.
    EXPECT_EQ(String_hexToStr(buf, 0x1234ABCDu), 8);
    EXPECT_STREQ(buf, "DCBA4321");
    char pad[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
    // The rest of the 5 bytes is filled with zeros, and the sixth must keep its x.
    String_ncpy(pad, "ab", 5);
    EXPECT_EQ(pad[2], 0);
    EXPECT_EQ(pad[4], 0);
    EXPECT_EQ(pad[5], 'x');
}

TEST(Trace, MaskZeroPrintsOnlyAssertions)
{
    testing::internal::CaptureStdout();
    Trace_setFailureReason(Trace_mask, "op", "f", 1, -1, "text\n");
    Trace_print(Trace_mask, Trace_LEVEL1, "note\n");
    Trace_enter("op", "a", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const uint32_t prev = Trace_set(0x10111, 0);
    EXPECT_EQ(prev, 0u);
    testing::internal::CaptureStdout();
    Trace_setFailureReason(Trace_mask, "op", "f", 7, -2, "text");
    Trace_enter("op", "a", 1);
    const std::string out = testing::internal::GetCapturedStdout();
    // The mask goes back to zero before the checks, so a failed check cannot leave tracing on for
    // later tests.
    Trace_set(0, 0);
    // The status is printed as unsigned hex, so -2 appears as 0xfffffffe.
    EXPECT_NE(out.find("*** op: text\tError [0xfffffffe] at Line no: 7 in file f\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Entered op\n\ta\t[0x1]\n"), std::string::npos) << out;
}

TEST(GateMutex, CreateEnterDelete)
{
    GateMutex_Handle g = GateMutex_create(nullptr, nullptr);
    ASSERT_NE(g, nullptr);
    // Entering returns a key that must be handed back when leaving; a null provider gives key 0.
    const IArg k = IGateProvider_enter(reinterpret_cast<IGateProvider_Handle>(g));
    IGateProvider_leave(reinterpret_cast<IGateProvider_Handle>(g), k);
    EXPECT_EQ(IGateProvider_enter(IGateProvider_NULL), 0u);
    // This object has the right type but did not come from GateMutex_create, so delete must refuse
    // it.
    GateMutex_Object stranger{};
    GateMutex_Handle s = &stranger;
    EXPECT_EQ(GateMutex_delete(&s), -1) << "not a live gate";
    EXPECT_EQ(GateMutex_delete(&g), 0);
    EXPECT_EQ(g, nullptr);
    EXPECT_EQ(OsalMutex_create(2), nullptr);
}

}  // namespace
