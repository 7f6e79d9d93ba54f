/*
 * Checks that OSA_mapMem and OSA_unmapMem reach a byte range of physical memory, whatever its
 * alignment, by mapping the whole pages around it. An ordinary file under root_ takes the place of
 * the memory device, and SetUp maps it a second time so that a test can write through one mapping
 * and read through the other. The page arithmetic is checked from the text the two functions
 * print, which is why stdout is captured.
 */
#include "fixture.h"

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// 16 MiB, so the ranges tested must end by 0x1000000: touching a mapped page past the end of the
// file raises SIGBUS.
constexpr off_t kMemSize = 16 << 20;  // the part of physical memory these tests use

class OsaMem : public MfwTest {
protected:
    void SetUp() override
    {
        MfwTest::SetUp();
        memFd_ = ::open((root_ + "/dev/mem").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(memFd_, 0);
        ASSERT_EQ(::ftruncate(memFd_, kMemSize), 0);
        // Another party's view of physical memory, such as a core's.
        other_ = static_cast<uint8_t*>(::mmap(nullptr, kMemSize, PROT_READ | PROT_WRITE, MAP_SHARED, memFd_, 0));
        ASSERT_NE(other_, MAP_FAILED);
    }
    void TearDown() override
    {
        // TearDown runs even after a failed ASSERT in SetUp, so other_ may still be null or hold
        // MAP_FAILED.
        if (other_ && other_ != MAP_FAILED)
            ::munmap(other_, kMemSize);
        if (memFd_ >= 0)
            ::close(memFd_);
        MfwTest::TearDown();
    }
    int memFd_ = -1;
    uint8_t* other_ = nullptr;
};

TEST_F(OsaMem, WholePagesAroundTheRange)
{
    if (sysconf(_SC_PAGESIZE) != 4096)
        GTEST_SKIP() << "cases are for 4096-byte pages";
    struct Case {
        uint32_t phys;
        uint32_t size;
        const char* mapLine;
        uintptr_t offset;
    };
    // {0x1FFC, 8} ends at 0x2004 and so touches two pages: the map starts at 0x1000, is 8192 long,
    // and the pointer lies 0xFFC into it. {0x5123, 0x3000} ends at 0x8123, which takes four pages
    // or 16384 bytes.
    const Case cases[] = {
        {0x1001, 8, "mmap of [0x1000:4096]\n", 1},
        {0x1FFC, 8, "mmap of [0x1000:8192]\n", 0xFFC},
        {0x1000, 4096, "mmap of [0x1000:4096]\n", 0},
        {0x1000, 4097, "mmap of [0x1000:8192]\n", 0},
        {0x0, 1, "mmap of [0x0:4096]\n", 0},
        {0x5123, 0x3000, "mmap of [0x5000:16384]\n", 0x123},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mapLine);
        void* virt = reinterpret_cast<void*>(1);
        testing::internal::CaptureStdout();
        ASSERT_EQ(OSA_mapMem(c.phys, c.size, &virt), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind(c.mapLine, 0), 0u) << out;
        char virtLine[64];
        std::snprintf(virtLine, sizeof virtLine, "mmap virt addresss:%p\n", virt);
        EXPECT_NE(out.find(virtLine), std::string::npos) << out;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(virt) % 4096, c.offset);

        // The mapping is physical memory: what another view wrote is there.
        other_[c.phys] = static_cast<uint8_t>(c.size);
        EXPECT_EQ(*static_cast<volatile uint8_t*>(virt), static_cast<uint8_t>(c.size));

        testing::internal::CaptureStdout();
        EXPECT_EQ(OSA_unmapMem(virt, c.size), 0);
        out = testing::internal::GetCapturedStdout();
        std::string unmapLine = std::string("munmap of [0x");
        EXPECT_EQ(out.rfind(unmapLine, 0), 0u) << out;
        // Unmapping gets only the pointer and the size, so the length must come from the pointer's
        // offset in its page: 0xFFC + 8 = 4100 rounds up to 8192, the number cut from the map line
        // here.
        const std::string length = std::string(c.mapLine).substr(std::string(c.mapLine).find(':'));
        EXPECT_NE(out.find(length), std::string::npos) << "same page arithmetic: " << out;
    }
}

TEST_F(OsaMem, WritesAreSeenBothWays)
{
    const uint32_t phys = 0x00ABC123;
    const char core[] = "written by a core";
    std::memcpy(other_ + phys, core, sizeof core);
    void* virt = nullptr;
    testing::internal::CaptureStdout();
    ASSERT_EQ(OSA_mapMem(phys, sizeof core, &virt), 0);
    EXPECT_EQ(std::memcmp(virt, core, sizeof core), 0);
    const char host[] = "and by the host";
    // 16 bytes with the terminator, within the 18 mapped for core.
    std::memcpy(virt, host, sizeof host);
    EXPECT_EQ(std::memcmp(other_ + phys, host, sizeof host), 0);
    EXPECT_EQ(OSA_unmapMem(virt, sizeof core), 0);
    testing::internal::GetCapturedStdout();
}

TEST_F(OsaMem, Failures)
{
    void* virt = reinterpret_cast<void*>(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(OSA_mapMem(0x1000, 0, &virt), -1) << "nothing to map";
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" ERROR: mmap() failed !!!\n"), std::string::npos) << out;
    EXPECT_EQ(virt, nullptr) << "output cleared";

    // Only the name goes away: memFd_ and other_ stay valid for TearDown, while an open by path
    // now fails.
    ASSERT_EQ(::unlink((root_ + "/dev/mem").c_str()), 0);
    virt = reinterpret_cast<void*>(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(OSA_mapMem(0x1000, 8, &virt), -1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, " ERROR: /dev/mem open failed !!!\n");
    EXPECT_EQ(virt, nullptr);
    EXPECT_EQ(OSA_mapMem(0x1000, 8, nullptr), -1);
}

}  // namespace
