/*
 * Pins down the byte layout and default contents of the records exchanged between the cores, and
 * checks the helpers that fill or translate them. Layouts are compared as plain numbers because
 * another core finds a field by its offset alone. For the helpers, a record is usually filled with
 * a byte pattern, or with words naming their own offset, before the call, so that a field left out
 * and a stray write both show. The callback tests register global callbacks, which their fixture
 * clears again.
 */
#include "fixture.h"
#include "link_api/algLink.h"
#include "link_api/avsyncLink.h"
#include "link_api/captureLink.h"
#include "link_api/decLink.h"
#include "link_api/deiLink.h"
#include "link_api/displayLink.h"
#include "link_api/dupLink.h"
#include "link_api/encLink.h"
#include "link_api/mergeLink.h"
#include "link_api/mpSclrLink.h"
#include "link_api/nsfLink.h"
#include "link_api/nullSrcLink.h"
#include "link_api/sclrLink.h"
#include "link_api/selectLink.h"
#include "link_api/swMsLink.h"
#include "link_api/ipcLink.h"
#include "link_api/system.h"
#include "mfw_audio.h"
#include "mfw_avsync.h"
#include "mfw_vcap.h"
#include "mfw_vdec.h"
#include "mfw_vdis.h"
#include "mfw_vcodec.h"
#include "mfw_venc.h"
#include "mfw_vsys.h"
#include "multich_common.h"

#include <cstring>
#include <vector>

