// The decoder module: parameters, link ids, the decode chain, channels opened
// at run time and the decoder-to-display maps.
#include "mfw_vdec.h"

#include "link_api/ipcLink.h"
#include "link_api/system_linkApi.h"
#include "osa.h"
#include "osa_mutex.h"

#include "ipc/SharedRegion.h"
#include "ipc/abi_addr.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>

// Runs the chain that carries compressed video from the host to the decoder and decoded frames on
// to the next link. Vdec_init resets the link ids and stores the configuration, Vdec_create stores
// the ids and creates the five links, and start, stop and delete walk them in a fixed direction.
// Channels opened later need a command to the decoder link and one to the host link. Bitstream
// buffers circulate through the host link: the application takes empty ones, fills them and hands
// them back by handle.
VdecModuleContext gVdecModuleContext;

namespace {

OSA_MutexHndl gVdecMutex;
// True while gVdecMutex exists; it guards against creating, locking or deleting it at the wrong
// time.
bool gVdecMutexMade = false;

constexpr uint32_t kIpcBitsInVideo = SYSTEM_LINK_ID_IPC_BITS_IN_VIDEO_0;
constexpr uint32_t kIpcFramesOutVideo = SYSTEM_LINK_ID_IPC_OUT_VIDEO_0;
constexpr uint32_t kIpcFramesInVpss = SYSTEM_LINK_ID_IPC_IN_VPSS_0;

bool isSet(uint32_t linkId) { return linkId != SYSTEM_LINK_ID_INVALID; }

// Holds the module mutex (when Vdec_init made one) for a channel open or close.
class ChnLock {
public:
    ChnLock()
    {
        if (gVdecMutexMade)
            OSA_mutexLock(&gVdecMutex);
        // Remembers whether this object took the lock, so the destructor does not unlock a mutex
        // that was never locked.
        held_ = gVdecMutexMade;
    }
    ~ChnLock()
    {
        if (held_)
            OSA_mutexUnlock(&gVdecMutex);
    }
    // A copy would unlock the same mutex a second time.
    ChnLock(const ChnLock&) = delete;
    ChnLock& operator=(const ChnLock&) = delete;

private:
    bool held_ = false;
};

// decId is invalid until Vdec_create has run, so the chain has to exist before any channel
// command.
int32_t decCmd(uint32_t cmd, void* prm, uint32_t size)
{
    return System_linkControl(gVdecModuleContext.decId, cmd, prm, size, 1);
}

void ipcLinkDefaults(System_IpcLinkCreateParams* p)
{
    std::memset(p, 0, sizeof *p);
    // Starts at 1: entry 0 is the real successor and is filled in by ipcLinkChain.
    for (int i = 1; i < SYSTEM_MAX_OUT_QUE; i++)
        p->nextLinkId[i] = SYSTEM_LINK_ID_INVALID;
    p->numOutQue = 1;
    p->processLinkId = SYSTEM_LINK_ID_INVALID;
    p->word10 = 1;
    p->inputFrameRate = 30;
    p->outputFrameRate = 30;
    p->word22 = 1;
}

// Always links through queue 0. notifyPrev is 0 for the two bitstream links and 1 for the two
// frame links.
void ipcLinkChain(System_IpcLinkCreateParams* p, uint32_t prev, uint32_t next, uint32_t notifyPrev)
{
    p->prevLinkId = prev;
    p->prevLinkQueId = 0;
    p->nextLinkId[0] = next;
    p->numOutQue = 1;
    p->notifyNextLink = 1;
    p->notifyPrevLink = notifyPrev;
    p->noNotifyMode = 0;
}

// Applied to every channel entry, so those past the configured count also hold defined values.
void decChannelDefaults(DecLink_ChCreateParams* c)
{
    std::memset(c, 0, sizeof *c);
    c->word28 = 1;
    c->word36 = SYSTEM_LINK_ID_INVALID;
    c->word40 = 1;
}

}  // namespace

int32_t Vdec_paramsInit(Vdec_Params* params)
{
    if (!params)
        return OSA_EFAIL;
    // Leaves numChn at 0, so a chain built from plain defaults starts without configured channels.
    std::memset(params, 0, sizeof *params);
    for (Vdec_ChnParams& ch : params->decChannelParams) {
        ch.maxWidth = 720;
        ch.maxHeight = 576;
        ch.targetFrameRate = 30;
        ch.targetBitRate = 2000000;
    }
    return 30;
}

