/*
 * Checks the processor table and the named tables through the host calls, and asks kernel_ how
 * many commands of each kind reached the driver. The processor tests run on the state IpcUp has
 * set up, in which the host is processor 3 of 4. The table tests add one table, held in ns_, which
 * the fixture creates and deletes around each test. Failures are compared with the plain negative
 * status numbers, so a changed code shows up here.
 */
#include "fixture.h"

#include <cstring>

namespace {

using MultiProcNames = IpcUp;

TEST_F(MultiProcNames, ProcessorIdsAndNames)
{
    EXPECT_EQ(MultiProc_getNumProcessors(), 4);
    EXPECT_EQ(MultiProc_self(), 3);
    const struct {
        const char* name;
        // 0xFFFF is the answer for a name no processor has. The match is on the whole name: "VPSS"
        // is only the start of "VPSS-M3" and "HOST2" runs past "HOST", so neither is found.
        uint16_t id;
    } procs[] = {{"DSP", 0}, {"VIDEO-M3", 1}, {"VPSS-M3", 2}, {"HOST", 3}, {"VPSS", 0xFFFF}, {"HOST2", 0xFFFF}, {"", 0xFFFF}};
    for (const auto& p : procs) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(MultiProc_getId(p.name), p.id);
        if (p.id != 0xFFFF) {
            EXPECT_STREQ(MultiProc_getName(p.id), p.name);
        }
    }
    EXPECT_EQ(MultiProc_getId(nullptr), 0xFFFF);
    testing::internal::CaptureStdout();
    // Ids run from 0 to 3, so 4 is the first one refused. The failed assertion prints to stdout
    // and the call still returns, with null.
    EXPECT_EQ(MultiProc_getName(4), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Assertion at Line no: "), std::string::npos);
    // The file path and the condition are part of the expected text, so moving or rewording that
    // assertion fails this test; the line number is left out of the comparison.
    EXPECT_NE(out.find(" in soc/ipc/utils/hlos/usr/MultiProc.cpp: (id < MultiProc_module->cfg.numProcessors) : failed\n"), std::string::npos) << out;
}

TEST_F(MultiProcNames, SlotsOfProcessorPairs)
{
    // Own id 3 of 4: pairs (0,1)=0 (0,2)=1 (0,3)=2 (1,2)=3 (1,3)=4 (2,3)=5.
    const struct {
        // With own id 3 the remote id is the lower half of the first three pairs. The host paired
        // with itself gives 6, one past the last real pair.
        uint16_t remote;
        uint32_t slot;
    } slots[] = {{0, 2}, {1, 4}, {2, 5}, {3, 6}};
    for (const auto& s : slots)
        EXPECT_EQ(MultiProc_getSlot(s.remote), s.slot) << s.remote;
    EXPECT_EQ(MultiProc_getSlot(4), 0u);
}

TEST_F(MultiProcNames, RefusedLocalIdChangeLeavesTheDriverAlone)
{
    // Set-up may have sent this command already, so the test compares counts before and after
    // instead of expecting zero.
    const uint64_t before = kernel_->commandCount(coreipc::kCmdMultiProcSetLocalId);
    EXPECT_EQ(MultiProc_setLocalId(1), -2) << "the id is set after start-up";
    EXPECT_EQ(MultiProc_setLocalId(9), -2) << "beyond the processors";
    EXPECT_EQ(kernel_->commandCount(coreipc::kCmdMultiProcSetLocalId), before);
    MultiProc_Config cfg{};
    ASSERT_EQ(MultiProcDrv_open(), 0);
    // The record carries arg's address to the driver, so the answer is read through arg.ptr() and
    // not from cfg.
    coreipc::LowArg arg(&cfg, sizeof cfg, false, true);
    coreipc::MultiProcCmd rec{arg.addr(), 0};
    ASSERT_EQ(MultiProcDrv_ioctl(coreipc::kCmdMultiProcGetConfig, &rec), 0);
    EXPECT_EQ(static_cast<MultiProc_Config*>(arg.ptr())->id, 3) << "the driver's own id is unchanged";
    MultiProcDrv_close();
    EXPECT_EQ(MultiProc_self(), 3);
}

TEST_F(MultiProcNames, SecondSetupOnlyCounts)
{
    MultiProc_Config cfg{};
    MultiProc_getConfig(&cfg);
    const uint64_t before = kernel_->commandCount(coreipc::kCmdMultiProcSetup);
    // The fixture made the first setup. This one returns 0 without a command, and the destroy
    // below only takes that second count back, so the module stays up.
    EXPECT_EQ(MultiProc_setup(&cfg), 0);
    EXPECT_EQ(kernel_->commandCount(coreipc::kCmdMultiProcSetup), before);
    EXPECT_EQ(MultiProc_destroy(), 0);
    EXPECT_EQ(kernel_->commandCount(coreipc::kCmdMultiProcDestroy), 0u);
    EXPECT_EQ(MultiProc_self(), 3);
}

// Nests the table inside the running stack: created after the base set-up, deleted before the base
// teardown.
class NameServerTables : public IpcUp {
protected:
    void SetUp() override
    {
        IpcUp::SetUp();
        NameServer_Params p{};
        NameServer_Params_init(&p);
        ns_ = NameServer_create("TestTable", &p);
        ASSERT_NE(ns_, nullptr);
    }
    void TearDown() override
    {
        // A test that deleted the table itself leaves ns_ null, and a null handle would be
        // refused.
        if (ns_)
            NameServer_delete(&ns_);
        IpcUp::TearDown();
    }
    NameServer_Handle ns_ = nullptr;
};

TEST_F(NameServerTables, AddGetAndAMissingName)
{
    ASSERT_NE(NameServer_addUInt32(ns_, "alpha", 0x11223344), nullptr);
    const char text[] = "value-bytes";
    // sizeof counts the terminating zero, so 12 bytes are stored and the buffer read back is a
    // complete string.
    ASSERT_NE(NameServer_add(ns_, "beta", text, sizeof text), nullptr);

    uint32_t v = 0;
    EXPECT_EQ(NameServer_getUInt32(ns_, "alpha", &v, nullptr), 0);
    EXPECT_EQ(v, 0x11223344u);
    char buf[32] = {};
    uint32_t len = sizeof buf;
    // The list names processors 1 and 2, not the host, and ends with 0xFFFF; the entry added on
    // the host is found all the same.
    const uint16_t procs[] = {1, 2, 0xFFFF};
    EXPECT_EQ(NameServer_get(ns_, "beta", buf, &len, procs), 0);
    EXPECT_EQ(len, sizeof text);
    EXPECT_STREQ(buf, text);

    // The length is both input and output. The get above left 12 in it, so the full buffer size is
    // put back.
    len = sizeof buf;
    testing::internal::CaptureStdout();
    EXPECT_EQ(NameServer_get(ns_, "gamma", buf, &len, nullptr), -5);
    EXPECT_EQ(NameServer_getLocalUInt32(ns_, "gamma", &v), -5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "trace mask 0: silent";

    // A core sees the same table.
    auto core = kernel_->attachCore(2);
    uint32_t cv = 0, clen = sizeof cv;
    EXPECT_EQ(core->nameGet("TestTable", "alpha", &cv, &clen), 0);
    EXPECT_EQ(cv, 0x11223344u);
    const uint32_t fromCore = 77;
    EXPECT_EQ(core->nameAdd("TestTable", "delta", &fromCore, sizeof fromCore), 0);
    EXPECT_EQ(NameServer_getLocalUInt32(ns_, "delta", &v), 0);
    EXPECT_EQ(v, 77u);
}

// Delete takes the caller's handle with the table, as close does; a delete
// the driver refuses leaves both in place.
TEST_F(NameServerTables, DeleteReleasesTheHandleOnlyWhenTheTableGoes)
{
    // The injected status answers one delete only, as the second delete below succeeds.
    kernel_->injectStatus(coreipc::nsCmd(coreipc::kNsDelete), -1);
    EXPECT_EQ(NameServer_delete(&ns_), -1);
    ASSERT_NE(ns_, nullptr) << "refused: the handle stays";
    EXPECT_NE(NameServer_addUInt32(ns_, "still", 1), nullptr) << "and the table";

    EXPECT_EQ(NameServer_delete(&ns_), 0);
    EXPECT_EQ(ns_, nullptr);
    NameServer_Handle again = nullptr;
    EXPECT_LT(NameServer_open("TestTable", &again), 0) << "the table is gone";
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(NameServer_delete(&ns_), -2) << "a cleared handle is refused";
}

TEST_F(NameServerTables, HandlesRemovalAndMatch)
{
    NameServer_Handle a = NameServer_getHandle("TestTable");
    NameServer_Handle b = NameServer_getHandle("TestTable");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Each call hands out a handle of its own onto one driver table. Closing both leaves ns_
    // usable, which the adds below rely on.
    EXPECT_NE(a, b);
    EXPECT_EQ(a->knlHandle, b->knlHandle);
    EXPECT_EQ(a->knlHandle, ns_->knlHandle);
    EXPECT_EQ(NameServer_close(&a), 0);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(NameServer_close(&b), 0);

    void* entry = NameServer_addUInt32(ns_, "pre", 5);
    ASSERT_NE(entry, nullptr);
    uint32_t value = 0;
    // The result is the length of the stored name that begins the given string: "pre" begins
    // "prefix", so 3. No match gives 0.
    EXPECT_EQ(NameServer_match(ns_, "prefix", &value), 3u);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(NameServer_removeEntry(ns_, entry), 0);
    EXPECT_EQ(NameServer_match(ns_, "prefix", &value), 0u);
    NameServer_addUInt32(ns_, "gone", 1);
    EXPECT_EQ(NameServer_remove(ns_, "gone"), 0);
    EXPECT_EQ(NameServer_remove(ns_, "gone"), -5);
    EXPECT_EQ(NameServer_isRegistered(1), 1);
}

TEST_F(NameServerTables, BadArgumentsAreRefused)
{
    uint32_t v = 4;
    uint32_t zero = 0;
    char buf[4] = {};
    EXPECT_EQ(NameServer_add(ns_, "x", &v, 0), nullptr);
    EXPECT_EQ(NameServer_add(nullptr, "x", &v, 4), nullptr);
    // "x" was never added, yet the answer is -2 and not -5: the zero length is refused before a
    // missing name can matter.
    EXPECT_EQ(NameServer_get(ns_, "x", buf, &zero, nullptr), -2);
    EXPECT_EQ(NameServer_get(ns_, nullptr, buf, &v, nullptr), -2);
    // A failed open must not overwrite the handle, or TearDown would lose the table it has to
    // delete.
    EXPECT_EQ(NameServer_open("no-such-table", &ns_), -1);
    EXPECT_NE(ns_, nullptr) << "the handle was left as it was";
    const std::string tooLong(200, 'n');
    EXPECT_EQ(NameServer_addUInt32(ns_, tooLong.c_str(), 1), nullptr);
}

}  // namespace
