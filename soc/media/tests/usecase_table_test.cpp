// The use-case table behind Vsys_create / Vsys_delete and what the stock
// chains share: codec-engine maps, encoder channel entries, the list of
// created links and the assertion under the chain's source file.
#include "usecase_fixture.h"

#include "../src/multich_usecase_priv.h"
#include "link_api/encLink.h"

#include <memory>

namespace {

// Runs the use-case functions on a framework backed by fake cores and checks what those cores
// journalled. Most checks set a mark, make one call and read the commands taken since then, so
// whatever the setup or an earlier step sent does not count. Expected channel maps are written as
// short runs and expanded before they are compared, and output structures are prefilled with a
// pattern so that an unwritten field shows. The string is the source file name that the assertion
// text in the created-link test has to carry.
const char kMultichUnit[] = "multich_test_chain.c";

// Ids with no chain: the displays are configured and de-configured, nothing else.
TEST_F(UseCaseTest, IdsWithoutAChainOnlyConfigureTheDisplays)
{
    for (uint32_t id : {6u, 7u, 9u, 10u, 13u, 16u, 18u, 255u}) {
        SCOPED_TRACE(id);
        initModules(id);
        mark();
        EXPECT_EQ(Vsys_create(), 0);
        auto got = since();
        // since() without an argument gathers from all three cores, so a count of 1 also proves
        // that no other core was sent anything.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].linkId, SYSTEM_LINK_ID_M3VPSS);
        EXPECT_EQ(got[0].cmd, 0xa002u);
        mark();
        EXPECT_EQ(Vsys_delete(), 0);
        got = since();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].cmd, 0xa003u);
        EXPECT_EQ(MultiCh_getCodecEngineTable(id), nullptr);
    }
    EXPECT_EQ(MultiCh_getUseCase(18), nullptr);
    EXPECT_EQ(OSA_getAssertCount(), 0u);
}

// The codec-engine maps: per engine the encode and the decode channels.
TEST_F(UseCaseTest, CodecEngineMaps)
{
    struct Run {
        uint32_t first, last, step;  // first .. last, step apart; last < first: none
    };
    // Ends before it starts, so expected() turns it into an empty list.
    const Run none{1, 0, 1};
    struct Case {
        uint32_t useCase;
        Run enc[3], dec[3];
    } cases[] = {
        {0, {{0, 46, 2}, {1, 47, 2}, none}, {{0, 14, 2}, {1, 15, 2}, none}},
        {1, {{0, 9, 1}, {16, 31, 1}, {10, 15, 1}}, {none, {0, 11, 1}, {12, 15, 1}}},
        {2, {{0, 46, 2}, {1, 47, 2}, none}, {none, none, none}},
        {3, {{0, 2, 2}, {1, 3, 2}, {4, 11, 1}}, {none, none, none}},
        {4, {none, none, none}, {{0, 48, 3}, {1, 49, 3}, {2, 47, 3}}},
        {8, {{0, 7, 1}, none, none}, {{0, 7, 1}, none, none}},
        {11, {{0, 63, 3}, {1, 61, 3}, {2, 62, 3}}, {{0, 18, 3}, {1, 19, 3}, {2, 17, 3}}},
        {12, {{0, 15, 1}, none, none}, {{0, 15, 1}, none, none}},
        {17, {{0, 15, 1}, none, none}, {{0, 15, 1}, none, none}},
        {14, {{0, 45, 3}, {1, 46, 3}, {2, 47, 3}}, {{0, 0, 1}, none, none}},
        {15, {{0, 3, 1}, {5, 5, 1}, none}, {none, none, none}},
    };
    auto expected = [](const Run& r) {
        std::vector<uint32_t> v;
        for (uint32_t c = r.first; r.last >= r.first && c <= r.last; c += r.step)
            v.push_back(c);
        return v;
    };
    // The run {0, 46, 2} expands to 0, 2, .. 46, which is 24 channels. Use case 4 deals channels 0
    // to 49 to the three engines for decoding, as 17, 17 and 16.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.useCase);
        mark();
        EXPECT_EQ(MultiCh_sendCodecEngineMap(c.useCase), 0);
        const auto got = since();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].linkId, 0x1000003fu);
        EXPECT_EQ(got[0].cmd, 0x9008u);
        EXPECT_TRUE(got[0].waitAck);
        // One leading word and three engines of 392 bytes: 4 + 3 * 392 = 1180. The size is
        // asserted before any word is read because wordAt() answers 0 past the end, which would
        // pass for an unused slot.
        ASSERT_EQ(got[0].prm.size(), 1180u);
        const std::vector<uint8_t>& b = got[0].prm;
        EXPECT_EQ(wordAt(b, 0), 1u);
        for (size_t e = 0; e < 3; ++e) {
            // An engine is two halves of 196 bytes, each a count and 48 channel slots. Engine 1
            // starts at 396, with its decode count at 592 and its first decode channel at 596.
            const size_t base = 4 + 392 * e;
            const std::vector<uint32_t> enc = expected(c.enc[e]), dec = expected(c.dec[e]);
            EXPECT_EQ(wordAt(b, base), enc.size()) << "engine " << e;
            EXPECT_EQ(wordAt(b, base + 196), dec.size()) << "engine " << e;
            // All 48 slots are compared, not just the used ones: those behind the count have to be
            // 0.
            for (size_t i = 0; i < 48; ++i) {
                EXPECT_EQ(wordAt(b, base + 4 + 4 * i), i < enc.size() ? enc[i] : 0u) << "engine " << e << " encode " << i;
                EXPECT_EQ(wordAt(b, base + 200 + 4 * i), i < dec.size() ? dec[i] : 0u) << "engine " << e << " decode " << i;
            }
        }
    }
    // Use case 5 sends none.
    mark();
    EXPECT_EQ(MultiCh_sendCodecEngineMap(5), 0);
    EXPECT_TRUE(since().empty());
}

