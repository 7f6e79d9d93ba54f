// The host consumer links and the capture and encoder modules' buffer calls
// against the emulated cores, as in the board program: a counting source on
// a core, the cores' IPC out links, and the application's get and put calls.
#include "system_priv.h"

#include "cores_env.h"

#include "boardsys/sys.h"
#include "coreipc/core.h"
#include "coreipc/kernel.h"
#include "cores/cores.h"
#include "cores/link.h"
#include "ipc/abi_addr.h"
#include "link_api/ipcLink.h"
#include "link_api/system_ipc.h"
#include "link_api/system_linkApi.h"
#include "mfw_vcap.h"
#include "mfw_venc.h"
#include "multich_common.h"
#include "osa.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A pool of six numbered buffers circulates here between an emulated core and the host. The source
// fills free buffers when polled and signals the next link, which collects them; the application
// takes them through the Venc calls, checks them and returns them, and only then can the source
// fill them again. The fixture initialises the framework before the encoder module and deletes
// links in reverse order of creation. The test creates its links from the source towards the host,
// then writes their ids into the module's context before Venc_start.
constexpr uint32_t kSourceBits = 0x10000021u;    // a counting source in the encoder's place
constexpr uint32_t kIpcBitsOut = 0x10000018u;
constexpr uint32_t kBitsIn = 0x3000001bu;
constexpr uint32_t kChannels = 3;
constexpr uint32_t kHeight = 16, kStride = 64;
// One and a half bytes per pixel: 16 * 64 * 3 / 2 = 1536, so either mode fits in the same buffer.
constexpr uint32_t kFrameBytes = kHeight * kStride * 3 / 2;

// Record words: 0 next link, 1 frames (1) or bitstream (0), 2 buffers per channel.
// Buffers in region 1 carry {sequence, channel} in their first words and in
// the element; the source emits while polled until each channel has sent
// its share, and counts what comes back.
class CountingSource : public cores::Link {
public:
    using Link::Link;
    static constexpr uint32_t kPool = 6;

