// A stock chain's display path fed by the host through the display module:
// the capture-encode-display chain (use case 2) built and its displays
// started, capture and encoder left idle; the host allocates pictures,
// stamps them, puts them with Vdis_putFullVideoFrames, takes them back with
// Vdis_getEmptyVideoFrames, stamps them again and puts them again. The HDMI
// mosaic's snapshot shows each channel's stamp in the window the mosaic
// gives it; every frame comes back as it went.
#include "frame_chain.h"

#include "display_snapshot.h"
#include "ipc/Osal.h"
#include "ipc/abi_addr.h"
#include "mfw_vcap.h"
#include "mfw_vdec.h"
#include "mfw_vdis.h"
#include "mfw_venc.h"
#include "mfw_vsys.h"

#include <array>
#include <cstdio>
#include <memory>
#include <sstream>

namespace {

using namespace framechain;

::testing::Environment* const gEnv = addChainEnv("poll_ms=2 display_snapshot_ms=40");

constexpr uint32_t kUseCase = 2;  // capture, encode and display; previews visit the host
constexpr uint32_t kFramesInHost = 0x30000016u;
constexpr uint32_t kChannels = 4;         // of the chain's sixteen, fed by the test
constexpr uint32_t kBufsPerChannel = 2;
constexpr uint32_t kBufs = kChannels * kBufsPerChannel;
constexpr uint32_t kPasses = 3 * kBufs;  // puts at the least
constexpr uint32_t kSourceBase = 40;     // stamp source of channel c: kSourceBase + c
// The mosaic: window w (of a 2 x 2 grid) shows channel kWindowChannel[w].
constexpr std::array<uint32_t, 4> kWindowChannel = {2, 0, 3, 1};
constexpr uint32_t kUntouched = 0xA5A5A5A5u;  // bytes the conversion never writes

struct Buffer {
    uint32_t ch = 0;
    uint8_t* y = nullptr;
    uint32_t bytes = 0;
    uint32_t puts = 0;
    bool free = true;
    Vdis_FrameBuf sent{};  // the record of its last put
};

class StockChainHostFrames : public ::testing::Test {
protected:
    void SetUp() override
    {
        OSA_resetAssertCount();
        Vsys_Params sys;
        Vsys_paramsInit(&sys);
        sys.systemUseCase = kUseCase;
        ASSERT_EQ(Vsys_init(&sys), 0);
        auto vcap = std::make_unique<Vcap_Params>();
        Vcap_paramsInit(vcap.get());
        vcap->enableVideoDecoderDevices = 0;  // the capture never runs
        Vcap_init(vcap.get());
        auto venc = std::make_unique<Venc_Params>();
        Venc_paramsInit(venc.get());
        Venc_init(venc.get());
        auto vdec = std::make_unique<Vdec_Params>();
        Vdec_paramsInit(vdec.get());
        Vdec_init(vdec.get());
        auto vdis = std::make_unique<Vdis_Params>();
        Vdis_paramsInit(vdis.get());
        vdis->enableHdmiCtrl = 0;
        vdis->enableThsFilters = 0;
        vdis->deviceParams[VDIS_DEV_HDMI].resolution = VSYS_STD_PAL;  // a small mosaic: 720 x 576
        vdis->deviceResolution[VDIS_DEV_HDMI] = VSYS_STD_PAL;
        ASSERT_EQ(Vdis_init(vdis.get()), 0);
        inited_ = true;

        Vsys_create();
        ASSERT_NE(gVdisModuleContext.ipcFramesOutHostId, SYSTEM_LINK_ID_INVALID);
        ASSERT_EQ(Vdis_start(), 0);
        started_ = true;
    }
    void TearDown() override
    {
        if (started_) {
            Vdis_stop();
            Vsys_delete();
        }
        for (const Buffer& b : bufs_)
            Vsys_freeBuf(1, b.y, b.bytes);
        if (inited_) {
            Vcap_exit(0);
            Venc_exit(0);
            Vdis_exit();
            Vsys_exit();
        }
        EXPECT_EQ(OSA_getAssertCount(), 0u);
    }

    // The 2 x 2 mosaic of the HDMI device.
    void setMosaic()
    {
        auto m = std::make_unique<Vdis_MosaicParams>();
        std::memset(m.get(), 0, sizeof *m);
        m->displayWindow = {0, 0, kWidth, kHeight};
        m->numberOfWindows = 4;
        for (uint32_t w = 0; w < 4; ++w) {
            m->winList[w] = {(w % 2) * kWidth / 2, (w / 2) * kHeight / 2, kWidth / 2, kHeight / 2};
            m->chnMap[w] = kWindowChannel[w];
        }
        m->outputFPS = 30;
        m->userSetDefaultLayout = 1;
        ASSERT_EQ(Vdis_setMosaicParams(VDIS_DEV_HDMI, m.get()), 0);
    }

