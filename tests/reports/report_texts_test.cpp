// The texts the system reports when a call meets one of the conditions
// below, each row provoking its condition through the real call and finding
// the text where the system writes it: the library's log (the messaging
// logger), standard output (the inter-processor library's assertion lines)
// or standard error (the media framework's assertion reports).
#include "SdkFixture.h"
#include "list_producer.h"
#include "system_fixture.h"

#include "kcap/KcapBoard.h"
#include "kcap/KcapProcessor.h"
#include "kcap/Message.h"

#include "boardaudio/audio.h"
#include "boardmodels/models.h"
#include "ipc/Notify.h"
#include "link_api/ipcLink.h"
#include "mfw_audio.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(30);  // generous: only a fault waits this long

constexpr uint32_t kFramesIn = SYSTEM_LINK_ID_IPC_FRAMES_IN_HOST_0;
constexpr uint32_t kFramesProducer = 0x20000014u;
constexpr uint32_t kBitsOut = 0x30000018u;

// Standard output and error of the process sent to files while it lives, so
// that a row can read what was written so far.
class OutputFiles {
public:
    explicit OutputFiles(const std::string& dir) : path_{dir + "/stdout.txt", dir + "/stderr.txt"}
    {
        for (int i = 0; i < 2; ++i) {
            std::fflush(i ? stderr : stdout);
            saved_[i] = ::dup(i + 1);
            const int fd = ::open(path_[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, i + 1);
            ::close(fd);
        }
    }
    ~OutputFiles()
    {
        for (int i = 0; i < 2; ++i) {
            std::fflush(i ? stderr : stdout);
            ::dup2(saved_[i], i + 1);
            ::close(saved_[i]);
        }
    }
    std::string out() const { return read(0); }
    std::string err() const { return read(1); }

private:
    std::string read(int i) const
    {
        std::fflush(i ? stderr : stdout);
        std::ifstream in(path_[i]);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string path_[2];
    int saved_[2] = {-1, -1};
};

enum class Where { SdkLog, Stdout, Stderr };
enum class World { Sdk, Ipc, Framework };

class ReportTexts;

struct Row {
    const char* name;
    World world;
    Where where;
    std::string text;
    void (*provoke)(ReportTexts&);
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class ReportTexts : public SystemUp, public ::testing::WithParamInterface<Row> {
public:
    // The SDK object of the rows that need one, over scripted functions.
    kcap::SDK_object& Sdk(std::vector<kcaptest::FakeFunction> functions)
    {
        backend_->functions = std::move(functions);
        kcap::SetDeviceBackend(backend_);
        sdkCreated_ = true;
        return kcap::SDK_object::Instance();
    }
    FakeCore& fake(uint32_t procId) { return core(procId); }
    Producer& producer()
    {
        producer_ = std::make_unique<Producer>(core(SYSTEM_PROC_M3VPSS), kFramesProducer, "VPSS-M3");
        EXPECT_TRUE(producer_->ok());
        return *producer_;
    }
    // What the producer says of its single queue.
    void producerInfo(uint32_t numCh, uint32_t pixelFormat, uint32_t height, uint32_t stride)
    {
        System_LinkInfo info;
        std::memset(&info, 0, sizeof info);
        info.numQue = 1;
        info.queInfo[0].numCh = numCh;
        for (uint32_t c = 0; c < numCh && c < SYSTEM_MAX_CH_PER_OUT_QUE; c++) {
            System_LinkChInfo& ch = info.queInfo[0].chInfo[c];
            ch.pixelFormat = pixelFormat;
            ch.width = stride;
            ch.height = height;
            ch.lineStride[0] = ch.lineStride[1] = stride;
        }
        core(SYSTEM_PROC_M3VPSS).setLinkInfo(kFramesProducer, info);
    }
    int32_t createFramesIn()
    {
        System_IpcFramesInHostCreateParams prm;
        std::memset(&prm, 0, sizeof prm);
        prm.baseCreateParams.prevLinkId = kFramesProducer;
        prm.baseCreateParams.numOutQue = 1;  // frames go back without a notification
        return created(kFramesIn, System_linkCreate(kFramesIn, &prm, sizeof prm));
    }
    // The host bitstream producer with numCh channels of 64 x 64 in one
    // pool per channel (perCh) or per resolution class.
    int32_t createBitsOut(uint32_t numCh, uint32_t perCh)
    {
        auto prm = std::make_unique<System_IpcBitsOutHostCreateParams>();
        std::memset(prm.get(), 0, sizeof *prm);
        prm->baseCreateParams.prevLinkId = SYSTEM_LINK_ID_INVALID;
        prm->baseCreateParams.nextLinkId[0] = 0x1000001au;
        prm->baseCreateParams.numOutQue = 1;
        prm->inQueInfo.numCh = numCh;
        for (uint32_t c = 0; c < numCh && c < SYSTEM_MAX_CH_PER_OUT_QUE; c++)
            prm->inQueInfo.chInfo[c].width = prm->inQueInfo.chInfo[c].height = 64;
        prm->bufPoolPerCh = perCh;
        return created(kBitsOut, System_linkCreate(kBitsOut, prm.get(), sizeof *prm));
    }
    // Capture of four channels in the slot order of decoderAudio, channel 0 on.
    bool startCapture(uint16_t decoderAudio)
    {
        if (boardmodels::layoutBoardRoot(root_, boardmodels::BoardFiles{}) != 0 ||
            ::setenv("ALSA_CONFIG_PATH", (root_ + boardaudio::kAsoundConf).c_str(), 1) != 0)
            return false;
        Audio_CaptureParams p;
        Audio_captureParamsInit(&p);
        p.numChannels = 4;
        p.decoderAudio = decoderAudio;
        for (uint32_t c = 0; c < p.numChannels; c++) {
            p.chPrm[c].captureBuf = Audio_bufAddr(buffer(p.chPrm[c].captureSamples * 2));
            p.chPrm[c].encOutBuf = Audio_bufAddr(buffer(p.chPrm[c].encOutBufSize));
        }
        if (Audio_startCapture(&p) != 0)
            return false;
        captureOn_ = true;
        return Audio_enableCapChannel(0) == 0;
    }
    // What was written where this row looks, so far.
    std::string written() const
    {
        switch (GetParam().where) {
        case Where::SdkLog: {
            std::string all;
            for (const auto& l : log_->Lines())
                all += l + "\n";
            return all;
        }
        case Where::Stdout:
            return files_->out();
        case Where::Stderr:
            return files_->err();
        }
        return {};
    }
    bool writtenSoon(const std::string& text)
    {
        const auto end = Clock::now() + kLimit;
        while (written().find(text) == std::string::npos) {
            if (Clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

protected:
    bool startAtSetUp() override { return GetParam().world == World::Framework; }
    void SetUp() override
    {
        // The SDK object is process-wide: its rows need a process each (ctest runs each row alone).
        static bool sdkUsed = false;
        if (GetParam().world == World::Sdk) {
            if (sdkUsed)
                GTEST_SKIP() << "the SDK object needs a process per row (run through ctest)";
            sdkUsed = true;
        }
        SystemUp::SetUp();
        backend_ = std::make_shared<kcaptest::FakeBackend>();
        log_ = std::make_unique<kcaptest::LogCapture>();
        files_ = std::make_unique<OutputFiles>(root_);
    }
    void TearDown() override
    {
        if (captureOn_)
            Audio_stopCapture();
        for (auto& b : buffers_)
            Audio_freeSRBuf(b.first, b.second);
        for (uint32_t id : links_)
            System_linkDelete(id);
        producer_.reset();
        // What a failing row wrote (its failure messages among it) reaches the real output.
        const std::string out = HasFailure() && files_ ? files_->out() : std::string();
        const std::string err = HasFailure() && files_ ? files_->err() : std::string();
        files_.reset();
        if (HasFailure())
            std::fprintf(stderr, "---- output of the row:\n%s\n---- errors of the row:\n%s\n", out.c_str(), err.c_str());
        if (sdkCreated_)
            kcap::SDK_object::Instance().Close();
        if (backend_)
            backend_->ClearHandlers();
        log_.reset();
        SystemUp::TearDown();
    }

private:
    int32_t created(uint32_t linkId, int32_t status)
    {
        if (status == 0)
            links_.push_back(linkId);
        return status;
    }
    void* buffer(uint32_t size)
    {
        void* p = Audio_allocSRBuf(size);
        if (p)
            buffers_.push_back({p, size});
        return p;
    }

    std::shared_ptr<kcaptest::FakeBackend> backend_;
    std::unique_ptr<kcaptest::LogCapture> log_;
    std::unique_ptr<OutputFiles> files_;
    std::unique_ptr<Producer> producer_;
    std::vector<uint32_t> links_;
    std::vector<std::pair<void*, uint32_t>> buffers_;
    bool sdkCreated_ = false, captureOn_ = false;
};

TEST_P(ReportTexts, TheConditionIsReportedWithItsText)
{
    const Row& row = GetParam();
    row.provoke(*this);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(writtenSoon(row.text)) << "\"" << row.text << "\" not in:\n" << written();
}

// ---- the rows -------------------------------------------------------------------------------------

// A command to a processor whose start-up failed (its ready wait timed
// out: init status 8) is refused with that status and logged.
void commandToProcessorNotReady(ReportTexts& t)
{
    auto f = kcaptest::Function("f0", 0x8008, "S1");
    f.readyResult = -3;
    kcap::SDK_object& sdk = t.Sdk({f});
    ASSERT_EQ(sdk.Open(kcaptest::DefaultParams(), 2000), 0u);
    auto proc = sdk.GetBoard(0)->GetProcessor(0);
    ASSERT_EQ(proc->InitStatus(), 8);
    EXPECT_EQ(proc->CreateTransaction(0)->Issue(kcap::message::CMD_GET_SYSTEM_STATUS), 8u);
}

// The SDK statistics end with the message layer's line, after the SDK's own.
void sdkStatistics(ReportTexts& t)
{
    kcap::SDK_object& sdk = t.Sdk({});
    EXPECT_EQ(sdk.LogStatistics(), 0u);
    const std::string log = t.written();
    const size_t sdkLine = log.find("STATISTICS::SDK Uptime=");
    ASSERT_NE(sdkLine, std::string::npos) << log;
    EXPECT_GT(log.find("STATISTICS::IPC"), sdkLine) << log;
}

void notifyDestroyWithoutSetup(ReportTexts&) { Notify_destroy(); }

// A producer that says its queue holds more channels than a queue's table
// does: the walk over its channels runs out of descriptions.
void producerClaimsMoreChannelsThanItsTable(ReportTexts& t)
{
    t.producer();
    t.producerInfo(SYSTEM_MAX_CH_PER_OUT_QUE + 1, SYSTEM_DF_YUV420SP_UV, 576, 720);
    EXPECT_EQ(t.createFramesIn(), 0);
}

// Frames outside every shared region at more distinct physical addresses
// than the link can map (1024): the next one finds no map entry.
void framesAtMoreAddressesThanMapEntries(ReportTexts& t)
{
    constexpr uint32_t kBatch = 128, kBatches = 9;  // 1152 addresses
    constexpr uint32_t kPhys = 0x9F100000u;         // chip memory outside the shared regions
    Producer& p = t.producer();
    t.producerInfo(1, SYSTEM_DF_YUV422I_YUYV, 1, 16);  // 16-byte frames
    ASSERT_EQ(t.createFramesIn(), 0);
    std::vector<System_IpcFramesListElem*> elems;
    for (uint32_t i = 0; i < kBatch; i++) {
        elems.push_back(p.make<System_IpcFramesListElem>(16, i));
        ASSERT_NE(elems.back(), nullptr);
    }
    FakeCore& vpss = t.fake(SYSTEM_PROC_M3VPSS);
    for (uint32_t b = 0; b < kBatches; b++) {
        for (uint32_t i = 0; i < kBatch; i++) {
            System_IpcFramesListElem* e = elems[i];
            std::memset(e, 0, sizeof *e);
            e->phyAddr[0][0] = kPhys + 64 * (b * kBatch + i);
            e->srBufPtr[0] = e->srBufPtr[1] = e->srBufPtr[2] = SharedRegion_INVALIDSRPTR;
            e->bufState = (uint32_t(SYSTEM_PROC_M3VPSS) << 28) | IPC_FRAMEBUF_STATE_OUTQUE;
            p.put(e);
        }
        ASSERT_EQ(vpss.notifyHost(kFramesIn), 0);
        // Every frame comes back: at once when it could not be used, else
        // once the application gives it back.
        uint32_t back = 0;
        const auto end = Clock::now() + kLimit;
        while (back < kBatch && Clock::now() < end) {
            System_FrameBufList list;
            std::memset(&list, 0, sizeof list);
            if (IpcFramesInLink_getFullVideoFrames(kFramesIn, &list) == 0 && list.numFrames)
                IpcFramesInLink_putEmptyVideoFrames(kFramesIn, &list);
            while (p.takeReturned())
                back++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(back, kBatch) << "batch " << b;
        if (t.written().find(t.GetParam().text) != std::string::npos)
            break;
    }
}

void bitsProducerOfTooManyChannelsByClass(ReportTexts& t)
{
    EXPECT_LT(t.createBitsOut(SYSTEM_MAX_CH_PER_OUT_QUE + 1, 0), 0);
}

// A list of more buffers than the return list holds is put back whole.
void fullBuffersBeyondTheReturnList(ReportTexts& t)
{
    ASSERT_EQ(t.createBitsOut(1, 1), 0);
    ASSERT_EQ(System_linkStart(kBitsOut), 0);
    System_BitBufList list;
    std::memset(&list, 0, sizeof list);
    list.numBufs = VIDBITSTREAM_MAX_BITSTREAM_BUFS + 1;
    EXPECT_EQ(IpcBitsOutLink_putFullVideoBitStreamBufs(kBitsOut, &list), -1);
}

// One captured buffer given back again and again: the buffers outnumber
// the full queue (16), and a put into it fails.
void capturedBufferGivenBackOverAndOver(ReportTexts& t, uint16_t decoderAudio)
{
    const std::string& text = t.GetParam().text;
    ASSERT_TRUE(t.startCapture(decoderAudio));
    Audio_CapChData d;
    std::memset(&d, 0, sizeof d);
    const auto end = Clock::now() + kLimit;
    while (!d.bufElem && Clock::now() < end) {
        Audio_getCapChData(0, &d);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(d.bufElem, nullptr) << "no capture";
    while (t.written().find(text) == std::string::npos && Clock::now() < end) {
        Audio_setCapConsumedChData(0, &d);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
}

const Row kRows[] = {
    {"IssueToProcessorNotInitialized", World::Sdk, Where::SdkLog,
     "[kcap0.0]: <ERROR> Unable to issue FW command: processor not initialized.", commandToProcessorNotReady},
    {"IpcStatistics", World::Sdk, Where::SdkLog, "]: <WARNG> STATISTICS::IPC not available in release build.",
     sdkStatistics},
    {"NotifyDestroyWithoutSetup", World::Ipc, Where::Stdout, "(Notify_state.setupRefCount > 0) : failed",
     notifyDestroyWithoutSetup},
    {"FramesInProducerChannelWalk", World::Framework, Where::Stderr,
     ":: (inQueueId < pObj->inQueInfo.numQue) && (inChId < pObj->inQueInfo.queInfo[inQueueId].numCh) ",
     producerClaimsMoreChannelsThanItsTable},
    {"FramesInNoMapEntry", World::Framework, Where::Stderr, ":: mappedEntry != NULL ",
     framesAtMoreAddressesThanMapEntries},
    {"BitsOutClassChannelList", World::Framework, Where::Stderr, ":: curChIdx < (64u) ",
     bitsProducerOfTooManyChannelsByClass},
    {"BitsOutReturnList", World::Framework, Where::Stderr,
     ":: freeBitBufList.numBufs < VIDBITSTREAM_MAX_BITSTREAM_BUFS ", fullBuffersBeyondTheReturnList},
    {"AudioDemuxChipOrder", World::Framework, Where::Stderr,
     " ASSERT (audio_capture|Audio_demux_tvp5158|915) :: status == OSA_SOK ",
     [](ReportTexts& t) { capturedBufferGivenBackOverAndOver(t, 1); }},
    {"AudioDemuxPlainOrder", World::Framework, Where::Stderr,
     " ASSERT (audio_capture|Audio_demux_other|965) :: status == OSA_SOK ",
     [](ReportTexts& t) { capturedBufferGivenBackOverAndOver(t, 0); }},
};

INSTANTIATE_TEST_SUITE_P(Conditions, ReportTexts, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