int32_t Vdec_init(const Vdec_Params* params)
{
    VdecModuleContext& ctx = gVdecModuleContext;
    // Start, stop and delete skip invalid ids, so calling them before Vdec_create does nothing.
    ctx.decId = ctx.ipcBitsInRTOSId = ctx.ipcBitsOutHLOSId = SYSTEM_LINK_ID_INVALID;
    ctx.ipcFramesOutVideoId = ctx.ipcFramesInVpssId = SYSTEM_LINK_ID_INVALID;
    for (auto& row : ctx.dec2DispMap)
        for (int32_t& e : row)
            e = -1;
    if (params)
        ctx.vdecConfig = *params;
    else
        Vdec_paramsInit(&ctx.vdecConfig);
    // A repeated init resets ids, maps and configuration but keeps the existing mutex.
    if (!gVdecMutexMade) {
        const int status = OSA_mutexCreate(&gVdecMutex);
        OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
        gVdecMutexMade = status == OSA_SOK;
    }
    return OSA_SOK;
}

// Succeeds at once when there is no mutex. The links are not touched; Vdec_delete removes those.
int32_t Vdec_exit()
{
    if (!gVdecMutexMade)
        return OSA_SOK;
    const int status = OSA_mutexDelete(&gVdecMutex);
    OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
    gVdecMutexMade = false;
    return status;
}

// A pair with a decoder channel out of range is skipped and turns the result into OSA_EFAIL, but
// the valid pairs around it are still stored.
int32_t Vdec_setDec2DispMap(uint32_t displayId, uint32_t numPairs, const Vdec_Dec2DispPair* pairs)
{
    if (displayId > 3 || (numPairs && !pairs))
        return OSA_EFAIL;
    int32_t result = OSA_SOK;
    for (uint32_t i = 0; i < numPairs; i++) {
        if (pairs[i].decCh >= VDEC_CHN_MAX) {
            result = OSA_EFAIL;
            continue;
        }
        gVdecModuleContext.dec2DispMap[displayId][pairs[i].decCh] = static_cast<int32_t>(pairs[i].dispCh);
    }
    return result;
}

// Maps a run of consecutive channels: 3 channels from decoder 4 and display 0 give 4 to 0, 5 to 1
// and 6 to 2. At most VDEC_CHN_MAX - 1 pairs are made in one call.
int32_t MultiCh_setDec2DispMap(uint32_t displayId, uint32_t numChn, uint32_t decChStart, uint32_t dispChStart)
{
    OSA_assertText(numChn < VDEC_CHN_MAX, "numChn < VDEC_CHN_MAX");
    if (numChn >= VDEC_CHN_MAX)
        numChn = VDEC_CHN_MAX - 1;
    Vdec_Dec2DispPair pairs[VDEC_CHN_MAX];
    for (uint32_t i = 0; i < numChn; i++)
        pairs[i] = {decChStart + i, dispChStart + i};
    return Vdec_setDec2DispMap(displayId, numChn, pairs);
}

// An unmapped channel succeeds too and yields 0xffffffff, the stored -1 read as unsigned.
int32_t MultiCh_getDec2DispMap(uint32_t displayId, uint32_t decCh, uint32_t* dispCh)
{
    if (decCh > 63 || displayId > 3 || !dispCh)
        return OSA_EFAIL;
    *dispCh = static_cast<uint32_t>(gVdecModuleContext.dec2DispMap[displayId][decCh]);
    return OSA_SOK;
}