    // kBufsPerChannel NV12 pictures of each fed channel's size, grey.
    void allocate(const Vdis_ChannelInfoList& info)
    {
        for (uint32_t ch = 0; ch < kChannels; ++ch)
            for (uint32_t k = 0; k < kBufsPerChannel; ++k) {
                Buffer b;
                b.ch = ch;
                const uint32_t w = info.chInfo[ch].width, h = info.chInfo[ch].height;
                b.bytes = w * h * 3 / 2;
                Vsys_AllocBufInfo a{};
                ASSERT_EQ(Vsys_allocBuf(1, b.bytes, 128, &a), 0);
                b.y = static_cast<uint8_t*>(a.virtAddr);
                std::memset(b.y, 120, w * h);
                std::memset(b.y + w * h, 128, w * h / 2);
                b.sent.word16 = w;
                b.sent.word17 = h;
                b.sent.word18 = w;
                bufs_.push_back(b);
            }
    }

    // Stamps buffer i with its channel's next frame number and puts it.
    void put(uint32_t i)
    {
        Buffer& b = bufs_[i];
        const uint32_t w = b.sent.word16, h = b.sent.word17;
        const uint32_t frame = ++next_[b.ch];
        stamp::writeNv12({kSourceBase + b.ch, frame}, b.y, int(w), b.y + w * h, int(w), int(w), int(h));
        Vdis_FrameBuf& f = b.sent;
        f.channelNum = b.ch;
        uint32_t y = 0, uv = 0;
        ASSERT_EQ(coreipc::toU32(b.y, &y), true);
        ASSERT_EQ(coreipc::toU32(b.y + w * h, &uv), true);
        f.addr[0][0] = y;
        f.addr[0][1] = uv;
        f.phyAddr[0][0] = uint32_t(Memory_translate(b.y, Memory_XltFlags_Virt2Phys));
        f.phyAddr[0][1] = uint32_t(Memory_translate(b.y + w * h, Memory_XltFlags_Virt2Phys));
        f.word19 = frame;  // capture time: the frame number will do
        f.word20 = 0;
        f.word21 = 0x2100u + i;
        f.word22 = 0x2200u + i;
        f.word25 = 0x2500u + i;
        f.word26 = 0x2600u + i;
        f.handle = i;
        auto list = std::make_unique<Vdis_FrameBufList>();
        std::memset(list.get(), 0, sizeof *list);
        list->numFrames = 1;
        list->frames[0] = f;
        ASSERT_EQ(Vdis_putFullVideoFrames(list.get()), 0);
        b.free = false;
        ++b.puts;
        ++passes_;
    }

    // Takes back what the display returned: each as it went, once.
    void reclaim()
    {
        auto list = std::make_unique<Vdis_FrameBufList>();
        std::memset(list.get(), 0xA5, sizeof *list);
        ASSERT_EQ(Vdis_getEmptyVideoFrames(list.get()), 0);
        ASSERT_LE(list->numFrames, uint32_t(VIDFRAME_MAX_FRAME_BUFS));
        for (uint32_t k = 0; k < list->numFrames; ++k) {
            const Vdis_FrameBuf& f = list->frames[k];
            ASSERT_LT(f.handle, bufs_.size());
            Buffer& b = bufs_[f.handle];
            EXPECT_FALSE(b.free) << "a frame comes back once";
            const Vdis_FrameBuf& s = b.sent;
            EXPECT_EQ(f.channelNum, s.channelNum);
            for (int p = 0; p < 2; ++p) {
                EXPECT_EQ(f.addr[0][p], s.addr[0][p]) << p;
                EXPECT_EQ(f.phyAddr[0][p], s.phyAddr[0][p]) << p;
            }
            const uint32_t got[9] = {f.word16, f.word17, f.word18, f.word19, f.word20,
                                     f.word21, f.word22, f.word25, f.word26};
            const uint32_t want[9] = {s.word16, s.word17, s.word18, s.word19, s.word20,
                                      s.word21, s.word22, s.word25, s.word26};
            for (int i = 0; i < 9; ++i)
                EXPECT_EQ(got[i], want[i]) << "carried word " << i;
            EXPECT_EQ(f.reserved0, kUntouched);
            EXPECT_EQ(f.reserved1, kUntouched);
            EXPECT_EQ(f.reserved2, kUntouched);
            b.free = true;
            ++returned_;
        }
    }

    // Puts every free buffer, each channel at most every 20 ms.
    void pump()
    {
        reclaim();
        const auto now = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < bufs_.size(); ++i) {
            Buffer& b = bufs_[i];
            if (!b.free || now - lastPut_[b.ch] < std::chrono::milliseconds(20))
                continue;
            lastPut_[b.ch] = now;
            put(i);
        }
    }