    // The record must hold at least the three words copied here. Polling is switched on last, once
    // the whole pool exists, and needs no separate start call on this link.
    int32_t create(const cores::Block& prm) override
    {
        std::memcpy(w_, prm.data, sizeof w_);
        coreipc::CoreView& v = framework().view();
        if (v.regionHeap(1, &heap_) != 0)
            return cores::kErrNoMemory;
        for (uint32_t i = 0; i < kPool; ++i) {
            const uint32_t sp = v.heapAlloc(heap_, kFrameBytes, 128);
            if (!v.ptr(sp))
                return cores::kErrNoMemory;
            bufs_.push_back(sp);
            // The index i ties together bufs_[i], bits_[i] and frames_[i]; the lists below pass
            // only this index around.
            free_.push_back(i);
        }
        framework().setPolling(linkId(), true);
        return cores::kOk;
    }
    void remove() override
    {
        // Polling goes off before the buffers are freed, as newData writes into them.
        framework().setPolling(linkId(), false);
        for (uint32_t sp : bufs_)
            framework().view().heapFree(heap_, sp, kFrameBytes);
    }
    uint32_t prevLinkId() const override { return SYSTEM_LINK_ID_INVALID; }
    int32_t getInfo(System_LinkInfo* info) override
    {
        std::memset(info, 0, sizeof *info);
        info->numQue = 1;
        info->queInfo[0].numCh = kChannels;
        for (uint32_t c = 0; c < kChannels; ++c) {
            System_LinkChInfo& ch = info->queInfo[0].chInfo[c];
            ch.pixelFormat = w_[1] ? SYSTEM_DF_YUV420SP_UV : SYSTEM_DF_BITSTREAM;
            ch.width = kStride;
            ch.height = kHeight;
            ch.lineStride[0] = ch.lineStride[1] = kStride;
        }
        return cores::kOk;
    }
    // Sends as many buffers as the pool allows, then resumes on a later poll when some have come
    // back. The first call with a full pool sends six: sequences 0 and 1 for each of the three
    // channels.
    void newData() override
    {
        coreipc::CoreView& v = framework().view();
        bool any = false;
        while (next_ < w_[2] * kChannels && !free_.empty()) {
            const uint32_t i = free_.back();
            free_.pop_back();
            // Channels take turns: next_ = 7 gives channel 1, sequence 2. This keeps each
            // channel's numbers rising by one.
            const uint32_t ch = next_ % kChannels, seq = next_ / kChannels;
            ++next_;
            auto* buf = static_cast<uint32_t*>(v.ptr(bufs_[i]));
            buf[0] = seq;
            buf[1] = ch;
            uint32_t phys = 0;
            CORES_CHECK(v.toPhys(buf, &phys));
            if (!w_[1]) {
                System_IpcBitsListElem& e = bits_[i];
                std::memset(&e, 0, sizeof e);
                e.bitBuf.addr = e.bitBuf.phyAddr = phys;
                e.bitBuf.capacity = kFrameBytes;
                e.bitBuf.filledSize = 8;
                e.bitBuf.channelNum = ch;
                e.bitBuf.stamp = seq;
                e.bitBuf.keyFrame = seq == 0;
            } else {
                System_IpcFramesListElem& e = frames_[i];
                std::memset(&e, 0, sizeof e);
                e.addr[0][0] = e.phyAddr[0][0] = phys;
                // The second plane starts after the 16 * 64 = 1024 bytes of the first.
                e.addr[0][1] = e.phyAddr[0][1] = phys + kHeight * kStride;
                e.channelNum = ch;
                e.width = kStride;
                e.height = seq;  // carried as it is: the sequence number rides here
            }
            full_.push_back(i);
            any = true;
        }
        // The signal goes out only after the indices are in full_, so the next link finds them
        // when it asks.
        if (any)
            framework().command(w_[0], SYSTEM_CMD_NEW_DATA, nullptr, 0, false);
    }
    // Hands out pointers into this object's own arrays, in the order sent. Clearing full_ means a
    // buffer is handed over once; its index is in neither list until putEmptyBuffers gets the
    // pointer back.
    int32_t getFullBuffers(uint32_t, cores::BufferList* out) override
    {
        out->type = w_[1] ? cores::BufferType::Frame : cores::BufferType::Bitstream;
        out->elems.clear();
        for (uint32_t i : full_)
            out->elems.push_back(w_[1] ? static_cast<void*>(&frames_[i]) : static_cast<void*>(&bits_[i]));
        full_.clear();
        return cores::kOk;
    }
    int32_t putEmptyBuffers(uint32_t, const cores::BufferList& in) override
    {
        for (void* b : in.elems) {
            const auto* p = static_cast<uint8_t*>(b);
            const auto* base = w_[1] ? reinterpret_cast<uint8_t*>(frames_) : reinterpret_cast<uint8_t*>(bits_);
            const size_t sz = w_[1] ? sizeof frames_[0] : sizeof bits_[0];
            // The pointer must lie in the array of the current mode and on an element boundary,
            // since its distance from the base gives the index: base + 2 * sz yields 2.
            CORES_CHECK(p >= base && p < base + kPool * sz && (p - base) % sz == 0);
            free_.push_back(static_cast<uint32_t>((p - base) / sz));
        }
        return cores::kOk;
    }

private:
    uint32_t w_[3] = {};
    uint32_t heap_ = 0;
    std::vector<uint32_t> bufs_, free_, full_;
    uint32_t next_ = 0;
    System_IpcBitsListElem bits_[kPool] = {};
    System_IpcFramesListElem frames_[kPool] = {};
};

::testing::Environment* const gEnv = corestest::addCoresEnv({"host-links", "poll_ms=2", [] {
    for (const char* k : {"encoder"})
        cores::registerKindClass<CountingSource>(k);
}});

// The words must fit in size bytes, as the copy is not bounded by it; the rest of the record stays
// zero.
std::vector<uint8_t> record(uint32_t size, const std::vector<uint32_t>& words)
{
    std::vector<uint8_t> b(size, 0);
    std::memcpy(b.data(), words.data(), words.size() * 4);
    return b;
}

