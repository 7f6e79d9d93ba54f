// The system, capture and encoder modules against fake cores: the link
// commands each call sends, read back from the cores' journals.
#include "system_fixture.h"

#include "link_api/algLink.h"
#include "link_api/captureLink.h"
#include "link_api/deiLink.h"
#include "link_api/encLink.h"
#include "mfw_vcap.h"
#include "mfw_vdec.h"
#include "mfw_vdis.h"
#include "mfw_venc.h"
#include "mfw_vsys.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

// The leading hex digit of a link id selects the core that owns it. That is why the tests below
// refuse kCapture and kDei0 through the M3VPSS core and kEnc through the M3VIDEO core.
constexpr uint32_t kCapture = 0x20000021u;
constexpr uint32_t kDei0 = 0x20000026u;
constexpr uint32_t kDei1 = 0x20000028u;
constexpr uint32_t kNsf0 = 0x20000022u;
constexpr uint32_t kNsf1 = 0x20000023u;
constexpr uint32_t kIpcOut = 0x20000013u;
constexpr uint32_t kAlg = 0x00000022u;
constexpr uint32_t kEnc = 0x10000021u;

// Views a command's bytes as 32-bit words in host order, copying them so that the byte buffer's
// alignment does not matter. Up to three trailing bytes are dropped, so a test that cares about
// the exact length has to check the byte size as well.
std::vector<uint32_t> words(const std::vector<uint8_t>& b)
{
    std::vector<uint32_t> w(b.size() / 4);
    // An empty vector may return a null data pointer, which memcpy must not be given even for a
    // length of 0.
    if (!w.empty())
        std::memcpy(w.data(), b.data(), w.size() * 4);
    return w;
}

// The framework up against fake cores, the modules initialised for the
// application's own chain (use case 16) with the chain's link ids.
class Modules : public SystemUp {
protected:
    // The base fixture goes first because the modules need a running framework. No chain is
    // created here; the link ids are written straight into the module contexts, which is enough
    // for the calls under test to address their commands.
    void SetUp() override
    {
        SystemUp::SetUp();
        Vsys_setSystemBypass(1);  // the fixture brought the framework up itself
        Vsys_Params p;
        Vsys_paramsInit(&p);
        p.systemUseCase = VSYS_USECASE_APPLICATION_CHAIN;
        Vsys_init(&p);
        Vsys_setStatisticsPause(0);
        // With the decoder chips off, the picture controls have nothing to reach. The table test
        // further down also relies on this 0 when it checks that the fields behind the channel
        // table kept their value.
        gVcapModuleContext.vcapConfig.enableVideoDecoderDevices = 0;
        gVcapModuleContext.captureId = kCapture;
        gVcapModuleContext.slotId[VCAP_SLOT_ALG] = kAlg;
        gVcapModuleContext.slotId[VCAP_SLOT_VPSS_0] = kNsf0;
        gVcapModuleContext.slotId[VCAP_SLOT_VPSS_0 + 1] = kNsf1;
        // Only two DEI slots are filled, which covers channels 0 to 15 at eight channels each. The
        // frame rate test uses channel 20 to hit the third, empty slot.
        gVcapModuleContext.slotId[VCAP_SLOT_DEI_0] = kDei0;
        gVcapModuleContext.slotId[VCAP_SLOT_DEI_0 + 1] = kDei1;
        gVcapModuleContext.slotId[VCAP_SLOT_LINK_14] = kIpcOut;
        gVencModuleContext.encId = kEnc;
    }
    // Undoes SetUp in reverse. The bypass stays on through Vsys_exit, because the framework
    // belongs to the base fixture, and is cleared before that fixture takes the framework down.
    void TearDown() override
    {
        Vsys_exit();
        Vsys_setSystemBypass(0);
        SystemUp::TearDown();
    }
    // Commands the cores took since mark().
    void mark()
    {
        // Remembers only the length of each core's journal. Nothing is erased, so a new mark
        // simply moves the starting point for since().
        for (uint32_t p = 0; p < 3; p++)
            seen_[p] = core(p).journal().size();
    }
    // Collects the commands core by core, 0 then 1 then 2. Order is kept within one core but not
    // between cores, so a test must not read a time sequence across cores out of this list. The
    // mark stays where it was, and a second call returns the same commands plus newer ones.
    std::vector<FakeCore::Command> since()
    {
        std::vector<FakeCore::Command> all;
        for (uint32_t p = 0; p < 3; p++) {
            // One local copy supplies both iterators. Calling journal() separately for begin and
            // end could pair iterators of two different containers.
            const auto j = core(p).journal();
            all.insert(all.end(), j.begin() + static_cast<long>(seen_[p]), j.end());
        }
        return all;
    }
    // Starts at zero, so since() without a mark() before it returns the whole journals.
    size_t seen_[3] = {};
};

