/*
 * Checks the accessors of a frame header and the set-up counting of the modules. The header tests
 * need neither library nor kernel: makeFrame() lays a header out in a byte vector and the getters
 * and setters work on that. FrameModules does need the library running, as it looks at set-up
 * counts left by the start-up.
 */
#include "setup_fixture.h"

#include <vector>

namespace {

// A frame header with n buffers of the given sizes, in process memory.
std::vector<uint8_t> makeFrame(std::vector<uint32_t> sizes, uint32_t extension = 0)
{
    // 24 bytes of fixed header, 32 per buffer, the extension, and 8 spare bytes that headerSize
    // leaves out. Three buffers with a 16-byte extension give 144 bytes and a headerSize of 136.
    // The vector owns the frame, so the caller must keep it while using the pointer.
    std::vector<uint8_t> mem(24 + 32 * sizes.size() + extension + 8);
    auto* f = reinterpret_cast<FrameQ_Frame>(mem.data());
    f->numFrameBuffers = static_cast<uint8_t>(sizes.size());
    f->headerSize = static_cast<uint16_t>(24 + 32 * sizes.size() + extension);
    for (size_t i = 0; i < sizes.size(); ++i) {
        // Mere numbers to compare, 0x1000 apart, so the second buffer is at 0x9C101000; no test
        // here reads through them.
        f->frameBufInfo[i].frmBuffer = 0x9C100000u + uint32_t(i) * 0x1000;
        f->frameBufInfo[i].bufSize = sizes[i];
    }
    return mem;
}

// Past the last buffer the getters print the failed check and return 0, except the offset getter,
// which returns 0xFFFFFFFF because 0 is a valid offset. The buffers in range stay silent.
TEST(FrameHeader, GettersInAndOutOfRange)
{
    auto mem = makeFrame({1000, 2000});
    auto* f = reinterpret_cast<FrameQ_Frame>(mem.data());
    struct Case {
        uint32_t index;
        uint32_t buffer, size, offset, valid;
    } cases[] = {
        {0, 0x9C100000u, 1000, 0, 0},
        {1, 0x9C101000u, 2000, 0, 0},
        {2, 0, 0, 0xFFFFFFFFu, 0},
        {200, 0, 0, 0xFFFFFFFFu, 0},
    };
    EXPECT_EQ(FrameQ_getNumFrameBuffers(f), 2u);
    EXPECT_EQ(FrameQ_getNumFrameBuffers(nullptr), 0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        testing::internal::CaptureStdout();
        EXPECT_EQ(FrameQ_getFrameBuffer(f, c.index), c.buffer);
        EXPECT_EQ(FrameQ_getFrameBufSize(f, c.index), c.size);
        EXPECT_EQ(FrameQ_getFrameBufDataStartOffset(f, c.index), c.offset);
        EXPECT_EQ(FrameQ_getFrameBufValidSize(f, c.index), c.valid);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("(frame->numFrameBuffers > frameBufNum)") != std::string::npos, c.index >= 2) << out;
    }
}

TEST(FrameHeader, SettersKeepOffsetPlusValidWithinTheBuffer)
{
    auto mem = makeFrame({1000});
    auto* f = reinterpret_cast<FrameQ_Frame>(mem.data());
    // The steps build on each other, and a refused one must leave both values as they were. In the
    // last, 4294966296 plus the offset 1000 is exactly 2^32 and would wrap to 0, which a plain sum
    // would wrongly accept.
    struct Step {
        const char* what;
        bool offset;  // else valid size
        uint32_t value;
        int32_t status;
        uint32_t offsetAfter, validAfter;
    } steps[] = {
        {"valid 600", false, 600, 0, 0, 600},
        {"offset 400 fits exactly", true, 400, 0, 400, 600},
        {"offset 401 is too far", true, 401, -2, 400, 600},
        {"valid 601 is too much", false, 601, -2, 400, 600},
        {"valid 0", false, 0, 0, 400, 0},
        {"offset 1000 with nothing valid", true, 1000, 0, 1000, 0},
        {"wrapping sum is refused", false, 0xFFFFFFFFu - 999, -2, 1000, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        const int32_t st = s.offset ? FrameQ_setFrameBufDataStartOffset(f, 0, s.value) : FrameQ_setFrameBufValidSize(f, 0, s.value);
        EXPECT_EQ(st, s.status);
        EXPECT_EQ(FrameQ_getFrameBufDataStartOffset(f, 0), s.offsetAfter);
        EXPECT_EQ(FrameQ_getFrameBufValidSize(f, 0), s.validAfter);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(FrameQ_setFrameBufValidSize(f, 1, 1), -2) << "no such buffer";
    EXPECT_EQ(FrameQ_setFrameBufDataStartOffset(f, 1, 1), -2);
    testing::internal::GetCapturedStdout();
}

TEST(FrameHeader, HeaderSizeAndExtension)
{
    // The size is 24 + 32 * n, so 3 buffers give 120. Nine buffers fail the limit check, which
    // only prints; the result is still 24 + 288 = 312.
    struct Case {
        uint32_t n, size;
    } cases[] = {{1, 56}, {3, 120}, {8, 280}};
    for (const auto& c : cases)
        EXPECT_EQ(FrameQBufMgr_getFrameHeaderSize(c.n), c.size);
    testing::internal::CaptureStdout();
    EXPECT_EQ(FrameQBufMgr_getFrameHeaderSize(9), 312u) << "formula still applied";
    EXPECT_NE(testing::internal::GetCapturedStdout().find("(numFrameBufs <= 8)"), std::string::npos);
    auto mem = makeFrame({10, 20, 30}, 16);
    auto* f = reinterpret_cast<FrameQ_Frame>(mem.data());
    // The extension begins right after the third buffer's entry, at 24 + 3 * 32 = 120.
    EXPECT_EQ(FrameQ_getHeaderExtension(f), mem.data() + 120);
}

using FrameModules = LibUp;

// CoreIpc_setup holds the first count of each module, so one more set-up answers 1, and so does
// the destroy that takes it back.
TEST_F(FrameModules, SetUpCountsAndDestroyWithoutSetUp)
{
    struct Case {
        const char* name;
        int32_t (*setup)();
        int32_t (*destroy)();
    } cases[] = {
        {"FrameQBufMgr", [] { FrameQBufMgr_Config c{}; return FrameQBufMgr_setup(&c); }, FrameQBufMgr_destroy},
        {"FrameQ", [] { FrameQ_Config c{}; return FrameQ_setup(&c); }, FrameQ_destroy},
        {"ClientNotifyMgr", [] { ClientNotifyMgr_Config c{}; return ClientNotifyMgr_setup(&c); }, ClientNotifyMgr_destroy},
        {"RingIO", [] { RingIO_Config c{}; return RingIO_setup(&c); }, RingIO_destroy},
        {"RingIOShm", [] { RingIOShm_Config c{}; return RingIOShm_setup(&c); }, RingIOShm_destroy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.setup(), 1) << "already set up by CoreIpc_setup";
        EXPECT_EQ(c.destroy(), 1) << "still set up";
    }
    CoreIpc_destroy();
    // The library is already down at this point, so the flag is cleared to match. A further
    // destroy then finds no set-up left and answers 2.
    up_ = false;
    EXPECT_EQ(FrameQBufMgr_destroy(), 2);
    EXPECT_EQ(FrameQ_destroy(), 2);
}

}  // namespace