    static constexpr uint32_t kWidth = 720, kHeight = 576;
    bool inited_ = false, started_ = false;
    std::vector<Buffer> bufs_;
    std::array<uint32_t, kChannels> next_{};
    std::array<std::chrono::steady_clock::time_point, kChannels> lastPut_{};
    uint32_t passes_ = 0, returned_ = 0;
};

TEST_F(StockChainHostFrames, HostPicturesReachTheirWindowsAndComeBack)
{
    // The channels the chain describes to the host are those of its frames-in link.
    Vdis_ChannelInfoList info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(Vdis_copyChannelInfo(&info), 0);
    auto producer = std::make_unique<System_LinkInfo>();
    std::memset(producer.get(), 0, sizeof *producer);
    ASSERT_EQ(System_linkGetInfo(kFramesInHost, producer.get()), 0);
    ASSERT_EQ(info.numCh, 16u);
    ASSERT_EQ(info.numCh, producer->queInfo[0].numCh);
    for (uint32_t c = 0; c < info.numCh; ++c) {
        EXPECT_EQ(info.chInfo[c].width, producer->queInfo[0].chInfo[c].width) << c;
        EXPECT_EQ(info.chInfo[c].height, producer->queInfo[0].chInfo[c].height) << c;
        ASSERT_GT(info.chInfo[c].width, 0u);
        ASSERT_GT(info.chInfo[c].height, 0u);
    }

    setMosaic();
    allocate(info);
    ASSERT_EQ(bufs_.size(), kBufs);

    // Until every buffer went three times, then until a snapshot shows in
    // each window a picture of its channel put after that.
    const std::string file = boardsys::path("/var/run/display/display0.ppm");
    std::array<uint32_t, kChannels> since{};  // frame numbers from which a window passes
    bool armed = false;
    uint64_t seq = 0;
    std::array<uint32_t, 4> lastFrame{};
    std::array<stamp::Stamp, 4> shown{};
    bool done = false;
    const auto end = std::chrono::steady_clock::now() + kLongWait;
    while (!done && std::chrono::steady_clock::now() < end) {
        pump();
        if (::testing::Test::HasFatalFailure())
            return;
        if (!armed && passes_ >= kPasses &&
            std::all_of(bufs_.begin(), bufs_.end(), [](const Buffer& b) { return b.puts >= 3; })) {
            armed = true;
            for (uint32_t c = 0; c < kChannels; ++c)
                since[c] = next_[c] + 1;
        }
        const kcap::test::DisplaySnapshot s = kcap::test::readDisplaySnapshot(file);
        if (!s.ok() || s.sequence == seq) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            continue;
        }
        seq = s.sequence;
        ASSERT_EQ(s.width, int(kWidth));
        ASSERT_EQ(s.height, int(kHeight));
        bool all = armed;
        for (uint32_t w = 0; w < 4; ++w) {
            const stamp::Rect r{int((w % 2) * kWidth / 2), int((w / 2) * kHeight / 2), int(kWidth / 2),
                                int(kHeight / 2)};
            stamp::Stamp st;
            if (!stamp::read(s.luma.data(), s.width, r, &st)) {
                all = false;
                continue;
            }
            const uint32_t ch = kWindowChannel[w];
            EXPECT_EQ(st.source, kSourceBase + ch) << "window " << w;
            EXPECT_GE(st.frame, lastFrame[w]) << "window " << w << ": frame numbers never go back";
            lastFrame[w] = st.frame;
            shown[w] = st;
            all = all && st.source == kSourceBase + ch && st.frame >= since[ch];
        }
        done = all;
    }
    ASSERT_TRUE(done) << "passes " << passes_ << " returned " << returned_;
    std::ostringstream quoted;
    for (uint32_t w = 0; w < 4; ++w)
        quoted << (w ? ", " : "") << "window " << w << " channel " << kWindowChannel[w] << " stamp " << shown[w].source
               << ":" << shown[w].frame;
    RecordProperty("stamps", quoted.str());
    RecordProperty("passes", int(passes_));
    RecordProperty("returned", int(returned_));
    EXPECT_GE(passes_, kPasses);
    EXPECT_GT(returned_, kBufs) << "buffers went round";

    // The AV-sync layer's statistics, from the VPSS-M3's shared object.
    ::testing::internal::CaptureStdout();
    const int32_t status = Vdis_printAvsyncStatistics();
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("AVSYNC:Capture TS Avg Delta"), std::string::npos) << out;
    EXPECT_NE(out.find("AVSYNC:IPCBITSOUT TS Avg Delta"), std::string::npos) << out;
}

}  // namespace