// Fills all the records first and then creates the links in data order. nextLinkId is the link
// that will take the decoded frames, and outQue, when given, tells the caller which queue that
// link must read.
int32_t Vdec_create(System_LinkInQueParams* outQue, uint32_t nextLinkId, uint32_t chPrm44, uint32_t chPrm32)
{
    VdecModuleContext& ctx = gVdecModuleContext;
    auto bitsOut = std::make_unique<System_IpcBitsOutHostCreateParams>();
    std::memset(bitsOut.get(), 0, sizeof *bitsOut);
    System_IpcLinkCreateParams bitsIn, framesOut, framesIn;
    auto dec = std::make_unique<DecLink_CreateParams>();
    std::memset(dec.get(), 0, sizeof *dec);
    // Three of these records are plain stack variables with no initial value, so the defaults must
    // be set before ipcLinkChain fills in its fields.
    for (System_IpcLinkCreateParams* p : {&bitsOut->baseCreateParams, &bitsIn, &framesOut, &framesIn})
        ipcLinkDefaults(p);
    for (DecLink_ChCreateParams& c : dec->chCreateParams)
        decChannelDefaults(&c);

    // Stored before any link is created, so after a failed create Vdec_delete still addresses all
    // five.
    ctx.ipcBitsOutHLOSId = SYSTEM_LINK_ID_IPC_BITS_OUT_HOST;
    ctx.ipcBitsInRTOSId = kIpcBitsInVideo;
    ctx.decId = SYSTEM_LINK_ID_VDEC_0;
    ctx.ipcFramesOutVideoId = kIpcFramesOutVideo;
    ctx.ipcFramesInVpssId = kIpcFramesInVpss;

    // Bounds the loops below, which index fixed channel arrays.
    const uint32_t numChn = ctx.vdecConfig.numChn < VDEC_CHN_MAX ? ctx.vdecConfig.numChn : VDEC_CHN_MAX;
    // The host link is the head of the chain, so it has no previous link; its data comes from the
    // application.
    ipcLinkChain(&bitsOut->baseCreateParams, SYSTEM_LINK_ID_INVALID, kIpcBitsInVideo, 0);
    bitsOut->baseCreateParams.prevLinkId = SYSTEM_LINK_ID_INVALID;
    bitsOut->bufPoolPerCh = 1;
    bitsOut->inQueInfo.numCh = numChn;
    // The host link has no previous link to learn the channel sizes from, so they are taken from
    // the configuration.
    for (uint32_t c = 0; c < numChn; c++) {
        System_LinkChInfo& ch = bitsOut->inQueInfo.chInfo[c];
        ch.width = ctx.vdecConfig.decChannelParams[c].maxWidth;
        ch.height = ctx.vdecConfig.decChannelParams[c].maxHeight;
        ch.word11 = 1;
    }
    ipcLinkChain(&bitsIn, SYSTEM_LINK_ID_IPC_BITS_OUT_HOST, SYSTEM_LINK_ID_VDEC_0, 0);

    dec->inQueParams = {kIpcBitsInVideo, 0};
    dec->outQueParams.nextLink = kIpcFramesOutVideo;
    // Channels known at creation are all H.264; another codec can be chosen only through
    // Vdec_createChn.
    for (uint32_t c = 0; c < numChn; c++) {
        DecLink_ChCreateParams& e = dec->chCreateParams[c];
        const Vdec_ChnParams& ch = ctx.vdecConfig.decChannelParams[c];
        e.format = DEC_LINK_FORMAT_H264;
        e.profile = 3;
        e.targetMaxWidth = ch.maxWidth;
        e.targetMaxHeight = ch.maxHeight;
        e.defaultFrameRate = ch.targetFrameRate;
        e.defaultBitRate = ch.targetBitRate;
        e.word28 = 1;
        e.word32 = chPrm32;
        e.word44 = chPrm44;
    }
    ipcLinkChain(&framesOut, SYSTEM_LINK_ID_VDEC_0, kIpcFramesInVpss, 1);
    ipcLinkChain(&framesIn, kIpcFramesOutVideo, nextLinkId, 1);
    // Written before the links are created, so it is filled in even when the creation fails.
    if (outQue)
        *outQue = {kIpcFramesInVpss, 0};

    // The first creation that fails ends the chain with its status.
    int32_t status = System_linkCreate(ctx.ipcBitsOutHLOSId, bitsOut.get(), sizeof *bitsOut);
    if (status >= 0)
        status = System_linkCreate(ctx.ipcBitsInRTOSId, &bitsIn, sizeof bitsIn);
    if (status >= 0)
        status = System_linkCreate(ctx.decId, dec.get(), sizeof *dec);
    if (status >= 0)
        status = System_linkCreate(ctx.ipcFramesOutVideoId, &framesOut, sizeof framesOut);
    if (status >= 0)
        status = System_linkCreate(ctx.ipcFramesInVpssId, &framesIn, sizeof framesIn);
    // A positive status from the last creation is reported as plain OSA_SOK.
    return status < 0 ? status : OSA_SOK;
}