// Each parameter type of Vcap_setChnParam reaches its link with its block.
TEST_F(Modules, CaptureChannelParametersReachTheirLinks)
{
    // The record is cleared as a whole because the blocks are later compared byte for byte,
    // including the entries this test leaves alone.
    auto prm = std::make_unique<Vcap_ChnDynamicParams>();
    std::memset(prm.get(), 0, sizeof *prm);
    prm->scdBlockPrm.chId = 3;
    prm->scdBlockPrm.mode = ALG_LINK_SCD_DETECTMODE_MONITOR_BLOCKS_AND_FRAME;
    prm->scdBlockPrm.blkNumBlksInFrame = 528;
    // Index 527 is the last of the 528 blocks announced one line earlier, so a copy that stops
    // short of the full block would show up in the comparison.
    prm->scdBlockPrm.blkConfig[527] = {7, 1};
    prm->scdChPrm.chId = 3;
    prm->scdChPrm.numValidBlock = 1;
    prm->scdChPrm.blkConfig[0] = {45, 2, 1};
    prm->captureChPrm.channelId = 3;
    prm->captureChPrm.numBlindArea = 1;
    prm->captureChPrm.win[0] = {16, 8, 64, 32, 0x80008000u, 1};
    // Three different values, so that swapped or repeated words are visible in the expected {0,
    // 11, 12, 13}.
    prm->capPrm1 = 11;
    prm->capPrm2 = 12;
    prm->capPrm3 = 13;

    struct Case {
        const char* what;
        uint32_t type;
        uint32_t linkId;
        uint32_t cmd;
        const void* block;
        uint32_t size;
    } cases[] = {
        {"analytics mode", VCAP_SCDMODE, kAlg, 0x7003, &prm->scdBlockPrm, 1084},
        {"analytics sensitivity", VCAP_SCDSENSITIVITY, kAlg, 0x7004, &prm->scdBlockPrm, 1084},
        {"analytics blocks", VCAP_SCDBLOCKCONFIG, kAlg, 0x7006, &prm->scdChPrm, 6344},
        {"masks", VCAP_BLINDINFO, kCapture, 0x100d, &prm->captureChPrm, 396},
    };
    // Each case marks anew and must produce exactly one command, whose contents equal the caller's
    // block unchanged. The block already carries channel 3 in its own id field.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mark();
        EXPECT_EQ(Vcap_setChnParam(3, prm.get(), c.type), 0);
        const auto got = since();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].linkId, c.linkId);
        EXPECT_EQ(got[0].cmd, c.cmd);
        // The sender waits for the link's answer, which is what lets a refusal become the result
        // of the call at the end of this test.
        EXPECT_EQ(got[0].waitAck, 1u);
        // The size is asserted before the memcmp, which would otherwise read past a shorter
        // command.
        ASSERT_EQ(got[0].prm.size(), c.size);
        EXPECT_EQ(std::memcmp(got[0].prm.data(), c.block, c.size), 0);
    }

    // Capture parameters: {0, three words}.
    mark();
    EXPECT_EQ(Vcap_setChnParam(3, prm.get(), VCAP_CAPTURE_PRM), 0);
    auto got = since();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cmd, 0x100fu);
    // The first word is 0 even though the call names channel 3.
    EXPECT_EQ(words(got[0].prm), (std::vector<uint32_t>{0, 11, 12, 13}));

    // Picture controls go to the chips only: with the chips off nothing is
    // sent and the call succeeds; other types send nothing either.
    for (uint32_t type : {0u, 1u, 2u, 3u, 4u, 19u, 6u, 20u}) {
        SCOPED_TRACE(type);
        mark();
        EXPECT_EQ(Vcap_setChnParam(3, prm.get(), type), 0);
        EXPECT_TRUE(since().empty());
    }

    // Without a capture link, or without the link a type needs: -1, nothing sent.
    mark();
    // The two ids are taken away one after the other: first only the analytics link, with capture
    // still present, then the capture link itself. A single mark() covers both calls, so neither
    // may have sent anything.
    gVcapModuleContext.slotId[VCAP_SLOT_ALG] = SYSTEM_LINK_ID_INVALID;
    EXPECT_EQ(Vcap_setChnParam(3, prm.get(), VCAP_SCDMODE), -1);
    gVcapModuleContext.captureId = SYSTEM_LINK_ID_INVALID;
    EXPECT_EQ(Vcap_setChnParam(3, prm.get(), VCAP_BLINDINFO), -1);
    EXPECT_TRUE(since().empty());

    // A link's refusal is the call's result.
    gVcapModuleContext.captureId = kCapture;
    // -108 differs from the -1 used for a link that does not exist, so the check proves that the
    // link's own status is returned.
    core(SYSTEM_PROC_M3VPSS).setLinkStatus(kCapture, -108);
    EXPECT_EQ(Vcap_setChnParam(3, prm.get(), VCAP_BLINDINFO), -108);
}