// An encoder channel entry is the 88 bytes 0x5013 sends for that channel
// and codec; the MJPEG entry carries the channel's input frame rate.
TEST_F(UseCaseTest, EncoderChannelEntryIsTheChannelCommandsEntry)
{
    Venc_Params p;
    Venc_paramsInit(&p);
    Venc_ChnParams& ch = p.encChParams[9];
    ch.bitRate = 1234000;
    ch.gopLength = 45;
    ch.inputFrameRate = 25;
    ch.frameRate = 15;
    ch.encWord2 = 0x22;
    ch.encWord3 = 0x33;
    ch.encWord8 = 0x88;
    ch.encWord13 = 1;
    ch.qpMin = 10;
    ch.qpMax = 40;
    ch.qpInit = 28;
    p.profile[9] = 66;
    Venc_init(&p);
    // No chain is created in this test, so the encoder link id is put in by hand.
    gVencModuleContext.encId = 0x10000021u;
    for (uint32_t codec : {uint32_t(VENC_CODEC_H264), uint32_t(VENC_CODEC_MJPEG)}) {
        SCOPED_TRACE(codec);
        // Each pass starts from the other codec, so that enabling the channel is a real change of
        // codec.
        gVencModuleContext.vencConfig.encChParams[9].curCodec = codec == VENC_CODEC_H264 ? VENC_CODEC_MJPEG : VENC_CODEC_H264;
        mark();
        ASSERT_EQ(Venc_enableChn(&gVencModuleContext.vencConfig.encChParams[9], codec, 66, 9), 0);
        const auto got = since();
        ASSERT_EQ(got.size(), 1u);
        // The command has 8 bytes in front of the 88-byte entry, hence the offset in the
        // comparison below.
        ASSERT_EQ(got[0].prm.size(), 96u);
        EncLink_ChCreateParams entry;
        std::memset(&entry, 0xa5, sizeof entry);
        ASSERT_TRUE(MultiCh_fillEncChannel(&entry, 9, codec));
        EXPECT_EQ(std::memcmp(&entry, got[0].prm.data() + 8, 88), 0);
        std::vector<uint8_t> e(88);
        std::memcpy(e.data(), &entry, 88);
        EXPECT_EQ(wordAt(e, 0), codec == VENC_CODEC_H264 ? 9u : 24u);
        EXPECT_EQ(wordAt(e, 44), 45u);       // GOP
        EXPECT_EQ(wordAt(e, 48), 1234000u);  // bit rate
        EXPECT_EQ(wordAt(e, 60), 25u);       // input frame rate, MJPEG as well
    }
    // Channel 64 is refused, yet the entry does not keep its fill pattern: the format is expected
    // to be cleared to 0.
    EncLink_ChCreateParams entry;
    std::memset(&entry, 0xa5, sizeof entry);
    EXPECT_FALSE(MultiCh_fillEncChannel(&entry, 64, VENC_CODEC_H264));
    EXPECT_EQ(entry.format, 0u);
}

