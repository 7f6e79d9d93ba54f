/*
 * Checks the shared-region table against the kernel the fixture installs: translation between
 * addresses and 32-bit shared pointers, reservations, set-up counting and refused set-ups. The
 * helper up() starts the layers in dependency order, kernel first and SharedRegion last, and
 * TearDown destroys them in reverse when up_ is set. A test that dismantles the stack itself has
 * to clear up_, and one that never calls up() has to balance its own set-up calls.
 */
#include "fixture.h"

#include "boardsys/device.h"
#include "ipc/Drv.h"

#include <cerrno>
#include <cstring>

namespace {

class SharedRegions : public BoardRoot {
protected:
    void up(uint16_t numEntries, const SharedRegion_Config* cfg = nullptr)
    {
        // The kernel never gets more regions than the table has entries. With numEntries 1 only
        // region 0 is left, which is why the geometry test falls back to id 0 there.
        coreipc::KernelOptions opt;
        opt.numRegionEntries = numEntries;
        if (numEntries < opt.regions.size())
            opt.regions.resize(numEntries);
        ASSERT_TRUE(install(opt));
        ASSERT_EQ(MemoryOS_setup(), OsalDrv_S_SUCCESS);
        MultiProc_Config mp{};
        MultiProc_getConfig(&mp);
        ASSERT_EQ(MultiProc_setup(&mp), 0);
        // Set-up may return a positive value as well as zero: a repeated call returns 1, so only
        // negative results count as failure.
        ASSERT_GE(SharedRegion_setup(cfg), 0);
        // Set last, so TearDown undoes only a bring-up that ran to its end.
        up_ = true;
    }
    void TearDown() override
    {
        if (up_) {
            EXPECT_EQ(SharedRegion_destroy(), 0);
            MultiProc_destroy();
            MemoryOS_destroy();
        }
        BoardRoot::TearDown();
    }
    SharedRegion_Entry entry(uint16_t id)
    {
        SharedRegion_Entry e{};
        EXPECT_EQ(SharedRegion_getEntry(id, &e), 0);
        return e;
    }
    bool up_ = false;
};

// The region id takes the top bits of a shared pointer, at least one of them, and the offset gets
// the rest. Five entries need 3 id bits, which leaves 29 for the offset.
struct GeometryCase {
    uint16_t numEntries;
    uint32_t offsetBits;
};

TEST_F(SharedRegions, PointerTableOverRegionCountsAndRegionEnds)
{
    // The counts sit on both sides of powers of two, where the id field widens: 4 entries still
    // leave 30 offset bits, 5 leave 29.
    const GeometryCase cases[] = {{1, 31}, {2, 31}, {3, 30}, {4, 30}, {5, 29}, {8, 29}, {9, 28}, {16, 28}, {17, 27}, {33, 26}, {64, 26}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.numEntries);
        up(c.numEntries);
        ASSERT_EQ(SharedRegion_getNumRegions(), c.numEntries);
        EXPECT_EQ(SharedRegion_getNumOffsetBits(), c.offsetBits);
        // Id 1 puts a nonzero value in the id bits, so a pointer built without its id would be
        // noticed; id 0 would hide that.
        const uint16_t id = c.numEntries > 1 ? 1 : 0;
        const SharedRegion_Entry e = entry(id);
        ASSERT_TRUE(e.isValid);
        char* base = static_cast<char*>(e.base);
        // Shifting a 32-bit value by 32 is undefined, hence the guard. For id 1 and 30 offset bits
        // the result is 0x40000000.
        const uint32_t idBits = c.offsetBits == 32 ? 0 : uint32_t(id) << c.offsetBits;
        // The region's end is exclusive: len - 1 is the last address that translates, and len
        // itself must be refused.
        const struct {
            uint32_t offset;
            bool inside;
        } points[] = {{0, true}, {1, true}, {0x100, true}, {e.len - 1, true}, {e.len, false}};
        for (const auto& p : points) {
            SCOPED_TRACE(p.offset);
            const SharedRegion_SRPtr sp = SharedRegion_getSRPtr(base + p.offset, id);
            if (!p.inside) {
                EXPECT_EQ(sp, SharedRegion_INVALIDSRPTR);
                continue;
            }
            // The offset fits below the id bits, so OR joins the two without a carry: id 1 with 30
            // offset bits and offset 0x100 gives 0x40000100.
            EXPECT_EQ(sp, idBits | p.offset);
            EXPECT_EQ(SharedRegion_getPtr(sp), base + p.offset);
            EXPECT_EQ(SharedRegion_getId(base + p.offset), id);
        }
        EXPECT_EQ(SharedRegion_getPtr(SharedRegion_INVALIDSRPTR), nullptr);
        EXPECT_EQ(SharedRegion_getSRPtr(base, SharedRegion_INVALIDREGIONID), SharedRegion_INVALIDSRPTR);
        EXPECT_EQ(SharedRegion_getSRPtr(base, c.numEntries), SharedRegion_INVALIDSRPTR);
        EXPECT_EQ(SharedRegion_getSRPtr(nullptr, id), SharedRegion_INVALIDSRPTR);
        EXPECT_EQ(SharedRegion_getId(nullptr), SharedRegion_INVALIDREGIONID);
        if (c.numEntries == 3) {  // top bits naming id 3 of 3 entries
            EXPECT_EQ(SharedRegion_getPtr(3u << 30), nullptr);
        }
        // Shared-region pointers agree with a core's view.
        auto core = kernel_->attachCore(0);
        ASSERT_NE(core, nullptr);
        // Written through this process's mapping and read back through the core's, which shows
        // that both views resolve the shared pointer to the same memory.
        std::strcpy(base + 0x40, "shared");
        EXPECT_STREQ(static_cast<char*>(core->ptr(idBits | 0x40)), "shared");
        EXPECT_EQ(core->srptr(core->ptr(idBits | 0x40)), idBits | 0x40);
        // The core is released before the kernel it was attached to goes away. The whole stack
        // then comes down so that the next round can install a kernel with another table size.
        core.reset();
        EXPECT_EQ(SharedRegion_destroy(), 0);
        // Without this, a failed assertion in the next up() would make TearDown destroy the stack
        // a second time.
        up_ = false;
        MultiProc_destroy();
        MemoryOS_destroy();
        coreipc::uninstallKernel();
        kernel_.reset();
    }
}

