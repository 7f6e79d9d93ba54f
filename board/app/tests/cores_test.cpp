// The board's media subsystems over the framework client and the emulated
// cores with their own link kinds, in a process set up as kcapapp is.
#include "board_context.h"
#include "control_task.h"
#include "media_api_mfw.h"
#include "stream_in_task.h"
#include "subsystem_manager.h"

#include "boardmodels/models.h"
#include "boardsys/sys.h"
#include "coreipc/kernel.h"
#include "cores/cores.h"
#include "link_api/system_ipc.h"
#include "link_api/system_linkApi.h"
#include "osa.h"
#include "system_priv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace kcap;
using namespace kcap::message;

namespace {

namespace fs = std::filesystem;

std::string gRoot;

class CoresEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/board-cores-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        gRoot = root_;
        boardmodels::BoardFiles files;
        files.model = model();
        ASSERT_EQ(boardmodels::layoutBoardRoot(root_, files), 0);
        fs::create_directories(root_ + "/etc");
        boardsys::setRoot(root_);
        // The board root's sound devices, as kcapapp is given them.
        ::setenv("ALSA_CONFIG_PATH", (root_ + "/etc/asound.conf").c_str(), 1);
        ::setenv("console_level", "0", 1);
        ::setenv("COREIPC_PARAMS", "poll_ms=2", 1);
        coreipc::uninstallKernel();
        coreipc::KernelOptions opt;
        opt.boardRoot = root_;
        ASSERT_NE(coreipc::installKernel(opt), nullptr);
        OSA_setAssertWait(0);
        System_ipcSetOpenRetryDelay(20);
        boardmodels::installWatchdog([] {});
        boardmodels::installGpio();
        mfw::setMedia(&mfw::frameworkClient());
    }
    void TearDown() override
    {
        mfw::setMedia(nullptr);
        coreipc::uninstallKernel();
        ::unsetenv("COREIPC_PARAMS");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    static uint16_t model() { return 0x8016; }

private:
    std::string root_;
};
::testing::Environment* const gEnv = ::testing::AddGlobalTestEnvironment(new CoresEnv);

std::unique_ptr<ControlMessage> request(uint32_t command, uint32_t type = PT_NULL, const void* p = nullptr, uint32_t n = 1)
{
    auto m = std::make_unique<ControlMessage>();
    std::memset(m.get(), 0, sizeof *m);
    m->header.type = type;
    m->header.size = kHeaderSize + n;
    m->header.command = command;
    if (p)
        std::memcpy(m->payload, p, n);
    return m;
}

void writeInputs(const std::string& text)
{
    const std::string tmp = gRoot + "/etc/inputs.conf.tmp";
    {
        std::ofstream f(tmp, std::ios::trunc);
        f << text;
    }
    fs::rename(tmp, gRoot + "/etc/inputs.conf");
}

bool waitFor(const std::function<bool()>& done, int seconds = 30)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

template <typename P>
P get(ControlTask& task, uint32_t command, int* status = nullptr)
{
    auto m = request(command);
    const int r = task.dispatch(*m, ControlTask::kNullSize);
    if (status)
        *status = r;
    P p;
    std::memcpy(&p, m->payload, sizeof p);
    return p;
}

}  // namespace