// Output sizes: DEI addressed in blocks of 8 channels, the size read back
// from the DEI and written with the new width (a multiple of 16) and height.
TEST_F(Modules, CaptureOutputSizeGoesToTheDeiOfTheChannelsBlock)
{
    // The DEI is channel / 8 and the channel within it is channel % 8: channel 15 gives DEI 1,
    // channel 7. A width of 350 is sent as 352, the next multiple of 16, while the other widths
    // are multiples already and pass unchanged.
    struct Case {
        uint32_t channel;
        uint32_t mode;
        uint32_t width, height;
        uint32_t dei;
        uint32_t chInDei;
        uint32_t sentWidth;
    } cases[] = {
        {0, 1, 704, 576, kDei0, 0, 704},
        {5, 2, 350, 288, kDei0, 5, 352},  // channels 4..7 of an 8-input board stay on the first DEI
        {7, 1, 704, 480, kDei0, 7, 704},
        {8, 2, 352, 240, kDei1, 0, 352},
        {15, 1, 176, 144, kDei1, 7, 176},
    };
    auto prm = std::make_unique<Vcap_ChnDynamicParams>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        // One record serves all cases, so it is cleared each time to keep the previous case's
        // values out of the next request.
        std::memset(prm.get(), 0, sizeof *prm);
        prm->scaleMode = c.mode;
        prm->outWidth = c.width;
        prm->outHeight = c.height;
        mark();
        EXPECT_EQ(Vcap_setChnParam(c.channel, prm.get(), VCAP_RESOLUTION), 0);
        const auto got = since();
        // One call makes two commands on the same link, the read first and the write second. The
        // fields the caller does not set can only come from the read.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].linkId, c.dei);
        EXPECT_EQ(got[0].cmd, uint32_t(DEI_LINK_CMD_GET_OUTPUTRESOLUTION));
        const auto read = words(got[0].prm);
        ASSERT_EQ(read.size(), 7u);
        EXPECT_EQ(read[0], c.mode);
        EXPECT_EQ(read[1], c.chInDei);
        EXPECT_EQ(got[1].linkId, c.dei);
        EXPECT_EQ(got[1].cmd, uint32_t(DEI_LINK_CMD_SET_OUTPUTRESOLUTION));
        const auto write = words(got[1].prm);
        ASSERT_EQ(write.size(), 7u);
        // The read's answer (the fake core turns the block over) with the new size.
        EXPECT_EQ(write[0], ~c.mode);
        EXPECT_EQ(write[1], ~c.chInDei);
        // Width and height are the two words replaced in the answer. They appear as plain numbers
        // between words that are still inverted.
        EXPECT_EQ(write[2], c.sentWidth);
        EXPECT_EQ(write[3], c.height);
        // The request had 0 here and the fake core answered with its inverse. Finding ~0 in the
        // write proves that the answer, not the caller's request, was the basis of the write.
        EXPECT_EQ(write[4], ~0u);
    }

    // A refused read writes nothing.
    core(SYSTEM_PROC_M3VPSS).setLinkStatus(kDei0, -1);
    mark();
    prm->scaleMode = 1;
    EXPECT_EQ(Vcap_setChnParam(2, prm.get(), VCAP_RESOLUTION), -1);
    // The single command is the read itself; channel 2 lies on the first DEI, the one that
    // refuses.
    EXPECT_EQ(since().size(), 1u);
}