TEST_F(SharedRegions, WithoutTranslationPointersAreAddresses)
{
    // The last field turns translation off; the entry count still has to match the kernel's four.
    SharedRegion_Config cfg{128, 4, 0};
    up(4, &cfg);
    const SharedRegion_Entry e = entry(1);
    char* p = static_cast<char*>(e.base) + 0x10;
    uint32_t low = 0;
    // An address can serve as its own shared pointer only if it fits in 32 bits, so the conversion
    // has to succeed first.
    ASSERT_TRUE(coreipc::toU32(p, &low));
    EXPECT_EQ(SharedRegion_getSRPtr(p, 1), low);
    EXPECT_EQ(SharedRegion_getPtr(low), p);
}

TEST_F(SharedRegions, NamesEntriesAndReservations)
{
    up(4);
    EXPECT_EQ(SharedRegion_getIdByName("SR1"), 1);
    // A prefix of a region name is not a match.
    EXPECT_EQ(SharedRegion_getIdByName("SR"), SharedRegion_INVALIDREGIONID);
    // Region 0 refuses to be cleared, and the refusal leaves its entry valid.
    EXPECT_EQ(SharedRegion_clearEntry(0), -2);
    EXPECT_TRUE(entry(0).isValid);
    EXPECT_EQ(SharedRegion_getCacheLineSize(1), 128u);
    // Id 9 lies outside the four entries and gets the fallback size of 4.
    EXPECT_EQ(SharedRegion_getCacheLineSize(9), 4u);
    EXPECT_EQ(SharedRegion_isCacheEnabled(1), 1);

    char* base = static_cast<char*>(entry(1).base);
    // A one-byte request is rounded up to the 128-byte cache line, so the second block starts at
    // base + 128 and the total becomes 256.
    EXPECT_EQ(SharedRegion_reserveMemory(1, 1), base);
    EXPECT_EQ(SharedRegion_reserveMemory(1, 1), base + 128);
    // With 256 bytes already taken, a request for the full length no longer fits.
    EXPECT_EQ(SharedRegion_reserveMemory(1, entry(1).len), nullptr);
    SharedRegion_Region r{};
    SharedRegion_getRegionInfo(1, &r);
    EXPECT_EQ(r.reservedSize, 256u) << "a refused reservation changes nothing";
    EXPECT_EQ(SharedRegion_reserveMemory(3, 1), nullptr) << "region 3 is not valid";
    EXPECT_EQ(SharedRegion_checkOverlap(base + 8, 8), -1);
    EXPECT_EQ(SharedRegion_checkOverlap(reinterpret_cast<void*>(0x1000), 8), 0);
}

