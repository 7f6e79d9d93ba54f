/*
 * Checks a shared ring buffer with one reader and one writer: space handed out at the wrap,
 * attributes placed between data bytes, handle rules, notifications, and a transfer from a core to
 * the host. Data moves in two steps: acquire gives a pointer and a size that may be smaller than
 * asked, then release passes those bytes on or cancel gives them back. An acquire can return a
 * negative status and still hand out space, so the tests check status and size together.
 */
#include "callback_recorder.h"
#include "ipc/RingIO.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace {

// TearDown closes the reader and writer before it deletes the ring, and does both before the base
// teardown. Null handles are skipped, so a test may close them itself or never open a writer.
class Ring : public RecordersUp {
protected:
    void TearDown() override
    {
        for (RingIO_Handle* h : {&reader_, &writer_})
            if (*h)
                RingIO_close(h);
        if (ring_)
            RingIO_delete(&ring_);
        RecordersUp::TearDown();
    }
    // A ring of size bytes and one host reader and writer of it.
    void make(uint32_t size, bool openWriter = true)
    {
        RingIO_Params p;
        ASSERT_EQ(RingIO_Params_init(&p), 0);
        p.name = "AudioRing";
        p.dataSharedAddrSize = size;
        ring_ = RingIO_create(&p);
        ASSERT_NE(ring_, nullptr);
        RingIO_openParams r{0, RingIO_MODE_READER};
        ASSERT_EQ(RingIO_open("AudioRing", &r, nullptr, &reader_), 0);
        // A ring takes a single writer, so a test that wants a core to write leaves that place
        // free.
        if (openWriter) {
            RingIO_openParams w{0, RingIO_MODE_WRITER};
            ASSERT_EQ(RingIO_open("AudioRing", &w, nullptr, &writer_), 0);
        }
    }
    RingIO_Handle ring_ = nullptr, reader_ = nullptr, writer_ = nullptr;
};

TEST(RingBeforeSetup, GettersGiveAllOnesAndCallsRefuse)
{
    // Nothing is set up in this plain TEST. The size getters have no status to return, so all ones
    // marks the failure; the other calls answer -7.
    RingIO_Object fake{};
    EXPECT_EQ(RingIO_getValidSize(&fake), 0xFFFFFFFFu);
    EXPECT_EQ(RingIO_getEmptySize(&fake), 0xFFFFFFFFu);
    EXPECT_EQ(RingIO_getWaterMark(&fake), 0xFFFFFFFFu);
    EXPECT_EQ(RingIO_release(&fake, 1), -7);
    EXPECT_EQ(RingIO_sendNotify(&fake, 1), -7);
    RingIO_Params p{};
    EXPECT_EQ(RingIO_create(&p), nullptr);
    RingIO_Handle h = &fake;
    EXPECT_EQ(RingIO_delete(&h), -7);
}