namespace {

// Holds one comparison. FieldOffsets puts an offset in the second member, while the element tests
// put the value they read there.
struct Field {
    const char* name;
    size_t offset;
    size_t expected;
};

// The name is built from the argument text, and offsetof takes nested members, so a field deep in
// an array such as queInfo[5].chInfo[63].word11 can be checked as well.
#define F(type, field, off) Field{#type "." #field, offsetof(type, field), off}

// Every field the shared records name, at the offset the other cores use.
TEST(Records, FieldOffsets)
{
    // The offsets build on each other. A channel entry is 48 bytes and a queue begins with a
    // 4-byte count, so chInfo[1] is at 4 + 48 = 52. The last word of the last queue is at 4 + 5 *
    // 3076 + 4 + 63 * 48 + 44 = 18456.
    const Field fields[] = {
        F(System_LinkChInfo, pixelFormat, 8), F(System_LinkChInfo, memType, 12), F(System_LinkChInfo, word4, 16),
        F(System_LinkChInfo, width, 24), F(System_LinkChInfo, height, 28), F(System_LinkChInfo, lineStride[1], 36),
        F(System_LinkChInfo, lineStride[2], 40), F(System_LinkChInfo, word11, 44),
        F(System_LinkQueInfo, chInfo[1], 52), F(System_LinkInfo, queInfo[1], 4 + 3076),
        F(System_LinkInfo, queInfo[5].chInfo[63].word11, 18456),

        F(System_IpcBitsListElem, bitBuf.link0, 0), F(System_IpcBitsListElem, bitBuf.link1, 4),
        F(System_IpcBitsListElem, bitBuf.addr, 8), F(System_IpcBitsListElem, bitBuf.capacity, 12),
        F(System_IpcBitsListElem, bitBuf.filledSize, 16), F(System_IpcBitsListElem, bitBuf.word5, 20),
        F(System_IpcBitsListElem, bitBuf.sideDataOffset, 24), F(System_IpcBitsListElem, bitBuf.sideDataSize, 28),
        F(System_IpcBitsListElem, bitBuf.channelNum, 32), F(System_IpcBitsListElem, bitBuf.codec, 36),
        F(System_IpcBitsListElem, bitBuf.word10, 40), F(System_IpcBitsListElem, bitBuf.stamp, 44),
        F(System_IpcBitsListElem, bitBuf.width, 48), F(System_IpcBitsListElem, bitBuf.height, 52),
        F(System_IpcBitsListElem, bitBuf.stampHigh, 56), F(System_IpcBitsListElem, bitBuf.stampLow, 60),
        F(System_IpcBitsListElem, bitBuf.firstFrame, 64), F(System_IpcBitsListElem, bitBuf.keyFrame, 68),
        F(System_IpcBitsListElem, bitBuf.allocPoolID, 72), F(System_IpcBitsListElem, bitBuf.phyAddr, 76),
        F(System_IpcBitsListElem, bitBuf.word20, 80), F(System_IpcBitsListElem, bitBuf.word21, 84),
        F(System_IpcBitsListElem, bitBuf.word22, 88), F(System_IpcBitsListElem, bitBuf.word25, 100),
        F(System_IpcBitsListElem, bitBuf.flushMarker, 104), F(System_IpcBitsListElem, srBufPtr, 108),
        F(System_IpcBitsListElem, bufState, 112),

        F(System_IpcFramesListElem, addr[0][0], 8), F(System_IpcFramesListElem, addr[1][2], 28),
        F(System_IpcFramesListElem, phyAddr[0][0], 32), F(System_IpcFramesListElem, phyAddr[1][2], 52),
        F(System_IpcFramesListElem, channelNum, 56), F(System_IpcFramesListElem, word15, 60),
        F(System_IpcFramesListElem, width, 64), F(System_IpcFramesListElem, height, 68),
        F(System_IpcFramesListElem, pitch, 72), F(System_IpcFramesListElem, captureTimeLow, 76),
        F(System_IpcFramesListElem, captureTimeHigh, 80), F(System_IpcFramesListElem, word23, 92),
        F(System_IpcFramesListElem, selfRef, 96), F(System_IpcFramesListElem, word25, 100),
        F(System_IpcFramesListElem, word26, 104), F(System_IpcFramesListElem, word27, 108),
        F(System_IpcFramesListElem, srBufPtr[0], 112), F(System_IpcFramesListElem, srBufPtr[1], 116),
        F(System_IpcFramesListElem, srBufPtr[2], 120), F(System_IpcFramesListElem, word31, 124),
        F(System_IpcFramesListElem, word33, 132), F(System_IpcFramesListElem, bufState, 136),
        F(System_IpcFramesListElem, word35, 140), F(System_IpcFramesListElem, hostTime, 144),
        F(System_IpcFramesListElem, word37, 148), F(System_FrameBufList, frames[1].selfRef, 8 + 112 + 96),

        F(Vcodec_BitsBuf, handle, 0), F(Vcodec_BitsBuf, channel, 4), F(Vcodec_BitsBuf, stream, 8),
        F(Vcodec_BitsBuf, codec, 12), F(Vcodec_BitsBuf, frameKind, 16), F(Vcodec_BitsBuf, capacity, 20),
        F(Vcodec_BitsBuf, filledSize, 24), F(Vcodec_BitsBuf, sideDataOffset, 28), F(Vcodec_BitsBuf, sideDataSize, 32),
        F(Vcodec_BitsBuf, dataAddr, 36), F(Vcodec_BitsBuf, bufWord19, 40), F(Vcodec_BitsBuf, stamp, 44),
        F(Vcodec_BitsBuf, stampHigh, 48), F(Vcodec_BitsBuf, stampLow, 52), F(Vcodec_BitsBuf, bufWord16, 56),
        F(Vcodec_BitsBuf, bufWord12, 60), F(Vcodec_BitsBuf, bufWord13, 64), F(Vcodec_BitsBuf, bufPad0, 68),
        F(Vcodec_BitsBuf, bufWord20, 72), F(Vcodec_BitsBuf, bufWord21, 76), F(Vcodec_BitsBuf, bufPad1, 80),
        F(Vcodec_BitsBuf, bufWord23, 84), F(Vcodec_BitsBuf, bufWord24, 88), F(Vcodec_BitsBuf, bufWord25, 92),
        F(Vcodec_BitsBufList, bufs[1], 4 + 96),

        F(Vcap_BitsBufList, bufs[1].handle, 4 + 4272), F(Vcap_FrameBuf, channelNum, 48),
        F(Vcap_FrameBuf, word16, 56), F(Vcap_FrameBuf, word22, 80), F(Vcap_FrameBuf, word25, 88),
        F(Vcap_FrameBuf, word26, 92), F(Vcap_FrameBuf, handle, 96), F(Vcap_FrameBufList, frames[1], 8 + 104),

        F(System_IpcLinkCreateParams, prevLinkId, 0), F(System_IpcLinkCreateParams, prevLinkQueId, 4),
        F(System_IpcLinkCreateParams, nextLinkId[5], 28), F(System_IpcLinkCreateParams, numOutQue, 32),
        F(System_IpcLinkCreateParams, processLinkId, 36), F(System_IpcLinkCreateParams, word10, 40),
        F(System_IpcLinkCreateParams, notifyNextLink, 44),
        F(System_IpcLinkCreateParams, notifyPrevLink, 48), F(System_IpcLinkCreateParams, noNotifyMode, 52),
        F(System_IpcLinkCreateParams, inputFrameRate, 56), F(System_IpcLinkCreateParams, outputFrameRate, 60),
        F(System_IpcLinkCreateParams, word16, 64), F(System_IpcLinkCreateParams, word22, 88),
        F(System_IpcBitsOutHostCreateParams, inQueInfo, 92), F(System_IpcBitsOutHostCreateParams, bufPoolPerCh, 3168),
        F(System_IpcBitsOutHostCreateParams, numBufPerCh[63], 3424),
    };
    for (const Field& f : fields)
        EXPECT_EQ(f.offset, f.expected) << f.name;

    struct Size {
        const char* name;
        size_t size;
        size_t expected;
    };
    // The sizes follow the same sums: 4 + 64 * 48 = 3076 for a queue and 4 + 6 * 3076 = 18460 for
    // the whole link info. The two host in-link records hold two pointers each, so with 8-byte
    // pointers 8 bytes are taken off before comparing.
    const Size sizes[] = {
        {"System_LinkChInfo", sizeof(System_LinkChInfo), 48},
        {"System_LinkQueInfo", sizeof(System_LinkQueInfo), 3076},
        {"System_LinkInfo", sizeof(System_LinkInfo), 18460},
        {"System_BitBuf", sizeof(System_BitBuf), 108},
        {"System_IpcBitsListElem", sizeof(System_IpcBitsListElem), 116},
        {"System_IpcFramesListElem", sizeof(System_IpcFramesListElem), 152},
        {"System_FrameBuf", sizeof(System_FrameBuf), 112},
        {"Vcodec_BitsBuf", sizeof(Vcodec_BitsBuf), 96},
        {"Vcap_BitsBuf", sizeof(Vcap_BitsBuf), 4272},
        {"Vcap_FrameBuf", sizeof(Vcap_FrameBuf), 104},
        {"System_IpcLinkCreateParams", sizeof(System_IpcLinkCreateParams), 92},
        {"System_IpcFramesOutHostCreateParams", sizeof(System_IpcFramesOutHostCreateParams), 3168},
        {"System_IpcBitsOutHostCreateParams", sizeof(System_IpcBitsOutHostCreateParams), 3428},
        // Host in-link records: 100 and 104 bytes with the board's 4-byte pointers.
        {"System_IpcBitsInHostCreateParams", sizeof(System_IpcBitsInHostCreateParams) - 2 * (sizeof(void*) - 4), 100},
        {"System_IpcFramesInHostCreateParams", sizeof(System_IpcFramesInHostCreateParams) - 2 * (sizeof(void*) - 4), 104},
    };
    for (const Size& s : sizes)
        EXPECT_EQ(s.size, s.expected) << s.name;
    // The callback follows the 92-byte base record directly. As 92 is not a multiple of 8, a build
    // with 8-byte pointers meets this just when the record is packed.
    EXPECT_EQ(offsetof(System_IpcBitsInHostCreateParams, cbFxn), 92u);
    EXPECT_EQ(offsetof(System_IpcFramesInHostCreateParams, cbFxn), 92u);
}

// Link ids and element states.
// The defaults the chains write before filling a record, read back by
// offset: {offset, expected word}; every other word is 0.
struct WordAt {
    // A byte offset that must be a multiple of 4 and lie inside the record, since it is divided by
    // 4 to index the words.
    size_t offset;
    uint32_t value;
};

// Compares a whole record word by word: positions not listed must be 0, so an extra default fails
// as surely as a missing one. If an offset is listed twice the later value counts. The size of R
// must be a multiple of 4, because sizeof(R) bytes are copied into sizeof(R) / 4 words.
template <class R>
void expectWords(const R& rec, const std::vector<WordAt>& words, const char* what)
{
    std::vector<uint32_t> expected(sizeof(R) / 4, 0);
    for (const WordAt& w : words)
        expected[w.offset / 4] = w.value;
    std::vector<uint32_t> got(sizeof(R) / 4);
    std::memcpy(got.data(), &rec, sizeof(R));
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], expected[i]) << what << " word at +" << 4 * i;
}