System_IpcLinkCreateParams ipcRecord(uint32_t prev, uint32_t next)
{
    System_IpcLinkCreateParams p;
    std::memset(&p, 0, sizeof p);
    p.prevLinkId = prev;
    // Zero is not used to mark an unused queue, so every entry is set to the invalid id before the
    // first gets its target.
    for (int i = 0; i < SYSTEM_MAX_OUT_QUE; ++i)
        p.nextLinkId[i] = SYSTEM_LINK_ID_INVALID;
    p.nextLinkId[0] = next;
    p.numOutQue = 1;
    p.notifyNextLink = 1;
    p.notifyPrevLink = 1;
    return p;
}

class HostLinks : public ::testing::Test {
protected:
    void SetUp() override
    {
        OSA_resetAssertCount();
        ASSERT_EQ(System_init(), 0);
        Vcap_init(nullptr);
        Venc_init(nullptr);
    }
    void TearDown() override
    {
        for (auto it = created_.rbegin(); it != created_.rend(); ++it)
            System_linkDelete(*it);
        // De-initialisation comes before the count is read, so checks that fail during it are
        // counted too.
        System_deInit();
        EXPECT_EQ(OSA_getAssertCount(), 0u);
    }
    void create(uint32_t id, void* rec, uint32_t size)
    {
        // A failed assertion leaves only this helper, so the id is not noted for deletion, but the
        // calling test carries on.
        ASSERT_EQ(System_linkCreate(id, rec, size), 0) << std::hex << id;
        created_.push_back(id);
    }
    std::vector<uint32_t> created_;
};

// Encoded buffers from VIDEO-M3 through its IPC bits out to the host link,
// taken and given back by the application as the board program does: every
// buffer once, each channel in order, the same memory the source wrote.
TEST_F(HostLinks, EncodedBuffersReachTheApplicationAndGoBack)
{
    // 40 * 3 = 120 buffers through a pool of six means 20 rounds, which cannot complete unless
    // buffers return.
    constexpr uint32_t kPerCh = 40;  // several rounds of the source's pool
    auto src = record(5672, {kIpcBitsOut, 0, kPerCh});
    System_IpcLinkCreateParams out = ipcRecord(kSourceBits, kBitsIn);
    MultiCh_initIpcInLinkPrm(&out, 1);
    System_IpcBitsInHostCreateParams in;
    std::memset(&in, 0, sizeof in);
    in.baseCreateParams = ipcRecord(kIpcBitsOut, SYSTEM_LINK_ID_INVALID);
    MultiCh_initIpcBitsInHostPrm(&in);
    create(kSourceBits, src.data(), static_cast<uint32_t>(src.size()));
    create(kIpcBitsOut, &out, sizeof out);
    create(kBitsIn, &in, sizeof in);
    gVencModuleContext.ipcBitsInHostId = kBitsIn;
    gVencModuleContext.ipcBitsOutId = kIpcBitsOut;
    gVencModuleContext.encId = kSourceBits;
    ASSERT_EQ(Venc_start(), 0);

    std::map<uint32_t, uint32_t> next;
    uint32_t total = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Vcodec_BitsBufList list;
    while (total < kPerCh * kChannels && std::chrono::steady_clock::now() < end) {
        ASSERT_EQ(Venc_getFullVideoBitStreamBufs(&list, 0), 0);
        for (uint32_t i = 0; i < list.numBufs; ++i) {
            const Vcodec_BitsBuf& b = list.bufs[i];
            const auto* data = static_cast<const uint32_t*>(coreipc::fromU32(b.dataAddr));
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(data[0], b.stamp);
            EXPECT_EQ(data[1], b.channel);
            // A missing map entry starts at 0, so each channel must begin with stamp 0; a lost,
            // repeated or swapped buffer breaks the count.
            EXPECT_EQ(b.stamp, next[b.channel]++) << "channel " << b.channel;
            // The source sets keyFrame to 1 only for sequence 0, which arrives here as kind 0;
            // later buffers arrive as kind 1.
            EXPECT_EQ(b.frameKind, b.stamp == 0 ? 0u : 1u);
            EXPECT_EQ(b.filledSize, 8u);
            ++total;
        }
        // The list goes back even when empty. Without this call the source would stop after its
        // six buffers.
        ASSERT_EQ(Venc_putEmptyVideoBitStreamBufs(&list), 0);
        if (!list.numBufs)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Also catches the 60-second limit, which ends the loop without a failure of its own.
    EXPECT_EQ(total, kPerCh * kChannels);
}

}  // namespace