TEST_F(Ring, AcquireAndReleaseAroundTheBuffersEnd)
{
    ASSERT_NO_FATAL_FAILURE(make(4096));
    // -20 means the space was cut at the buffer's end, -22 that less is there than asked. In the
    // third step 4096 - 400 = 3696 bytes are free, but from offset 1000 only 3096 lie before the
    // end, so it is -20. The fourth step starts at 0 with the 600 bytes already read free, so it
    // is -22. A release of 0 stands for a cancel.
    struct Step {
        const char* what;
        bool writer;
        uint32_t ask;
        int32_t status;
        uint32_t got, offset;  // offset of the space handed out in the buffer
        uint32_t release;
        uint32_t validAfter;
    } steps[] = {
        {"write 1000", true, 1000, 0, 1000, 0, 1000, 1000},
        {"read 600", false, 600, 0, 600, 0, 600, 400},
        {"write to the end: short, the rest wraps", true, 4096, -20, 3096, 1000, 3096, 3496},
        {"write again: only what was read is free", true, 1000, -22, 600, 0, 600, 4096},
        {"read to the end", false, 4096, -20, 3496, 600, 3496, 600},
        {"read the wrapped part", false, 4096, -22, 600, 0, 0, 600},
    };
    uint8_t* base = nullptr;
    // Bytes written over the whole run, never reset at the wrap; its low 8 bits are the value
    // stored in each byte.
    uint32_t written = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        RingIO_Handle h = s.writer ? writer_ : reader_;
        void* p = nullptr;
        uint32_t size = s.ask;
        ASSERT_EQ(RingIO_acquire(h, &p, &size), s.status);
        EXPECT_EQ(size, s.got);
        ASSERT_NE(p, nullptr);
        // The first step starts at offset 0, so its pointer is the start of the buffer that later
        // offsets are measured from.
        if (!base)
            base = static_cast<uint8_t*>(p);
        EXPECT_EQ(static_cast<uint8_t*>(p) - base, s.offset);
        EXPECT_NE(SharedRegion_getId(p), SharedRegion_INVALIDREGIONID) << "a local address in a shared region";
        EXPECT_EQ(RingIO_getAcquiredSize(h), size);
        auto* b = static_cast<uint8_t*>(p);
        if (s.writer) {
            for (uint32_t i = 0; i < size; ++i)
                b[i] = static_cast<uint8_t>(written + i);
            written += s.release;
        } else {
            // Both reads that release, at 0 and at 600, are in the first lap, where the buffer
            // offset equals the stream position. The last read releases nothing and skips this
            // loop.
            for (uint32_t i = 0; i < s.release; ++i)
                ASSERT_EQ(b[i], static_cast<uint8_t>(s.offset + i)) << i;  // the stream position, mod 256
        }
        if (s.release)
            ASSERT_EQ(RingIO_release(h, s.release), 0);
        else
            ASSERT_EQ(RingIO_cancel(h), 0);
        // Valid and empty bytes add up to the 4096 of the ring after each step; the cancel at the
        // end leaves the 600 bytes valid.
        EXPECT_EQ(RingIO_getValidSize(reader_), s.validAfter);
        EXPECT_EQ(RingIO_getEmptySize(writer_), 4096 - s.validAfter);
    }
    EXPECT_EQ(RingIO_release(reader_, 1), -2) << "nothing acquired";
}

TEST_F(Ring, AttributesSitBetweenTheBytesAroundThem)
{
    ASSERT_NO_FATAL_FAILURE(make(1024));
    const uint32_t room = RingIO_getEmptyAttrSize(writer_);
    ASSERT_GT(room, 0u);
    ASSERT_NE(room, 0xFFFFFFFFu);
    // Moves the write position by n bytes without filling them, since only the positions matter
    // here.
    auto write = [&](uint32_t n) {
        void* p;
        uint32_t size = n;
        ASSERT_EQ(RingIO_acquire(writer_, &p, &size), 0);
        ASSERT_EQ(RingIO_release(writer_, n), 0);
    };
    char hdr[] = "hdr";
    ASSERT_NO_FATAL_FAILURE(write(100));
    ASSERT_EQ(RingIO_setvAttribute(writer_, 3, 77, hdr, sizeof hdr, false), 0);
    ASSERT_EQ(RingIO_setAttribute(writer_, 4, 88, false), 0);
    ASSERT_NO_FATAL_FAILURE(write(50));
    // An attribute takes 12 bytes and its data comes on top: 12 + 4 for "hdr" with its zero, then
    // 12 for the one without data, 28 in all.
    EXPECT_EQ(RingIO_getValidAttrSize(reader_), 12u + 4 + 12);
    EXPECT_EQ(RingIO_getEmptyAttrSize(reader_), room - 28);
    uint16_t type = 0;
    uint32_t param = 0;
    char data[8] = {};
    uint32_t size = sizeof data;
    EXPECT_EQ(RingIO_getvAttribute(reader_, &type, &param, data, &size), -1) << "100 bytes lie before it";
    EXPECT_EQ(RingIO_setAttribute(reader_, 1, 1, false), -2) << "readers do not set";

    struct Step {
        // The reader meets data and attributes in the order written: 100 bytes, two attributes, 50
        // bytes. An acquire stops at the next attribute, and an attribute can be fetched only once
        // the bytes before it are released.
        const char* what;
        bool attr;  // else acquire and release
        uint32_t ask;
        int32_t status;
        uint32_t got;
        uint16_t type;
        uint32_t param;
        const char* data;
    } steps[] = {
        {"data up to the attribute only", false, 500, -22, 100, 0, 0, nullptr},
        {"no data while an attribute is next", false, 10, -22, 0, 0, 0, nullptr},
        {"first attribute with its data", true, 0, 0, 0, 3, 77, "hdr"},
        {"second attribute without data", true, 0, 0, 0, 4, 88, ""},
        {"the rest of the data", false, 500, -22, 50, 0, 0, nullptr},
        {"nothing left", true, 0, -5, 0, 0, 0, nullptr},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.attr) {
            type = 0;
            param = 0;
            // The size is overwritten by the call, and old data could pass for the next
            // attribute's, so both are set anew each time.
            size = sizeof data;
            std::memset(data, 0, sizeof data);
            ASSERT_EQ(RingIO_getvAttribute(reader_, &type, &param, data, &size), s.status);
            if (s.status == 0) {
                EXPECT_EQ(type, s.type);
                EXPECT_EQ(param, s.param);
                EXPECT_STREQ(data, s.data);
            }
            continue;
        }
        void* p = nullptr;
        uint32_t n = s.ask;
        ASSERT_EQ(RingIO_acquire(reader_, &p, &n), s.status);
        EXPECT_EQ(n, s.got);
        // This runs for the step that got 0 bytes too; releasing nothing is accepted while an
        // attribute is next.
        ASSERT_EQ(RingIO_release(reader_, n), 0);
    }
    EXPECT_EQ(RingIO_getValidAttrSize(reader_), 0u);
    char big[2048] = {};
    // The data alone would use up all the room, which leaves none for the attribute's own 12
    // bytes.
    EXPECT_EQ(RingIO_setvAttribute(writer_, 1, 1, big, room, false), -1) << "no room";
    uint32_t flushed = 0;
    ASSERT_NO_FATAL_FAILURE(write(10));
    ASSERT_EQ(RingIO_setAttribute(writer_, 5, 5, false), 0);
    EXPECT_EQ(RingIO_flush(reader_, true, &type, &param, &flushed), 0);
    // Only data bytes are counted; the attribute is dropped as well but does not add to the 10.
    EXPECT_EQ(flushed, 10u);
    EXPECT_EQ(RingIO_getValidAttrSize(reader_), 0u);
}