// Stream calls use the same split as the output sizes, channel / 8 for the DEI and channel % 8
// inside it. Channel 12 therefore becomes channel 4 of the second DEI, and the stream number and
// both rates follow unchanged. A channel whose DEI does not exist gets -1 and sends nothing.
TEST_F(Modules, CaptureStreamFrameRatesAndEnables)
{
    struct Case {
        uint32_t channel, stream, v1, v2;
        int32_t result;
        uint32_t linkId;  // 0: nothing sent
        std::vector<uint32_t> block;
    } cases[] = {
        {0, 0, 50, 25, 0, kDei0, {0, 0, 50, 25}},
        {5, 1, 50, 5, 0, kDei0, {5, 1, 50, 5}},
        {6, 0, 60, 30, 0, kDei0, {6, 0, 60, 30}},
        {12, 2, 50, 25, 0, kDei1, {4, 2, 50, 25}},
        {15, 3, 50, 0, 0, kDei1, {7, 3, 50, 0}},
        {20, 0, 50, 25, -1, 0, {}},   // third DEI not created
        {40, 0, 50, 25, -1, 0, {}},   // past the fourth DEI
        {255, 0, 50, 25, -1, 0, {}},  // past every channel
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        mark();
        EXPECT_EQ(Vcap_setStreamPrm(c.channel, c.stream, c.v1, c.v2), c.result);
        const auto got = since();
        if (!c.linkId) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].linkId, c.linkId);
        EXPECT_EQ(got[0].cmd, uint32_t(DEI_LINK_CMD_SET_FRAME_RATE));
        EXPECT_EQ(words(got[0].prm), c.block);
    }

    mark();
    // Both calls report to stdout, so the text is captured and matched literally, including the
    // blank inside "[OFF ]".
    testing::internal::CaptureStdout();
    EXPECT_EQ(Vcap_enableChannel(9, 1), 0);
    EXPECT_EQ(Vcap_disableChannel(2, 0), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" VCAP: CH9 STRM1 = [ON]"), std::string::npos) << out;
    EXPECT_NE(out.find(" VCAP: CH2 STRM0 = [OFF ]"), std::string::npos) << out;
    const auto got = since();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].linkId, kDei1);
    EXPECT_EQ(got[0].cmd, uint32_t(DEI_LINK_CMD_ENABLE_CHANNEL));
    // Channel 9 becomes 9 - 8 = 1 on the second DEI. The last word is 1 in the enable command and
    // 0 in the disable command.
    EXPECT_EQ(words(got[0].prm), (std::vector<uint32_t>{1, 1, 1}));
    EXPECT_EQ(got[1].cmd, uint32_t(DEI_LINK_CMD_DISABLE_CHANNEL));
    EXPECT_EQ(words(got[1].prm), (std::vector<uint32_t>{2, 0, 0}));
}

// Checks the last valid index and the first invalid one of each table: 3 and 4 for devices, 47 and
// 48 for channels. A refused index must give -1 without touching memory behind the table.
TEST_F(Modules, CaptureParameterTablesRefuseIndexesOutsideThem)
{
    Vcap_DeviceParams d{};
    d.devWord3 = 1;
    EXPECT_EQ(Vcap_setDeviceParams(3, &d), 0);
    Vcap_DeviceParams back{};
    EXPECT_EQ(Vcap_getDeviceParams(3, &back), 0);
    EXPECT_EQ(back.devWord3, 1u);
    EXPECT_EQ(Vcap_setDeviceParams(4, &d), -1);
    EXPECT_EQ(Vcap_getDeviceParams(4, &back), -1);

    auto ch = std::make_unique<Vcap_ChnParams>();
    std::memset(ch.get(), 0, sizeof *ch);
    ch->streamFlag1 = 1;
    EXPECT_EQ(Vcap_setChnParams(47, ch.get()), 0);
    EXPECT_EQ(gVcapModuleContext.vcapConfig.channelParams[47].streamFlag1, 1u);
    EXPECT_EQ(Vcap_setChnParams(48, ch.get()), -1);
    EXPECT_EQ(Vcap_getChnParams(48, ch.get()), -1);
    // The words after the table are untouched.
    EXPECT_EQ(gVcapModuleContext.vcapConfig.enableVideoDecoderDevices, 0u);
}