TEST(Records, CreateRecordDefaults)
{
    const uint32_t none = 0xffffffffu;
    DeiLink_CreateParams dei;
    // The pattern makes sure that the zeros found later were written by the init function.
    std::memset(&dei, 0xa5, sizeof dei);
    DeiLink_CreateParams_Init(&dei);
    std::vector<WordAt> d;
    // Each of the five queues has an invalid id, a 7 and eight channels of five words set to 1.
    // The last of those is at 76 + 160 * 4 + 20 * 7 + 4 * 4 = 872; the words from there to 888
    // stay 0.
    for (size_t q = 0; q < 5; ++q) {
        d.push_back({8 + 4 * q, none});
        d.push_back({936 + 4 * q, 7});
        for (size_t c = 0; c < 8; ++c)
            for (size_t w = 0; w < 5; ++w)
                d.push_back({76 + 160 * q + 20 * c + 4 * w, 1});
    }
    // Of the eight rate words 888 alone is 60; the ones below are 30.
    d.push_back({888, 60});
    for (size_t off : {892, 896, 908, 912, 916, 928, 932})
        d.push_back({off, 30});
    expectWords(dei, d, "DEI");

    NsfLink_CreateParams nsf;
    NsfLink_CreateParams_Init(&nsf);
    expectWords(nsf, {{20, 1}, {32, 30}, {36, 30}}, "NSF");

    // The record is not filled beforehand, so the init function must write all of it, zeros
    // included.
    SclrLink_CreateParams sc;
    SclrLink_CreateParams_Init(&sc);
    expectWords(sc, {{0, none}, {8, none}, {20, 1}, {24, 1}, {28, 1}, {32, 1}, {36, 1}, {48, 30}, {52, 30}, {56, 1}},
                "scaler");

    auto sw = std::make_unique<SwMsLink_CreateParams>();
    SwMsLink_CreateParams_Init(sw.get());
    expectWords(*sw, {{1472, 0xffff}, {1500, 1}}, "SWMS");

    // Of the words listed, just the height at 35356 depends on the flag: 288 for PAL and 240
    // otherwise.
    for (bool pal : {false, true}) {
        // The record runs to more than 52 KB, so it is placed on the heap.
        auto alg = std::make_unique<AlgLink_CreateParams>();
        AlgLink_CreateParams_Init(alg.get(), pal);
        std::vector<WordAt> a{{16, none}, {20, none}, {35352, 352}, {35356, pal ? 288u : 240u}, {35360, 704}};
        // Eight consecutive words, from 35364 to 35392, just ahead of the channel entries at
        // 35396.
        const uint32_t scd[8] = {3, 1, 2, 10, 16, 8, 30, 5};
        for (size_t i = 0; i < 8; ++i)
            a.push_back({35364 + 4 * i, scd[i]});
        // Every window entry gets the same size words and its own index at +12; for k = 9 that is
        // 24 + 552 * 9 + 12 = 5004.
        for (size_t k = 0; k < 64; ++k)
            for (WordAt w : {WordAt{0, 320}, WordAt{4, 64}, WordAt{8, 7}, WordAt{12, uint32_t(k)}})
                a.push_back({24 + 552 * k + w.offset, w.value});
        // Sixteen channel entries of 1084 bytes, each starting with its own index.
        for (size_t k = 0; k < 16; ++k) {
            const size_t o = 35396 + 1084 * k;
            for (WordAt w : {WordAt{0, uint32_t(k)}, WordAt{4, 3}, WordAt{16, 4}, WordAt{20, 100}, WordAt{24, 264}})
                a.push_back({o + w.offset, w.value});
            // One word covers two blocks, so b moves by 2 and the offset by 4. The last word is at
            // +28 + 2 * 262 = +552, and the rest of the 1084-byte entry stays 0.
            for (size_t b = 0; b < 264; b += 2)
                a.push_back({o + 28 + 2 * b, 0x00040004u});  // two blocks {4, 0}
        }
        // The channel entries end at 35396 + 16 * 1084 = 52740, which is where these closing words
        // begin.
        a.push_back({52740, 3});
        a.push_back({52744, 0x00010001u});
        expectWords(*alg, a, pal ? "algorithm (PAL)" : "algorithm");
    }
    // 264 blocks for 240 and for 288 lines.
    EXPECT_EQ(AlgLink_scdGridColumns(352) * AlgLink_scdGridRows(240), 264u);
    // Both heights give the same number of blocks, which is why the loop above needs no case for
    // PAL.
    EXPECT_EQ(AlgLink_scdGridColumns(352) * AlgLink_scdGridRows(288), 264u);
}