TEST_F(Ring, CloseAndDeleteKeepToTheirOwnHandles)
{
    ASSERT_NO_FATAL_FAILURE(make(1024));
    RingIO_Handle created = ring_;
    // -18 marks the wrong kind of handle: one from create must go to delete, one from open to
    // close. The refused call leaves the handle set and working.
    EXPECT_EQ(RingIO_close(&ring_), -18);
    EXPECT_EQ(ring_, created) << "the created handle stays alive";
    EXPECT_EQ(RingIO_delete(&reader_), -18);
    EXPECT_NE(reader_, nullptr);
    EXPECT_EQ(RingIO_getValidSize(reader_), 0u);
    RingIO_Handle none = nullptr;
    EXPECT_EQ(RingIO_close(&none), -2);
    EXPECT_EQ(RingIO_close(nullptr), -2);
    EXPECT_EQ(RingIO_delete(&none), -2);
    RingIO_openParams r{0, RingIO_MODE_READER};
    RingIO_Handle second = nullptr;
    EXPECT_LT(RingIO_open("AudioRing", &r, nullptr, &second), 0) << "one reader";
    EXPECT_EQ(RingIO_open("NoSuchRing", &r, nullptr, &second), -5);
    EXPECT_EQ(RingIO_close(&reader_), 0);
    EXPECT_EQ(reader_, nullptr);
    // reader_ was closed just before, so the place is free and the refusal comes from the address,
    // not from the one-reader rule.
    ASSERT_EQ(RingIO_openByAddr(SharedRegion_getPtr(0xFFFFFFFFu), &r, &second), -5);
}