namespace {

// The chain's links in data order, host link first.
template <typename Fn>
void forChain(bool hostFirst, Fn fn)
{
    const VdecModuleContext& ctx = gVdecModuleContext;
    const uint32_t ids[] = {ctx.ipcBitsOutHLOSId, ctx.ipcBitsInRTOSId, ctx.decId, ctx.ipcFramesOutVideoId,
                            ctx.ipcFramesInVpssId};
    for (int i = 0; i < 5; i++) {
        // With hostFirst false the walk is reversed: step 0 takes index 4, the link nearest the
        // display.
        const uint32_t id = ids[hostFirst ? i : 4 - i];
        if (isSet(id))
            fn(id);
    }
}

}  // namespace

int32_t Vdec_start()
{
    // Starts from the far end, so each link's receiver is already running when the link itself
    // starts to deliver.
    forChain(false, [](uint32_t id) { System_linkStart(id); });
    return OSA_SOK;
}

int32_t Vdec_stop()
{
    // Stops the source first, so no new data enters while the later links stop.
    forChain(true, [](uint32_t id) { System_linkStop(id); });
    return OSA_SOK;
}

int32_t Vdec_delete()
{
    // The ids are kept after deletion; only Vdec_init makes them invalid again.
    forChain(false, [](uint32_t id) { System_linkDelete(id); });
    return OSA_SOK;
}

// Opens the channel in the decoder and then has the host link make its bitstream buffers. The lock
// is held to the end, so another open or close cannot come between the two steps.
int32_t Vdec_createChn(const Vdec_ChnCreateParams* prm)
{
    if (!prm)
        return OSA_EFAIL;
    ChnLock lock;
    std::printf("\r\nOpen Channel: %d \n", static_cast<int>(prm->chId));
    DecLink_ChOpenParams open;
    std::memset(&open, 0, sizeof open);
    DecLink_ChCreateParams& e = open.createPrm;
    // A codec without a case returns before any command is sent, so nothing has to be undone.
    switch (prm->codec) {
    case VDEC_CODEC_H264:
        e.format = DEC_LINK_FORMAT_H264;
        e.profile = 3;
        e.word16 = prm->decPrmD;
        break;
    case VDEC_CODEC_M:
        e.format = DEC_LINK_FORMAT_MJPEG_BOARD;
        break;
    case VDEC_CODEC_MJPEG:
        e.format = DEC_LINK_FORMAT_MJPEG;
        e.word16 = SYSTEM_LINK_ID_INVALID;
        break;
    default:
        std::printf("\r\nCodec Type: %d, returning \n", static_cast<int>(prm->codec));
        std::fflush(stdout);
        return OSA_EFAIL;
    }
    open.chId = prm->chId;
    open.width = prm->width;
    open.height = prm->height;
    open.word48 = prm->decPrmC;
    e.targetMaxWidth = prm->width;
    e.targetMaxHeight = prm->height;
    e.defaultFrameRate = prm->targetFrameRate;
    e.defaultBitRate = prm->targetBitRate;
    e.word28 = prm->decPrmG;
    e.word32 = prm->decPrmE;
    e.word36 = SYSTEM_LINK_ID_INVALID;
    e.word40 = 1;
    e.word44 = 0;
    e.word48 = prm->decPrmF;
    std::fflush(stdout);
    // The decoder goes first: if it refuses the channel, no buffers are made for it.
    const int32_t status = decCmd(DEC_LINK_CMD_CREATE_CHANNEL, &open, sizeof open);
    if (status != 0)
        return status;
    // The order of the words is fixed: channel, number of buffers, width, height.
    uint32_t pool[4] = {prm->chId, prm->numBufs, prm->width, prm->height};
    return System_linkControl(gVdecModuleContext.ipcBitsOutHLOSId, IPC_BITS_OUT_LINK_CMD_CREATE_CH_BUFFER, pool,
                              sizeof pool, 1);
}