TEST(Records, IdsAndStates)
{
    // The top four bits are the core and the low bits the index of the link: 0x3000001a splits
    // into 3 and 0x1a.
    EXPECT_EQ(SYSTEM_GET_PROC_ID(0x3000001au), 3u);
    EXPECT_EQ(SYSTEM_GET_LINK_INDEX(0x3000001au), 0x1au);
    EXPECT_EQ(SYSTEM_MAKE_LINK_ID(SYSTEM_PROC_M3VPSS, 0x3f), SYSTEM_LINK_ID_M3VPSS);
    // The invalid id yields 0xf, which is none of the four cores, so it cannot be mistaken for a
    // link on one of them.
    EXPECT_EQ(SYSTEM_GET_PROC_ID(SYSTEM_LINK_ID_INVALID), 0xfu);

    struct Case {
        uint32_t bufState;
        uint32_t state;
        uint32_t owner;
    };
    // The owner sits in the top four bits and the state in the other 28. The last row fills all 28
    // state bits to show that none of them spill into the owner, which must still read as 2.
    const Case cases[] = {{0x00000002u, IPC_BITBUF_STATE_OUTQUE, SYSTEM_PROC_DSP},
                          {0x10000004u, IPC_BITBUF_STATE_RECEIVED, SYSTEM_PROC_M3VIDEO},
                          {0x30000003u, IPC_FRAMEBUF_STATE_INQUE, SYSTEM_PROC_HOST},
                          {0xf0000001u, IPC_BITBUF_STATE_APP, 0xf},
                          {0x2fffffffu, 0x0fffffffu, SYSTEM_PROC_M3VPSS}};
    for (const Case& c : cases) {
        // Bits and frames elements share one format, so both sets of macros must read the same
        // word alike.
        EXPECT_EQ(SYSTEM_IPC_BITS_GET_BUFSTATE(c.bufState), c.state) << std::hex << c.bufState;
        EXPECT_EQ(SYSTEM_IPC_FRAMES_GET_BUFSTATE(c.bufState), c.state) << std::hex << c.bufState;
        EXPECT_EQ(SYSTEM_IPC_BITS_GET_BUFOWNERPROCID(c.bufState), c.owner) << std::hex << c.bufState;
        EXPECT_EQ(SYSTEM_IPC_FRAMES_GET_BUFOWNERPROCID(c.bufState), c.owner) << std::hex << c.bufState;
    }
    // On its way back an element keeps the receiver's owner id.
    const uint32_t received = (SYSTEM_PROC_HOST << 28) | IPC_BITBUF_STATE_RECEIVED;
    // The word goes from 0x30000004 to 0x30000003: the state changes and the owner 3 stays.
    // Setting the owner afterwards must in turn leave the state at 3.
    const uint32_t returned = SYSTEM_IPC_BITS_SET_BUFSTATE(received, IPC_BITBUF_STATE_INQUE);
    EXPECT_EQ(returned, 0x30000003u);
    EXPECT_EQ(SYSTEM_IPC_FRAMES_SET_BUFOWNERPROCID(returned, SYSTEM_PROC_M3VPSS), 0x20000003u);
}

