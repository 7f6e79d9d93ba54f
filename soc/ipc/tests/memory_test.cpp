/*
 * Checks the mapping of physical ranges into the process, address translation in both directions
 * and the checked conversion of pointers to 32 bits. The fixture keeps the memory module up during
 * a test, and the ranges mapped successfully lie at offsets from one region's physical base. A map
 * call fills in dst, which later goes into the matching unmap together with the size and flag. The
 * last two tests use no fixture: one needs the module to be down, the other does not use it.
 */
#include "fixture.h"

#include "ipc/abi_addr.h"

#include <cstring>

namespace {

// The module is set up after the board is installed and destroyed before the base fixture cleans
// up.
class Memory : public BoardRoot {
protected:
    void SetUp() override
    {
        BoardRoot::SetUp();
        ASSERT_TRUE(install());
        ASSERT_EQ(MemoryOS_setup(), OsalDrv_S_SUCCESS);
    }
    void TearDown() override
    {
        MemoryOS_destroy();
        BoardRoot::TearDown();
    }
    uint32_t phys() const { return kernel_->options().regions[1].phys; }
};

TEST_F(Memory, SecondSetupOnlyCounts)
{
    EXPECT_EQ(MemoryOS_setup(), MemoryOS_S_ALREADYSETUP);
    EXPECT_EQ(MemoryOS_destroy(), MemoryOS_S_SUCCESS);
    // The count went from two to one, so mapping must still work after that destroy.
    Memory_MapInfo mi{phys(), 0x1000, nullptr, 0};
    EXPECT_EQ(MemoryOS_map(&mi), MemoryOS_S_SUCCESS) << "the first destroy kept the module";
    Memory_UnmapInfo ui{mi.dst, 0x1000, 0};
    EXPECT_EQ(MemoryOS_unmap(&ui), MemoryOS_S_SUCCESS);
}

// Equal requests share one mapping with a use count, while a different last field makes a separate
// one.
TEST_F(Memory, RangeMappedTwiceSharesOneAddressAndLivesUntilTheLastUnmap)
{
    const uint32_t size = 0x20000;
    Memory_MapInfo a{phys() + 0x1000, size, nullptr, 1};
    Memory_MapInfo b = a;
    ASSERT_EQ(MemoryOS_map(&a), MemoryOS_S_SUCCESS);
    ASSERT_EQ(MemoryOS_map(&b), MemoryOS_S_SUCCESS);
    EXPECT_EQ(a.dst, b.dst);
    uint32_t low = 0;
    EXPECT_TRUE(coreipc::toU32(a.dst, &low)) << "mappings lie below 4 GiB";

    Memory_MapInfo other{phys() + 0x1000, size, nullptr, 0};
    ASSERT_EQ(MemoryOS_map(&other), MemoryOS_S_SUCCESS);
    EXPECT_NE(other.dst, a.dst) << "another cache flag is another mapping";

    Memory_UnmapInfo ua{a.dst, size, 1};
    EXPECT_EQ(MemoryOS_unmap(&ua), MemoryOS_S_SUCCESS);
    // One of the two uses is left, so the address still translates. The next unmap ends the
    // mapping and a third one is refused.
    EXPECT_EQ(Memory_translate(a.dst, Memory_XltFlags_Virt2Phys), uintptr_t(phys() + 0x1000));
    EXPECT_EQ(MemoryOS_unmap(&ua), MemoryOS_S_SUCCESS);
    EXPECT_EQ(MemoryOS_unmap(&ua), MemoryOS_E_UNMAP);
    Memory_UnmapInfo uo{other.dst, size, 0};
    EXPECT_EQ(MemoryOS_unmap(&uo), MemoryOS_S_SUCCESS);
    // Both mappings of the range are gone by now, so the physical address no longer leads to a
    // host address.
    EXPECT_EQ(Memory_translate(reinterpret_cast<void*>(uintptr_t(phys() + 0x1000)), Memory_XltFlags_Phys2Virt), 0u);
}

TEST_F(Memory, TranslationBothWaysAndBytesSeenByACore)
{
    const uint32_t size = 0x10000, at = phys() + 0x4000;
    Memory_MapInfo mi{at, size, nullptr, 1};
    ASSERT_EQ(MemoryOS_map(&mi), MemoryOS_S_SUCCESS);
    char* host = static_cast<char*>(mi.dst);
    // The offsets cover the first byte, unaligned ones and the last byte, 0xFFFF; offset 0x10000
    // is already outside and translates to 0.
    const struct {
        uint32_t offset;
    } points[] = {{0}, {1}, {0x123}, {size - 1}};
    for (const auto& p : points) {
        EXPECT_EQ(Memory_translate(host + p.offset, Memory_XltFlags_Virt2Phys), uintptr_t(at + p.offset));
        EXPECT_EQ(Memory_translate(reinterpret_cast<void*>(uintptr_t(at + p.offset)), Memory_XltFlags_Phys2Virt),
                  reinterpret_cast<uintptr_t>(host + p.offset));
    }
    EXPECT_EQ(Memory_translate(host + size, Memory_XltFlags_Virt2Phys), 0u) << "one past the end";

    auto core = kernel_->attachCore(1);
    ASSERT_NE(core, nullptr);
    auto* seen = static_cast<char*>(core->phys(at));
    ASSERT_NE(seen, nullptr);
    EXPECT_NE(seen, host) << "the core has its own view";
    // The 14 bytes are 13 characters and the closing zero. The text shows up at another host
    // address, so both views must be backed by the same memory.
    std::memcpy(host + 0x10, "from the host", 14);
    EXPECT_STREQ(seen + 0x10, "from the host");
    std::memcpy(seen + 0x100, "from the core", 14);
    EXPECT_STREQ(host + 0x100, "from the core");

    Memory_UnmapInfo ui{mi.dst, size, 1};
    EXPECT_EQ(MemoryOS_unmap(&ui), MemoryOS_S_SUCCESS);
}

TEST_F(Memory, BadRequestsAreRefused)
{
    EXPECT_EQ(MemoryOS_map(nullptr), MemoryOS_E_INVALIDARG);
    // A physical address of zero is refused as an argument, while the well-formed range below it
    // gets as far as the mapping step and fails there.
    Memory_MapInfo zero{0, 0x1000, nullptr, 0};
    EXPECT_EQ(MemoryOS_map(&zero), MemoryOS_E_INVALIDARG);
    Memory_MapInfo beyond{0xF0000000u, 0x1000, nullptr, 0};
    EXPECT_EQ(MemoryOS_map(&beyond), MemoryOS_E_MAP) << "outside the chip's memory file";
    EXPECT_EQ(MemoryOS_unmap(nullptr), MemoryOS_E_INVALIDARG);
}

TEST(MemoryNotSetUp, SetAndCopyActOnlyWhileSetUp)
{
    char buf[4] = {'a', 'b', 'c', 'd'};
    // With the module down, the call still returns the buffer but must leave its bytes alone.
    EXPECT_EQ(MemoryOS_set(buf, 0, sizeof buf), buf);
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(MemoryOS_destroy(), MemoryOS_E_INVALIDSTATE);
    Memory_MapInfo mi{0x1000, 0x1000, nullptr, 0};
    EXPECT_EQ(MemoryOS_map(&mi), MemoryOS_E_INVALIDSTATE);
    EXPECT_EQ(Memory_translate(buf, 0), 0u);
}

TEST(CheckedAddress, PointersThatDoNotFitAreRefusedNotTruncated)
{
    uint32_t out = 7;
    // This is the first value that needs 33 bits. The refusal must leave the output at 7, and
    // 0xFFFFFFFF is the largest value that still fits.
    EXPECT_FALSE(coreipc::toU32(reinterpret_cast<void*>(uintptr_t(0x100000000ull)), &out));
    EXPECT_EQ(out, 7u);
    EXPECT_TRUE(coreipc::toU32(reinterpret_cast<void*>(uintptr_t(0xFFFFFFFFu)), &out));
    EXPECT_EQ(out, 0xFFFFFFFFu);
    EXPECT_EQ(coreipc::fromU32(0), nullptr);

    // A high buffer is bounced through low memory and copied back.
    std::string high(64, 'x');
    {
        // The inner scope matters: the changed byte is copied back when the argument object is
        // destroyed, so the string is checked after the closing brace.
        coreipc::LowArg arg(high.data(), high.size(), true, true);
        ASSERT_TRUE(arg.ok());
        auto* low = static_cast<char*>(arg.ptr());
        EXPECT_EQ(low[0], 'x');
        low[0] = 'y';
    }
    EXPECT_EQ(high[0], 'y');
}

}  // namespace