// Start builds the chain on the real link kinds and reports the shared
// heaps; Stop and Start build it again; the stream-in task reports which inputs see a
// signal; under AUTO the cameras' standard restarts the chain.
TEST(Cores, StartStopHeapsVideoPresentAndAutoStandard)
{
    writeInputs("3 absent\n");
    ControlTask task;
    ASSERT_EQ(task.dispatch(*request(CMD_SET_BOARD_PARAMS, PT_BOARD_PARAMS, &(const MsgBoardParams_t&)MsgBoardParams_t{4, 8, 0, 90, 3}, sizeof(MsgBoardParams_t)), kHeaderSize + sizeof(MsgBoardParams_t)), 0);
    ASSERT_EQ(task.dispatch(*request(CMD_SYSTEM_START), ControlTask::kNullSize), 0);
    EXPECT_EQ(BoardContext::instance().getVideoStandardUsed(), 1);

    // The heaps of shared regions 0, 1 and 2.
    MsgSystemDebug_t before{};
    EXPECT_EQ(task.manager().system().getDebugInfo(0, 0, before), 0);
    for (const auto& h : before.heap) {
        EXPECT_GT(h.size, 0u);
        EXPECT_GT(h.free, 0u);
    }
    EXPECT_TRUE(waitFor([&] { return get<MsgSystemStatus_t>(task, CMD_GET_SYSTEM_STATUS).videoPresent == 0xFFF7u; }))
        << std::hex << get<MsgSystemStatus_t>(task, CMD_GET_SYSTEM_STATUS).videoPresent;
    EXPECT_EQ(task.dispatch(*request(CMD_REPORT_SYSTEM_STATUS), ControlTask::kNullSize), 0);

    // Stop and Start again: the chain comes back.
    ASSERT_EQ(task.dispatch(*request(CMD_SYSTEM_STOP), ControlTask::kNullSize), 0);
    ASSERT_EQ(task.dispatch(*request(CMD_SYSTEM_START), ControlTask::kNullSize), 0);
    MsgSystemDebug_t after{};
    task.manager().system().getDebugInfo(0, 0, after);
    EXPECT_EQ(after.heap[0].size, before.heap[0].size);
    EXPECT_EQ(after.heap[1].size, before.heap[1].size);
    EXPECT_EQ(after.heap[2].size, before.heap[2].size);

    // No camera: nothing changes.
    writeInputs("0 absent\n1 absent\n2 absent\n3 absent\n4 absent\n5 absent\n6 absent\n7 absent\n"
                "8 absent\n9 absent\n10 absent\n11 absent\n12 absent\n13 absent\n14 absent\n15 absent\n");
    ASSERT_EQ(task.dispatch(*request(CMD_SYSTEM_INITIALIZE), ControlTask::kNullSize), 0);
    EXPECT_EQ(BoardContext::instance().getVideoStandardUsed(), 1);
    EXPECT_EQ(get<MsgVideoEncoderParams_t>(task, CMD_GET_VIDEO_ENCODER_PARAMS).frameRate, 25u);

    // NTSC cameras: the chain restarts at 30 frames per second.
    std::string ntsc;
    for (int i = 0; i < 16; ++i)
        ntsc += std::to_string(i) + " present ntsc\n";
    writeInputs(ntsc);
    ASSERT_EQ(task.dispatch(*request(CMD_SYSTEM_INITIALIZE), ControlTask::kNullSize), 0);
    EXPECT_EQ(BoardContext::instance().getVideoStandardUsed(), 2);
    EXPECT_EQ(get<MsgVideoEncoderParams_t>(task, CMD_GET_VIDEO_ENCODER_PARAMS).frameRate, 30u);
    EXPECT_EQ(BoardContext::instance().capabilities().videoEncoder.framerate, 30u);
    ASSERT_EQ(task.dispatch(*request(CMD_SYSTEM_STOP), ControlTask::kNullSize), 0);
}

namespace {

// The assertion reports among console lines: the framework's and CoreIpc's.
std::vector<std::string> assertionLines(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.find(" ASSERT (") != std::string::npos || line.find("Assertion at Line no") != std::string::npos)
            out.push_back(line);
        at = end + 1;
    }
    return out;
}

}  // namespace

// The host's raw frames link takes every stream index of the raw preview
// on one output queue; Stop closes the host links' lists after the cores
// deleted them, and a Stop/Start cycle reports no assertion (but for the
// decoder's host bitstream link, which is not built yet).
TEST(Cores, StopAndStartLeaveNoAssertion)
{
    writeInputs("");
    ControlTask task;
    ASSERT_EQ(task.dispatch(*request(CMD_SYSTEM_START), ControlTask::kNullSize), 0);
    const uint32_t inputs = BoardContext::instance().capabilities().board.videoInCount;
    auto producer = std::make_unique<System_LinkInfo>();
    auto framesIn = std::make_unique<System_LinkInfo>();
    ASSERT_EQ(System_linkGetInfo(0x20000014, producer.get()), 0);
    ASSERT_EQ(System_linkGetInfo(0x30000016, framesIn.get()), 0);
    ASSERT_EQ(producer->numQue, 1u);
    ASSERT_EQ(producer->queInfo[0].numCh, 2 * inputs);
    EXPECT_EQ(framesIn->numQue, 1u);
    EXPECT_EQ(framesIn->queInfo[0].numCh, 2 * inputs);
    for (uint32_t c = 0; c < 2 * inputs; ++c)
        EXPECT_EQ(framesIn->queInfo[0].chInfo[c].memType, SYSTEM_MT_NONTILEDMEM) << c;

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const uint32_t before = OSA_getAssertCount();
    const int stop1 = task.dispatch(*request(CMD_SYSTEM_STOP), ControlTask::kNullSize);
    const int start = task.dispatch(*request(CMD_SYSTEM_START), ControlTask::kNullSize);
    const int stop2 = task.dispatch(*request(CMD_SYSTEM_STOP), ControlTask::kNullSize);
    const uint32_t reports = OSA_getAssertCount() - before;
    const std::string console = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(stop1, 0);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(stop2, 0);
    const auto lines = assertionLines(console);
    size_t bitsOutHost = 0;
    for (const std::string& l : lines) {
        if (l.find("System_linkControl_local") != std::string::npos && l.find("pTsk != NULL") != std::string::npos)
            ++bitsOutHost;  // create and delete of the decoder's host bitstream link
        else
            ADD_FAILURE() << l;
    }
    EXPECT_LE(bitsOutHost, 3u);
    EXPECT_EQ(reports, bitsOutHost);
}