// Each element word holds its own offset, so a copied field names its source.
template <typename T>
void fillWithOffsets(T* rec)
{
    // The words are written with memcpy, so T needs no particular field types.
    auto* bytes = reinterpret_cast<uint8_t*>(rec);
    for (size_t i = 0; i < sizeof(T) / 4; i++) {
        // Starting from 0x1000 keeps the word at offset 0 different from a cleared field.
        const auto w = static_cast<uint32_t>(0x1000 + i * 4);
        std::memcpy(bytes + i * 4, &w, 4);
    }
}
// The value fillWithOffsets stored at that offset: from(32) is 0x1020.
uint32_t from(size_t elemOffset) { return static_cast<uint32_t>(0x1000 + elemOffset); }

TEST(Records, BitsBufferFromElement)
{
    System_IpcBitsListElem e;
    fillWithOffsets(&e);
    Vcodec_BitsBuf b;
    // A field still holding 0xee after the call was not written, as opposed to one set to 0.
    std::memset(&b, 0xee, sizeof b);
    Vcodec_fillBitsBuf(&b, &e, 0xCAFE0000u);
    // Here the second member is the value read from the buffer. Three outcomes are told apart:
    // copied from an element word, set to 0, or left as 0xeeeeeeee, as bufWord24 is. frameKind is
    // not copied but derived, so it has its own check below.
    const Field mapped[] = {
        {"handle", b.handle, 0xCAFE0000u}, {"channel", b.channel, from(32)}, {"stream", b.stream, 0},
        {"codec", b.codec, from(36)}, {"capacity", b.capacity, from(12)}, {"filledSize", b.filledSize, from(16)},
        {"sideDataOffset", b.sideDataOffset, from(24)}, {"sideDataSize", b.sideDataSize, from(28)},
        {"dataAddr", b.dataAddr, from(8)}, {"bufWord19", b.bufWord19, from(76)}, {"stamp", b.stamp, from(44)},
        {"stampHigh", b.stampHigh, from(56)}, {"stampLow", b.stampLow, from(60)}, {"bufWord16", b.bufWord16, from(64)},
        {"bufWord12", b.bufWord12, from(48)}, {"bufWord13", b.bufWord13, from(52)}, {"bufPad0", b.bufPad0, 0},
        {"bufWord20", b.bufWord20, from(80)}, {"bufWord21", b.bufWord21, from(84)}, {"bufPad1", b.bufPad1, 0},
        {"bufWord23", b.bufWord23, from(92)}, {"bufWord24 (not written)", b.bufWord24, 0xeeeeeeeeu},
        {"bufWord25", b.bufWord25, from(100)},
    };
    for (const Field& f : mapped)
        EXPECT_EQ(f.offset, f.expected) << f.name;

    // frameKind: 0 for a key frame, 1 otherwise.
    struct Kind {
        uint32_t keyFrame;
        uint32_t frameKind;
    };
    // 0x80 shows that any non-zero value counts as a key frame, not just 1 or an odd number.
    for (const Kind k : {Kind{0, 1}, Kind{1, 0}, Kind{0x80, 0}}) {
        e.bitBuf.keyFrame = k.keyFrame;
        Vcodec_fillBitsBuf(&b, &e, 0);
        EXPECT_EQ(b.frameKind, k.frameKind) << k.keyFrame;
    }

    // The element still has keyFrame set to 0x80 by the loop above; that does not matter here
    // because none of the eleven words expected below comes from it.
    Vcap_BitsBuf vb;
    std::memset(&vb, 0xee, sizeof vb);
    Vcap_fillBitsBuf(&vb, &e, 0xCAFE0000u);
    const uint32_t order[] = {0xCAFE0000u, from(32), from(12), from(16), from(8), from(76),
                              from(44),    from(56), from(60), from(80), from(84)};
    EXPECT_EQ(std::memcmp(&vb, order, sizeof order), 0) << "first 44 bytes in order";
    // ASSERT ends the test at the first changed byte, so an overrun does not report each byte
    // separately.
    for (uint8_t byte : vb.reserved)
        ASSERT_EQ(byte, 0xee) << "the rest is not written";
}