TEST_F(SharedRegions, SecondSetupOnlyCountsAndRegionsAppearLater)
{
    up(4);
    // The command count shows whether the second set-up reached the driver or was only counted on
    // this side.
    const uint64_t sent = kernel_->commandCount(coreipc::srCmd(coreipc::kSrSetup));
    EXPECT_EQ(SharedRegion_setup(nullptr), 1);
    EXPECT_EQ(kernel_->commandCount(coreipc::srCmd(coreipc::kSrSetup)), sent);
    // Balances the second set-up only; TearDown makes the destroy call that ends the first.
    EXPECT_EQ(SharedRegion_destroy(), 0);
    EXPECT_TRUE(entry(0).isValid) << "the first destroy kept the table";
    EXPECT_GE(_SharedRegion_setRegions(), 0);
    EXPECT_GE(_SharedRegion_setRegions(), 0);
    EXPECT_EQ(_SharedRegion_clearRegions(), 0);
    EXPECT_EQ(_SharedRegion_clearRegions(), 0);
    EXPECT_TRUE(entry(1).isValid) << "regions mapped at setup stay";
}

TEST_F(SharedRegions, FailedSetupLeavesNothingBehind)
{
    // Refused by the driver after the table was allocated.
    ASSERT_TRUE(install());
    ASSERT_EQ(MemoryOS_setup(), OsalDrv_S_SUCCESS);
    // Makes the driver refuse the set-up command, which the caller sees as -8.
    kernel_->injectStatus(coreipc::srCmd(coreipc::kSrSetup), -1);
    EXPECT_EQ(SharedRegion_setup(nullptr), -8);
    EXPECT_EQ(SharedRegion_getId(this), SharedRegion_INVALIDREGIONID) << "not set up";
    EXPECT_EQ(kernel_->commandCount(coreipc::srCmd(coreipc::kSrDestroy)), 0u) << "nothing to give back";

    // The device cannot be opened: no table exists at all.
    boardsys::registerDevice("/dev/coreipc_SharedRegion", [](const std::string&, int, int* e) -> std::unique_ptr<boardsys::DeviceFile> {
        *e = EACCES;
        return nullptr;
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(SharedRegion_setup(nullptr), -8);
    testing::internal::GetCapturedStderr();
    // The replacement has to go before the next attempts, which must reach the real driver.
    boardsys::unregisterDevice("/dev/coreipc_SharedRegion");

    // A wrong table size is refused by the driver and nothing is walked.
    SharedRegion_Config small{128, 2, 1};
    EXPECT_EQ(SharedRegion_setup(&small), -8);

    // And a later set-up works.
    EXPECT_EQ(SharedRegion_setup(nullptr), MemoryOS_S_SUCCESS);
    EXPECT_TRUE(entry(0).isValid);
    EXPECT_EQ(SharedRegion_destroy(), 0);
    MemoryOS_destroy();
}

}  // namespace