// Dynamic encoder parameters: one command per type with its block.
TEST_F(Modules, EncoderDynamicParametersAsCommands)
{
    Venc_ChnParams ch;
    Venc_Params defaults;
    Venc_paramsInit(&defaults);
    // Starts from the defaults of channel 7, so fields not set below still hold valid values.
    ch = defaults.encChParams[7];
    ch.frameRate = 25;
    ch.bitRate = 3000000;
    ch.gopLength = 25;
    ch.encWord13 = 1;
    ch.qpMin = 12;
    ch.qpMax = 50;
    ch.qpInit = 35;
    ch.encWord18 = 3;
    ch.roiCount = 2;
    // Each value tells its own position: attribute 1, region 2 holds 100 * 2 + 2 = 202. A
    // transposed table could not pass.
    for (uint32_t a = 0; a < 6; a++)
        for (uint32_t k = 0; k < 4; k++)
            ch.roiPrm[a][k] = 100 * (a + 1) + k;
    // The call takes a pointer to the words from frameRate onwards, not to the start of the
    // record. It points into ch itself, so the later change of roiCount is seen without setting it
    // again.
    const auto* prm = reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(&ch) +
                                                      offsetof(Venc_ChnParams, frameRate));

    // Every block starts with channel 7. The frame rate is sent in thousandths, 25 becoming 25000,
    // together with the bit rate. Both quantiser types send the same minimum, maximum and initial
    // value.
    struct Case {
        uint32_t type;
        uint32_t cmd;  // 0: nothing sent
        std::vector<uint32_t> block;
    } cases[] = {
        {VENC_BITRATE, 0x5003, {7, 3000000}},
        {VENC_FRAMERATE, 0x5004, {7, 25000, 3000000}},
        {VENC_IPRATIO, 0x5006, {7, 25}},
        {VENC_RCALG, 0x5008, {7, 1}},
        {VENC_QPVAL_I, 0x5009, {7, 12, 50, 35}},
        {VENC_QPVAL_P, 0x500a, {7, 12, 50, 35}},
        {VENC_PARAM_7, 0x500c, {7, 8}},
        {VENC_PARAM_8, 0x500d, {7, 3}},
        {6, 0, {}},
        {VENC_ALL, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        mark();
        testing::internal::CaptureStdout();
        // The result is 0 for every type, also for those that send nothing, so only the journal
        // tells the cases apart.
        EXPECT_EQ(Venc_setDynamicParam(7, 0, prm, c.type), 0);
        testing::internal::GetCapturedStdout();
        const auto got = since();
        if (!c.cmd) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].linkId, kEnc);
        EXPECT_EQ(got[0].cmd, c.cmd);
        EXPECT_EQ(words(got[0].prm), c.block);
    }

    // Regions: two of four filled per attribute, the rest 0; more than four
    // regions never read past the record.
    for (uint32_t count : {2u, 9u}) {
        SCOPED_TRACE(count);
        ch.roiCount = count;
        mark();
        EXPECT_EQ(Venc_setDynamicParam(7, 0, prm, VENC_ROI), 0);
        const auto got = since();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].cmd, 0x500eu);
        const auto w = words(got[0].prm);
        // 26 words are the channel, the region count and 6 attributes of 4 regions each: 2 + 6 *
        // 4.
        ASSERT_EQ(w.size(), 26u);
        // The count is sent as the caller gave it, 9 included, although at most four regions are
        // filled.
        EXPECT_EQ(w[1], count);
        const uint32_t used = count < 4 ? count : 4;
        for (uint32_t a = 0; a < 6; a++)
            for (uint32_t k = 0; k < 4; k++)
                EXPECT_EQ(w[2 + 4 * a + k], k < used ? 100 * (a + 1) + k : 0u) << a << "," << k;
    }

    // A refusal is not passed on.
    core(SYSTEM_PROC_M3VIDEO).setLinkStatus(kEnc, -1);
    // Unlike Vcap_setChnParam, this call returns 0 even when the link refuses, so a caller cannot
    // learn of the refusal from the result.
    EXPECT_EQ(Venc_setDynamicParam(7, 0, prm, VENC_BITRATE), 0);
}