TEST(Records, FramesFromElement)
{
    System_IpcFramesListElem e;
    fillWithOffsets(&e);
    System_FrameBuf copy;
    // A frame is the first 112 bytes of the 152-byte element, so a plain copy keeps the reference
    // at 96 by which the element is found again when the frame comes back.
    std::memcpy(&copy, &e, sizeof copy);
    EXPECT_EQ(copy.selfRef, from(96)) << "frames[i] bytes 96-99 give back the element";

    Vcap_FrameBuf f;
    std::memset(&f, 0xee, sizeof f);
    Vcap_fillFrameBuf(&f, &copy, 0xBEEF0000u);
    // Fields up to element offset 88 move down by 8 bytes, so the channel goes from 56 to 48; the
    // last two, at 100 and 104, move down by 12. Element words 60 and 92 are not copied, so the
    // bytes in their places keep the fill. The handle is the value passed in and not the element's
    // own reference.
    const Field mapped[] = {
        {"addr[0][0]", f.addr[0][0], from(8)}, {"addr[1][2]", f.addr[1][2], from(28)},
        {"phyAddr[0][0]", f.phyAddr[0][0], from(32)}, {"phyAddr[1][2]", f.phyAddr[1][2], from(52)},
        {"channelNum", f.channelNum, from(56)}, {"52-55", f.reserved0, 0xeeeeeeeeu},
        {"56", f.word16, from(64)}, {"60", f.word17, from(68)}, {"64", f.word18, from(72)},
        {"68", f.word19, from(76)}, {"72", f.word20, from(80)}, {"76", f.word21, from(84)},
        {"80", f.word22, from(88)}, {"84-87", f.reserved1, 0xeeeeeeeeu}, {"88", f.word25, from(100)},
        {"92", f.word26, from(104)}, {"96", f.handle, 0xBEEF0000u}, {"100-103", f.reserved2, 0xeeeeeeeeu},
    };
    for (const Field& m : mapped)
        EXPECT_EQ(m.offset, m.expected) << m.name;
}