namespace {

// A channel that keeps the piece lengths and the descriptor of every record.
class RecordingChannel : public Channel {
public:
    RecordingChannel() : Channel(nullptr, 2, 2, 3, "recording") {}
    struct Sent {
        std::vector<uint32_t> lengths;
        VideoFrameDescriptor_t frame;
    };
    using Channel::send;
    int send(const IpcPiece* pieces, uint32_t count, uint32_t) override
    {
        Sent s{};
        for (uint32_t i = 0; i < count; ++i)
            s.lengths.push_back(pieces[i].length);
        if (count > 0 && pieces[0].length >= 700)
            std::memcpy(&s.frame, static_cast<const uint8_t*>(pieces[0].data) + kHeaderSize, sizeof s.frame);
        sent.push_back(s);
        return 0;
    }
    int notify() override { return 0; }
    std::vector<Sent> sent;
};

}  // namespace

// RAW streams through the raw preview path arrive line by line (their
// pitch is wider than the pictures): a CIF sub stream and a 4CIF main
// stream, with PAL and with NTSC cameras; the host link finds each
// picture's chroma where the core put it (no assertion report).
TEST(Cores, RawStreamsArriveAsGatherLists)
{
    struct Case {
        const char* standard;
        uint32_t standardId;  // the board parameter
        uint32_t lines;       // of the 4CIF picture
    } cases[] = {{"pal", 1, 576}, {"ntsc", 2, 480}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.standard);
        std::string inputs;
        for (int i = 0; i < 16; ++i)
            inputs += std::to_string(i) + " present " + k.standard + "\n";
        writeInputs(inputs);
        ControlTask task;
        const MsgBoardParams_t params{k.standardId, 8, 0, 90, 3};
        ASSERT_EQ(task.dispatch(*request(CMD_SET_BOARD_PARAMS, PT_BOARD_PARAMS, &params, sizeof params), kHeaderSize + sizeof params), 0);
        ASSERT_EQ(task.dispatch(*request(CMD_SYSTEM_START), ControlTask::kNullSize), 0);
        EXPECT_EQ(BoardContext::instance().getVideoStandardUsed(), k.lines == 576 ? 1 : 2);
        // The task's own stream-in stops; this one reads the frames instead.
        task.manager().videoEncoder().streamIn().stop();
        RecordingChannel video, events;
        StreamInTask in(video, events);
        in.updateVideoStatus();

        auto set = [&](uint32_t ch, uint32_t sub, const MsgVideoEncoderParams_t& p) {
            auto m = request(CMD_SET_VIDEO_ENCODER_PARAMS, PT_VIDEO_ENCODER_PARAMS, &p, sizeof p);
            m->header.channel = ch;
            m->header.subChannel = sub;
            return task.dispatch(*m, static_cast<int>(m->header.size));
        };
        auto enable = [&](uint32_t ch, uint32_t sub) {
            MsgEnableChannel_t e{1};
            auto m = request(CMD_SET_VIDEO_ENCODER_ENABLE, PT_ENABLE_CHANNEL, &e, sizeof e);
            m->header.channel = ch;
            m->header.subChannel = sub;
            return task.dispatch(*m, static_cast<int>(m->header.size));
        };
        ASSERT_EQ(set(1, 1, MsgVideoEncoderParams_t{4, 5, 8, 1, 6, 5, 3000000, 0, 0}), 0);
        ASSERT_EQ(enable(1, 1), 0);
        ASSERT_EQ(set(2, 0, MsgVideoEncoderParams_t{4, 5, 4, 1, 8, 5, 3000000, 0, 0}), 0);
        ASSERT_EQ(enable(2, 0), 0);
        const uint32_t reports = OSA_getAssertCount();
        bool sub = false, main = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!(sub && main) && std::chrono::steady_clock::now() < end) {
            in.processFrames();
            for (const auto& s : video.sent) {
                if (s.frame.channel == 1 && s.frame.subChannel == 1) {
                    EXPECT_EQ(s.lengths.size(), 1u + k.lines / 2 + k.lines / 4);
                    EXPECT_EQ(s.frame.length, 352u * k.lines / 2 * 3 / 2);
                    EXPECT_EQ(s.frame.stride, 352u);
                    EXPECT_EQ(s.frame.codec, 4u);
                    sub = true;
                } else if (s.frame.channel == 2 && s.frame.subChannel == 0) {
                    EXPECT_EQ(s.frame.length, 704u * k.lines * 3 / 2);
                    EXPECT_EQ(s.frame.stride, 704u);
                    EXPECT_EQ(s.frame.height, k.lines);
                    main = true;
                }
            }
            video.sent.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(sub) << "no RAW sub stream picture";
        EXPECT_TRUE(main) << "no RAW main stream picture";
        EXPECT_EQ(OSA_getAssertCount(), reports) << "a picture's planes where the host link does not expect them";
        // The subsystem's own stream-in task was stopped here: Stop reports it.
        EXPECT_EQ(task.dispatch(*request(CMD_SYSTEM_STOP), ControlTask::kNullSize), -12);
    }
}