// Re-creating a channel with another codec: the codec counts as the
// channel's only once the encoder took it.
TEST_F(Modules, EncoderChannelCodecRecordedOnlyWhenTheLinkTookIt)
{
    Venc_Params p;
    Venc_paramsInit(&p);
    p.encChParams[20].curCodec = VENC_CODEC_MJPEG;
    p.encChParams[20].gopLength = 5;
    Venc_init(&p);
    // Set again after Venc_init, so that the create command is addressed to kEnc whatever the init
    // left in the context.
    gVencModuleContext.encId = kEnc;
    FakeCore& video = core(SYSTEM_PROC_M3VIDEO);
    // Refers to the test's own parameters, where the codec stays MJPEG throughout. The last step
    // sends nothing all the same, so the decision rests on the module's record and not on this
    // argument.
    const Venc_ChnParams& ch = p.encChParams[20];

    // The recorded codec runs MJPEG, MJPEG, MJPEG, H.264, H.264 after the five steps. Had the
    // first refusal been recorded as H.264, the third step would return 0 without sending
    // anything.
    struct Step {
        int32_t linkStatus;
        uint32_t codec;
        int32_t result;
        bool sent;
    } steps[] = {
        {0, VENC_CODEC_MJPEG, 0, false},  // the codec it has
        {-1, VENC_CODEC_H264, -1, true},  // refused
        {-1, VENC_CODEC_H264, -1, true},  // refused again: sent again, not success on the old codec
        {0, VENC_CODEC_H264, 0, true},
        {0, VENC_CODEC_H264, 0, false},
    };
    for (const Step& s : steps) {
        video.setLinkStatus(kEnc, s.linkStatus);
        mark();
        testing::internal::CaptureStdout();
        EXPECT_EQ(Venc_enableChn(&ch, s.codec, 77, 20), s.result);
        const std::string out = testing::internal::GetCapturedStdout();
        const auto got = since();
        ASSERT_EQ(got.size(), s.sent ? 1u : 0u);
        if (!s.sent)
            continue;
        EXPECT_NE(out.find("\r\nEnable Channel: 20"), std::string::npos);
        EXPECT_EQ(got[0].cmd, 0x5013u);
        // Checked before the bytes are copied into the typed record below.
        ASSERT_EQ(got[0].prm.size(), 96u);
        EncLink_ChCreateCmdParams sent;
        std::memcpy(&sent, got[0].prm.data(), sizeof sent);
        EXPECT_EQ(sent.enable, 1u);
        EXPECT_EQ(sent.chId, 20u);
        EXPECT_EQ(sent.encCreate.format, uint32_t(ENC_LINK_FORMAT_H264));
        EXPECT_EQ(sent.encCreate.profile, 77u);
        // The interval is the gopLength set for channel 20 above; the bit rate on the next line is
        // that channel's default.
        EXPECT_EQ(sent.encCreate.intraFrameInterval, 5u);
        EXPECT_EQ(sent.encCreate.targetBitRate, 500000u);
        EXPECT_EQ(sent.encCreate.modeWord0, 1u);
        EXPECT_EQ(sent.encCreate.modeWord1, 2u);
        EXPECT_EQ(sent.encCreate.encWord5, 0xffffffffu);
    }
    EXPECT_EQ(gVencModuleContext.vencConfig.encChParams[20].curCodec, uint32_t(VENC_CODEC_H264));
    // Channel 64 is one past the last. The link accepts commands again by now, so the -1 comes
    // from the index check.
    EXPECT_EQ(Venc_enableChn(&ch, VENC_CODEC_H264, 77, 64), -1);
}