// The MultiCh record helpers change the named fields and not one byte more.
class MultiCh : public MfwTest {
protected:
    void TearDown() override
    {
        // Registrations are global. Clearing them keeps one test's callbacks out of the next,
        // which HostInLinkCallbacks relies on in its first checks.
        Vcap_registerFramesCallback(nullptr, nullptr);
        Venc_registerBitsCallback(nullptr, nullptr);
        MfwTest::TearDown();
    }
};

// Bytes of a record that differ from the fill pattern, as (offset, length) runs.
template <typename T>
std::vector<std::pair<size_t, size_t>> changed(const T& rec, uint8_t fill)
{
    // Collects the runs in rising order, each as long as possible. A byte written with the fill
    // value itself counts as unchanged, so the fill should be a value the tested function does not
    // store.
    std::vector<std::pair<size_t, size_t>> runs;
    const auto* p = reinterpret_cast<const uint8_t*>(&rec);
    for (size_t i = 0; i < sizeof(T);) {
        if (p[i] == fill) {
            i++;
            continue;
        }
        // j stops at the next unchanged byte or at the end of the record, so a run touching the
        // last byte is closed as well.
        size_t j = i;
        while (j < sizeof(T) && p[j] != fill)
            j++;
        runs.emplace_back(i, j - i);
        i = j;
    }
    return runs;
}

using Runs = std::vector<std::pair<size_t, size_t>>;