// Takes the same two steps as Vdec_createChn in the same order. If the decoder refuses, the host
// buffers stay, since the channel may still be using them.
int32_t Vdec_deleteChn(uint32_t chId)
{
    ChnLock lock;
    std::printf("\r\nClose Channel: %d \n", static_cast<int>(chId));
    std::fflush(stdout);
    DecLink_ChannelInfo info{chId};
    const int32_t status = decCmd(DEC_LINK_CMD_DELETE_CHANNEL, &info, sizeof info);
    if (status != 0) {
        std::printf("WARNING:Vdec_deleteChn failed!!!.Error Code [%d]", static_cast<int>(status));
        std::fflush(stdout);
        return status;
    }
    std::printf("\r\nIPCBITS Close Channel: %d \n", static_cast<int>(chId));
    std::fflush(stdout);
    uint32_t word = chId;
    return System_linkControl(gVdecModuleContext.ipcBitsOutHLOSId, IPC_BITS_OUT_LINK_CMD_DELETE_CH_BUFFER, &word,
                              sizeof word, 1);
}

int32_t Vdec_enableChn(uint32_t chId)
{
    DecLink_ChannelInfo info{chId};
    return decCmd(DEC_LINK_CMD_ENABLE_CHANNEL, &info, sizeof info);
}

int32_t Vdec_disableChn(uint32_t chId)
{
    DecLink_ChannelInfo info{chId};
    return decCmd(DEC_LINK_CMD_DISABLE_CHANNEL, &info, sizeof info);
}

int32_t Vdec_setChnSpeed(uint32_t chId, uint32_t speed)
{
    std::printf("\r\nEnable Channel: %d, speed = %d", static_cast<int>(chId), static_cast<int>(speed));
    std::fflush(stdout);
    // The rate is given as a target over a base of 30: speed 2 sends 60 over 30, and speed 0 is
    // treated like 1 and sends 30 over 30.
    DecLink_TPlayConfig cfg{chId, speed ? speed * 30 : 30, 30};
    return decCmd(DEC_LINK_CMD_SET_TRICKPLAYCONFIG, &cfg, sizeof cfg);
}

// The record takes the 16-bit value first, so the arguments go in reversed. The link's status is
// not passed on.
int32_t Vdec_decCmd200A(uint32_t value32, uint16_t value16)
{
    DecLink_Cmd200A cmd{value16, 0, value32};
    decCmd(DEC_LINK_CMD_200A, &cmd, sizeof cmd);
    return OSA_SOK;
}

int32_t Vdec_getBufferStatistics(DecLink_BufferStats* stats)
{
    if (!stats)
        return OSA_EFAIL;
    // Cleared first, so entries the link does not fill read as zero.
    std::memset(stats->stats, 0, sizeof stats->stats);
    decCmd(DEC_LINK_CMD_GET_BUFFER_STATISTICS, stats, sizeof *stats);
    return OSA_SOK;
}

// allFree may be null when only the status matters; it is written even on failure, with 0 unless
// the link set a reply.
int32_t Vdec_checkAllBufsFree(uint32_t* allFree)
{
    uint32_t reply = 0;
    const int32_t status = System_linkControl(gVdecModuleContext.ipcBitsOutHLOSId,
                                              IPC_BITS_OUT_LINK_CMD_CHECK_ALL_BUFS_FREE, &reply, sizeof reply, 1);
    if (allFree)
        *allFree = reply;
    return status;
}

int32_t Vdec_copyChannelInfo(Vdec_ChannelInfoList* out)
{
    if (!out)
        return OSA_EFAIL;
    auto src = std::make_unique<System_LinkQueInfo>();
    std::memset(src.get(), 0, sizeof *src);
    const int32_t status = IpcBitsOutLink_getInQueInfo(gVdecModuleContext.ipcBitsOutHLOSId, src.get());
    if (status != 0) {
        // Leaves an empty list on failure, so a caller that loops over numCh reads nothing stale.
        out->numCh = 0;
        return status;
    }
    OSA_assertText(src->numCh <= VDEC_CHN_MAX, "src->numCh <= OSA_ARRAYSIZE(src->chInfo)");
    const uint32_t numCh = src->numCh <= VDEC_CHN_MAX ? src->numCh : VDEC_CHN_MAX;
    out->numCh = numCh;
    for (uint32_t c = 0; c < numCh; c++) {
        out->chInfo[c].width = src->chInfo[c].width;
        out->chInfo[c].height = src->chInfo[c].height;
    }
    return OSA_SOK;
}