// Pins the values that the init functions and lookup tables give before anything is configured,
// together with their answers at the edges of the tables.
TEST_F(Modules, ModuleDefaults)
{
    Venc_Params p;
    Venc_paramsInit(&p);
    // The default bit rate depends on the channel number; channels 5, 20 and 50 each sample a
    // different level.
    EXPECT_EQ(p.encChParams[5].bitRate, 2000000u);
    EXPECT_EQ(p.encChParams[20].bitRate, 500000u);
    EXPECT_EQ(p.encChParams[50].bitRate, 125000u);
    EXPECT_EQ(p.encChParams[0].encWord5, -1);
    EXPECT_EQ(p.profile[63], 100u);

    Vdec_Params d;
    // The init returns 30, not 0, so its result must not be tested as a success code.
    EXPECT_EQ(Vdec_paramsInit(&d), 30);
    EXPECT_EQ(d.numChn, 0u);
    EXPECT_EQ(d.decChannelParams[63].maxHeight, 576u);
    uint32_t disp = 0;
    EXPECT_EQ(MultiCh_getDec2DispMap(0, 5, &disp), 0);
    EXPECT_EQ(disp, 0xffffffffu);
    EXPECT_EQ(MultiCh_getDec2DispMap(4, 5, &disp), -1);
    // Four entries from channel 62 do not fit into 64 channels. The call reports -1, yet the
    // entries that fit are stored: 62 gets 0 and 63 gets 1, which the next read confirms.
    EXPECT_EQ(MultiCh_setDec2DispMap(1, 4, 62, 0), -1);
    EXPECT_EQ(MultiCh_getDec2DispMap(1, 63, &disp), 0);
    EXPECT_EQ(disp, 1u);
    EXPECT_EQ(MultiCh_getDec2DispMap(1, 64, &disp), -1);

    EXPECT_EQ(Vdis_getDisplayId(1), 0u);
    EXPECT_EQ(Vdis_getDisplayId(2), 1u);
    EXPECT_EQ(Vdis_getDisplayId(3), 2u);
    EXPECT_EQ(Vdis_getDisplayId(7), 0u);
    EXPECT_EQ(Vdis_isChnEnabled(1, 20), 1);
    EXPECT_EQ(gVdisChnMapInfo[1].ch2WinMap[20], 4u);
    // For a device outside the table the query answers "not enabled", while the set and sync calls
    // below answer -1.
    EXPECT_EQ(Vdis_isChnEnabled(4, 0), 0);
    EXPECT_EQ(Vdis_setChn2WinMap(0, 32, 1), -1);
    AvsyncLink_SynchConfigParams cfg{};
    EXPECT_EQ(Vdis_getAvsyncConfig(4, &cfg), -1);
    EXPECT_EQ(Vdis_setAvsyncConfig(4, &cfg), -1);

    uint32_t w = 0, h = 0;
    MultiCh_getStdResolution(21, &w, &h);
    EXPECT_EQ(w, 800u);
    EXPECT_EQ(h, 600u);
    MultiCh_getStdResolution(5, &w, &h);
    EXPECT_EQ(w, 1920u);

    // The default grid of device 1 at 1080p with 16 channels: channels 8..15.
    gVdisModuleContext.vdisConfig.numChannels = 16;
    gVdisModuleContext.vdisConfig.mosaicParams[1].userSetDefaultLayout = 0;
    auto sw = std::make_unique<SwMsLink_CreateParams>();
    std::memset(sw.get(), 0, sizeof *sw);
    sw->maxOutRes = VSYS_STD_1080P_60;
    EXPECT_EQ(MultiCh_setSwMsDefaultLayout(1, sw.get(), 0), 0);
    EXPECT_EQ(sw->layoutPrm.numWin, 8u);
    for (uint32_t i = 0; i < 8; i++)
        EXPECT_EQ(sw->layoutPrm.winInfo[i].channelNum, 8 + i);
    // The numbers fill a 1920x1080 picture: two large windows side by side take 2 * 768 = 1536,
    // the small ones start there and are 384 wide, and four of 270 make up the height of 1080.
    EXPECT_EQ(sw->layoutPrm.winInfo[3].width, 768u);
    EXPECT_EQ(sw->layoutPrm.winInfo[3].height, 540u);
    EXPECT_EQ(sw->layoutPrm.winInfo[5].startX, 1536u);
    EXPECT_EQ(sw->layoutPrm.winInfo[5].width, 384u);
    EXPECT_EQ(sw->layoutPrm.winInfo[5].height, 270u);
}