// A full list of created links: the assertion, and the link neither created
// nor listed; the deleter's walk deletes what was created, in that order.
TEST_F(UseCaseTest, CreatedLinkListNeverGoesPastItsArray)
{
    // The order of the members matters: a fourth id stored past the array would land in the count,
    // and one stored further on in the guard.
    struct {
        uint32_t createdLinks[3];
        uint32_t createdLinkCount;
        uint32_t guard;
    } ctx{{}, 0, 0x5a5a5a5au};
    // The macro's condition is printed word for word in the assertion, so this pointer has to be
    // called pContext for the text checked below.
    auto* pContext = &ctx;
    uint32_t rec[4] = {1, 2, 3, 4};
    mark();
    testing::internal::CaptureStderr();
    // Four ids for three slots: the last one meets a full list and must raise the only assertion.
    for (uint32_t id : {0x20000021u, 0x2000000au, 0x2000001cu, 0x20000026u})
        MULTICH_CREATE_LISTED_LINK(pContext, id, rec, sizeof rec);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(OSA_getAssertCount(), 1u);
    // TestBody is the method googletest generates for a TEST_F, and so the function name that the
    // assertion reports.
    EXPECT_NE(err.find(" ASSERT (multich_test_chain.c|TestBody|"), std::string::npos) << err;
    EXPECT_NE(err.find(":: pContext->createdLinkCount < OSA_ARRAYSIZE(pContext->createdLinks) \r\n"), std::string::npos);
    EXPECT_EQ(ctx.createdLinkCount, 3u);
    EXPECT_EQ(ctx.guard, 0x5a5a5a5au);
    auto got = since();
    ASSERT_EQ(got.size(), 3u);
    for (const auto& c : got)
        EXPECT_EQ(c.cmd, uint32_t(SYSTEM_CMD_CREATE));
    EXPECT_EQ(got[2].linkId, 0x2000001cu);

    mark();
    // The count goes in by address because the walk also sets it back to 0.
    MultiCh_deleteListedLinks(ctx.createdLinks, &ctx.createdLinkCount);
    got = since();
    ASSERT_EQ(got.size(), 3u);
    const uint32_t order[] = {0x20000021u, 0x2000000au, 0x2000001cu};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].linkId, order[i]);
        EXPECT_EQ(got[i].cmd, uint32_t(SYSTEM_CMD_DELETE));
    }
    EXPECT_EQ(ctx.createdLinkCount, 0u);
    OSA_resetAssertCount();
}

TEST_F(UseCaseTest, IpcNotifyFlags)
{
    System_IpcLinkCreateParams p;
    // Filled with ones so that a flag set to 0 is seen to be written, and half27 to be left alone.
    std::memset(&p, 0xff, sizeof p);
    MultiCh_setIpcNotify(&p, 0, 1, 1);
    EXPECT_EQ(p.notifyNextLink, 0u);
    EXPECT_EQ(p.notifyPrevLink, 1u);
    EXPECT_EQ(p.noNotifyMode, 1u);
    EXPECT_EQ(p.half27, 0xffffu);
}

}  // namespace