// Returns OSA_SOK even when no buffer was free, so callers must look at bufList->numBufs. A
// request above the maximum is lowered in the caller's own record.
int32_t Vdec_getEmptyVideoBitStreamBufs(Vdec_BufRequest* req, Vcodec_BitsBufList* bufList)
{
    if (!req || !bufList)
        return OSA_EFAIL;
    if (req->numBufs > VIDBITSTREAM_MAX_BITSTREAM_BUFS) {
        std::printf("\n\r [host] MFW_VDEC: Maximum number of requested bufs greater than max not supported. "
                    "Requested Num:%d,Max Supported:%d",
                    static_cast<int>(req->numBufs), VIDBITSTREAM_MAX_BITSTREAM_BUFS);
        std::fflush(stdout);
        req->numBufs = VIDBITSTREAM_MAX_BITSTREAM_BUFS;
    }
    System_BitBufList list{};
    IpcBitsOutLink_getEmptyVideoBitStreamBufs(gVdecModuleContext.ipcBitsOutHLOSId, &list, req);
    // A count above the array size is treated as no buffers at all, not cut down to the maximum.
    const uint32_t n = list.numBufs <= VIDBITSTREAM_MAX_BITSTREAM_BUFS ? list.numBufs : 0;
    for (uint32_t i = 0; i < n; i++) {
        const System_BitBuf* e = list.bufs[i];
        Vcodec_BitsBuf& b = bufList->bufs[i];
        uint32_t handle = 0;
        coreipc::toU32(e, &handle);  // elements lie in shared regions, mapped low
        // The handle is the 32-bit form of the element's address. Vdec_putFullVideoBitStreamBufs
        // turns it back into a pointer, so the application must return it unchanged.
        b.handle = handle;
        b.channel = e->channelNum;
        b.stream = 0;
        b.codec = e->codec;
        // The sense is inverted: a key frame is kind 0 and anything else kind 1. The put function
        // reverses this.
        b.frameKind = e->keyFrame == 0 ? 1 : 0;
        b.capacity = e->capacity;
        b.filledSize = e->filledSize;
        b.dataAddr = e->addr;
        b.bufWord19 = e->phyAddr;
        b.stamp = e->stamp;
        b.stampHigh = e->stampHigh;
        b.stampLow = e->stampLow;
        b.bufPad0 = 0;
        b.bufWord20 = e->word20;
        b.bufWord21 = e->word21;
        b.bufPad1 = 0;
        b.bufWord23 = e->word23;
        b.bufWord24 = e->word24;
        b.bufWord25 = e->word25;
    }
    bufList->numBufs = n;
    return OSA_SOK;
}

// Works in two passes: every handle is checked before the first element is written, so one bad
// handle rejects the list without changing any buffer.
int32_t Vdec_putFullVideoBitStreamBufs(Vcodec_BitsBufList* bufList)
{
    if (!bufList || bufList->numBufs > VIDBITSTREAM_MAX_BITSTREAM_BUFS)
        return OSA_EFAIL;
    // Handles come from the application: each must name a place in a shared
    // region before anything is written through it.
    for (uint32_t i = 0; i < bufList->numBufs; i++) {
        void* e = coreipc::fromU32(bufList->bufs[i].handle);
        if (!e || SharedRegion_getId(e) == SharedRegion_INVALIDREGIONID)
            return OSA_EFAIL;
    }
    System_BitBufList list{};
    for (uint32_t i = 0; i < bufList->numBufs; i++) {
        const Vcodec_BitsBuf& b = bufList->bufs[i];
        auto* e = static_cast<System_BitBuf*>(coreipc::fromU32(b.handle));
        // Only what describes the filled data is written back. Address and capacity stay as the
        // link set them, whatever the application's record says.
        e->channelNum = b.channel;
        e->codec = b.codec;
        e->keyFrame = b.frameKind == 0 ? 1 : 0;
        e->filledSize = b.filledSize;
        e->stamp = b.stamp;
        e->stampHigh = b.stampHigh;
        e->stampLow = b.stampLow;
        e->word22 = b.bufPad1;
        e->word23 = b.bufWord23;
        e->word24 = b.bufWord24;
        e->word25 = b.bufWord25;
        list.bufs[list.numBufs++] = e;
    }
    IpcBitsOutLink_putFullVideoBitStreamBufs(gVdecModuleContext.ipcBitsOutHLOSId, &list);
    return OSA_SOK;
}