TEST_F(MultiCh, IpcLinkRecords)
{
    struct Case {
        const char* what;
        // A lambda without captures converts to a plain function pointer, which lets one table
        // hold calls to different helpers with different arguments.
        int (*apply)(System_IpcLinkCreateParams*);
        uint32_t notifyNext, notifyPrev;
        uint16_t noNotify;
    };
    const Case cases[] = {
        {"out link, 1", [](System_IpcLinkCreateParams* p) { return MultiCh_initIpcOutLinkPrm(p, 1); }, 1, 0, 1},
        {"out link, 7", [](System_IpcLinkCreateParams* p) { return MultiCh_initIpcOutLinkPrm(p, 7); }, 7, 0, 1},
        {"in link, 1", [](System_IpcLinkCreateParams* p) { return MultiCh_initIpcInLinkPrm(p, 1); }, 0, 1, 1},
        {"in link, 0", [](System_IpcLinkCreateParams* p) { return MultiCh_initIpcInLinkPrm(p, 0); }, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        System_IpcLinkCreateParams p;
        std::memset(&p, 0xa5, sizeof p);
        EXPECT_EQ(c.apply(&p), 0);
        EXPECT_EQ(p.notifyNextLink, c.notifyNext);
        EXPECT_EQ(p.notifyPrevLink, c.notifyPrev);
        EXPECT_EQ(p.noNotifyMode, c.noNotify);
        // The permitted range is 44 to 53: two 4-byte notify flags at 44 and 48 and the 2-byte
        // noNotifyMode at 52. The other half of that last word, at 54, must keep the fill.
        for (auto [off, len] : changed(p, 0xa5))
            EXPECT_TRUE(off >= 44 && off + len <= 54) << "byte " << off << " changed";
    }
}

TEST_F(MultiCh, InputQueueInfo)
{
    System_LinkQueInfo q;
    std::memset(&q, 0, sizeof q);
    q.numCh = 2;
    // Values in the second channel show that the whole description is copied and not just its
    // start.
    q.chInfo[1].width = 720;
    q.chInfo[1].height = 576;

    System_IpcBitsOutHostCreateParams bits;
    std::memset(&bits, 0xa5, sizeof bits);
    EXPECT_EQ(MultiCh_setIpcLinkInQueInfo(&bits, &q), 0);
    EXPECT_EQ(bits.baseCreateParams.notifyNextLink, 0u);
    EXPECT_EQ(bits.baseCreateParams.notifyPrevLink, 0u);
    EXPECT_EQ(bits.baseCreateParams.noNotifyMode, 0xa5a5) << "not touched";
    EXPECT_EQ(std::memcmp(&bits.inQueInfo, &q, sizeof q), 0);
    // The queue info covers 92 to 3167, so this field at 3168 holds the first bytes a copy that is
    // too long would hit.
    EXPECT_EQ(bits.bufPoolPerCh, 0xa5a5a5a5u) << "the bytes after the queue info are not touched";

    // Without a queue description only the notify flags change.
    System_IpcFramesOutHostCreateParams frames;
    std::memset(&frames, 0xa5, sizeof frames);
    EXPECT_EQ(MultiCh_setIpcLinkInQueInfo(&frames, nullptr), 0);
    // A single run of 8 bytes at 44: both notify flags became 0, while noNotifyMode and the queue
    // info kept the fill.
    EXPECT_EQ(changed(frames, 0xa5), (Runs{{44, 8}}));
    EXPECT_EQ(MultiCh_setIpcLinkInQueInfo(&frames, &q), 0);
    EXPECT_EQ(frames.inQueInfo.chInfo[1].height, 576u);
}

// Only the addresses of these are compared, to tell which registration a helper took its context
// from.
int gFramesCtx, gBitsCtx;
void framesCb(void*) {}
void bitsCb(void*) {}

TEST_F(MultiCh, HostInLinkCallbacks)
{
    // Nothing registered yet: the callback fields are cleared.
    System_IpcFramesInHostCreateParams fr;
    std::memset(&fr, 0xa5, sizeof fr);
    // Having nothing registered is not an error: the call succeeds and overwrites the fill with
    // null pointers.
    EXPECT_EQ(MultiCh_initIpcFramesInHostPrm(&fr), 0);
    EXPECT_EQ(fr.cbFxn, nullptr);
    EXPECT_EQ(fr.cbCtx, nullptr);
    EXPECT_EQ(fr.baseCreateParams.noNotifyMode, 1);
    EXPECT_EQ(fr.exportOnlyPhyAddr, 0xa5a5a5a5u);

    const Vcap_Callbacks vcap{framesCb};
    const Venc_Callbacks venc{bitsCb};
    ASSERT_EQ(Vcap_registerFramesCallback(&vcap, &gFramesCtx), 0);
    ASSERT_EQ(Venc_registerBitsCallback(&venc, &gBitsCtx), 0);

    struct Case {
        const char* what;
        int (*apply)(System_IpcBitsInHostCreateParams*);
        System_IpcCbFxn fxn;
        void* ctx;
    };
    // The helper decides which callback is stored, not the type of the record: both rows use a
    // bits record, but the frames helper puts the capture callback into it.
    const Case cases[] = {
        {"bits record, encoder callback", [](System_IpcBitsInHostCreateParams* p) { return MultiCh_initIpcBitsInHostPrm(p); }, bitsCb, &gBitsCtx},
        {"bits record, capture callback (scene-change results)",
         [](System_IpcBitsInHostCreateParams* p) { return MultiCh_initIpcFramesInHostPrm(p); }, framesCb, &gFramesCtx},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        System_IpcBitsInHostCreateParams p;
        std::memset(&p, 0xa5, sizeof p);
        EXPECT_EQ(c.apply(&p), 0);
        EXPECT_EQ(p.cbFxn, c.fxn);
        EXPECT_EQ(p.cbCtx, c.ctx);
        EXPECT_EQ(p.baseCreateParams.noNotifyMode, 1);
        EXPECT_EQ(p.baseCreateParams.notifyNextLink, 0u);
        EXPECT_EQ(p.baseCreateParams.notifyPrevLink, 0u);
        // Two areas may change: the flags at 44 to 53 and the callback pair from 92 on. Everything
        // between them has to keep the fill.
        for (auto [off, len] : changed(p, 0xa5))
            EXPECT_TRUE((off >= 44 && off + len <= 54) || off >= 92) << "byte " << off << " changed";
        EXPECT_EQ(p.baseCreateParams.half27, 0xa5a5);
    }
    // The same frames record is filled again to show that the registered callback now arrives
    // where null was stored before.
    std::memset(&fr, 0xa5, sizeof fr);
    EXPECT_EQ(MultiCh_initIpcFramesInHostPrm(&fr), 0);
    EXPECT_EQ(fr.cbFxn, framesCb);
    EXPECT_EQ(fr.cbCtx, &gFramesCtx);
    // Running the bits helper on the same record replaces the capture callback with the encoder's,
    // and the field behind the pointers is still left alone.
    EXPECT_EQ(MultiCh_initIpcBitsInHostPrm(&fr), 0);
    EXPECT_EQ(fr.cbFxn, bitsCb);
    EXPECT_EQ(fr.exportOnlyPhyAddr, 0xa5a5a5a5u);

    EXPECT_EQ(MultiCh_initIpcOutLinkPrm(nullptr, 1), -1);
    // The cast names the record type, which a bare nullptr would not tell the compiler.
    EXPECT_EQ(MultiCh_initIpcBitsInHostPrm(static_cast<System_IpcBitsInHostCreateParams*>(nullptr)), -1);
}

}  // namespace