// Displays configured once per create / delete pair; statistics of every
// link that exists, in order.
TEST_F(Modules, DisplayConfigurationAndStatistics)
{
    // The bypass is off while the create and configure calls run and goes back on before the
    // statistics, which is the state TearDown expects.
    Vsys_setSystemBypass(0);
    FakeCore& vpss = core(SYSTEM_PROC_M3VPSS);
    mark();
    // Of these five calls only three send a command. Vsys_create and the configure after it share
    // one 0xa002, delete and deconfigure share one 0xa003, and the last configure sends 0xa002
    // again because the displays were released.
    EXPECT_EQ(Vsys_create(), 0);
    EXPECT_EQ(Vsys_configureDisplay(), 0);
    EXPECT_EQ(Vsys_delete(), 0);
    EXPECT_EQ(Vsys_deConfigureDisplay(), 0);
    EXPECT_EQ(Vsys_configureDisplay(), 0);
    auto got = since();
    ASSERT_EQ(got.size(), 3u);
    const uint32_t cmds[] = {0xa002, 0xa003, 0xa002};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(got[i].linkId, SYSTEM_LINK_ID_M3VPSS);
        EXPECT_EQ(got[i].cmd, cmds[i]);
        EXPECT_EQ(got[i].prm.size(), sizeof(Vdis_Params));
    }
    // A refused configuration is reported and still counts as configured.
    Vsys_deConfigureDisplay();
    vpss.setLinkStatus(SYSTEM_LINK_ID_M3VPSS, -5);
    const uint32_t reports = OSA_getAssertCount();
    EXPECT_EQ(Vsys_configureDisplay(), -5);
    EXPECT_GT(OSA_getAssertCount(), reports);
    mark();
    // The link still refuses at this point, yet the call returns 0 and sends nothing: the failed
    // attempt already marked the displays as configured. Only a deconfigure makes the next attempt
    // reach the link.
    EXPECT_EQ(Vsys_configureDisplay(), 0);
    EXPECT_TRUE(since().empty());
    // The refusal is lifted before the displays are released, and the mark() below leaves that
    // command out of the statistics.
    vpss.setLinkStatus(SYSTEM_LINK_ID_M3VPSS, 0);
    Vsys_deConfigureDisplay();
    Vsys_setSystemBypass(1);

    mark();
    {
        StdoutCapture cap;
        EXPECT_EQ(Vsys_printStatistics(), 0);
    }
    got = since();
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    for (const auto& c : got)
        seen.push_back({c.linkId, c.cmd});
    // The encoder is asked twice, with two different commands, while each other link is asked
    // once.
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {kCapture, 0x1002}, {kNsf0, 0x8002}, {kNsf1, 0x8002}, {kDei0, 0x3004}, {kDei1, 0x3004},
        {kIpcOut, 0x7001},  {kAlg, 0x7005},  {kEnc, 0x5001},  {kEnc, 0x5011},
    };
    // The links' commands in this order (per core), then the cores' statistics.
    for (uint32_t p = 0; p < 3; p++) {
        // The lists are compared one core at a time because since() loses the order between cores.
        // Link index 0x3f is the core itself; its commands are left out here and looked for
        // separately below.
        std::vector<std::pair<uint32_t, uint32_t>> mine, wanted;
        for (const auto& s : seen)
            if (SYSTEM_GET_PROC_ID(s.first) == p && SYSTEM_GET_LINK_INDEX(s.first) != 0x3f)
                mine.push_back(s);
        for (const auto& s : want)
            if (SYSTEM_GET_PROC_ID(s.first) == p)
                wanted.push_back(s);
        EXPECT_EQ(mine, wanted) << p;
    }
    bool coreStats = false;
    for (const auto& s : seen)
        coreStats |= s.first == SYSTEM_LINK_ID_M3VPSS && s.second == 0x9004;
    EXPECT_TRUE(coreStats);
}

}  // namespace