TEST_F(Ring, SecondNotifierIsRefusedAndTheFirstStays)
{
    ASSERT_NO_FATAL_FAILURE(make(1024));
    CallbackRecorder &first = recorder(), &second = recorder();
    // The notifier waits for 100 valid bytes, and the single release of 100 below just reaches
    // that mark.
    ASSERT_EQ(RingIO_registerNotifier(reader_, 1, 100, CallbackRecorder::fn, &first), 0);
    EXPECT_EQ(RingIO_registerNotifier(reader_, 1, 100, CallbackRecorder::fn, &second), -1);
    void* p;
    uint32_t size = 100;
    ASSERT_EQ(RingIO_acquire(writer_, &p, &size), 0);
    ASSERT_EQ(RingIO_release(writer_, 100), 0);
    ASSERT_TRUE(first.waitFor(1));
    EXPECT_EQ(first.snapshot()[0].client, reader_);
    EXPECT_EQ(RingIO_getWaterMark(reader_), 100u);
    // An explicit notification needs no new data; the writer's call reaches the reader's callback
    // with its payload.
    ASSERT_EQ(RingIO_sendNotify(writer_, 7), 0);
    ASSERT_TRUE(first.waitFor(2));
    EXPECT_EQ(first.snapshot()[1].payload, 7u);
    EXPECT_EQ(second.count(), 0u);
    EXPECT_EQ(RingIO_unregisterNotifier(reader_), 0);
    EXPECT_EQ(RingIO_registerNotifier(reader_, 1, 1, CallbackRecorder::fn, &second), 0) << "free again";
}

TEST_F(Ring, CoreWriterHostReaderInOrder)
{
    // No host writer is opened, as the core takes that place.
    ASSERT_NO_FATAL_FAILURE(make(4096, false));
    // 64 KiB through a 4096-byte ring makes 256 chunks and 16 laps, so the wrap is crossed many
    // times.
    constexpr uint32_t kChunk = 256, kTotal = 64 * 1024;
    CallbackRecorder &rec = recorder();
    ASSERT_EQ(RingIO_registerNotifier(reader_, 1, kChunk, CallbackRecorder::fn, &rec), 0);
    // The core's thread counts its failures here; the reading loop looks at the count and stops
    // when it is no longer 0.
    std::atomic<int> coreFailures{0};
    std::thread core([&] {
        auto view = kernel_->attachCore(1);  // VIDEO-M3
        uint32_t h = 0;
        if (!view || view->ringOpen("AudioRing", RingIO_MODE_WRITER, &h) != 0) {
            ++coreFailures;
            return;
        }
        for (uint32_t sent = 0; sent < kTotal;) {
            void* p = nullptr;
            uint32_t size = kChunk;
            view->ringAcquire(h, &p, &size);
            if (size < kChunk) {  // not room for a chunk yet: give it back and look again
                view->ringCancel(h);
                std::this_thread::yield();
                continue;
            }
            auto* w = static_cast<uint32_t*>(p);
            // Each word holds its index in the whole stream: the second chunk starts at 256 / 4 =
            // 64. The reader works out the same number from got.
            for (uint32_t i = 0; i < kChunk / 4; ++i)
                w[i] = sent / 4 + i;
            if (view->ringRelease(h, kChunk) != 0)
                ++coreFailures;
            sent += kChunk;
        }
        view->ringClose(h);
    });
    uint32_t got = 0;
    bool inOrder = true;
    while (got < kTotal && coreFailures == 0) {
        // Read before the size is checked. If data arrives between that check and the wait, the
        // count is already past seen and waitFor returns at once; taken later, that notification
        // would be missed.
        const size_t seen = rec.count();
        void* p = nullptr;
        uint32_t size = RingIO_getValidSize(reader_);
        // All ones is the getter's failure value and must not be used as a size to acquire.
        if (size == 0 || size == 0xFFFFFFFFu) {
            if (!rec.waitFor(seen + 1))
                break;
            continue;
        }
        const int32_t st = RingIO_acquire(reader_, &p, &size);
        // Short answers are normal here: the valid bytes can run across the buffer's end. The loop
        // takes what it got and asks again.
        ASSERT_TRUE(st == 0 || st == -20 || st == -22) << st;
        for (uint32_t i = 0; i < size / 4; ++i)
            inOrder = inOrder && static_cast<uint32_t*>(p)[i] == got / 4 + i;
        ASSERT_EQ(RingIO_release(reader_, size), 0);
        got += size;
    }
    core.join();
    EXPECT_EQ(coreFailures.load(), 0);
    EXPECT_EQ(got, kTotal);
    EXPECT_TRUE(inOrder);
    EXPECT_GE(rec.count(), 1u);
}

}  // namespace
