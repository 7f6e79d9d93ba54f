// Audio module: stored capture parameters, channel enables, the chips' audio
// settings, codec objects, shared-region buffers and the DSP bring-up.
#include "audio_priv.h"

#include "link_api/system_ipc.h"
#include "mfw_vcap.h"

#include "ipc/Ipc.h"
#include "ipc/MultiProc.h"
#include "ipc/Osal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// State shared by the functions below. It starts zero-filled, so before Audio_setCaptureParams
// runs the stored channel count is 0 and decoderAudio is off. The counters are atomic, so
// increments from several threads are not lost.
struct AudioModule {
    Audio_CaptureParams prm;
    bool dspOpen;
    std::atomic<uint32_t> mallocCount;
    std::atomic<uint32_t> freeCount;
    std::atomic<uint32_t> srAllocCount;
    std::atomic<uint32_t> srFreeCount;
};
AudioModule gAudio{};

constexpr uint32_t kSrBufAlign = 128;

}  // namespace

// Returns zeroed memory, which the codec creators rely on for the fields they do not set. Size 0
// and a failed allocation give null and are not counted, so mallocCount minus freeCount is the
// number of live blocks.
void* Audio_memAlloc(uint32_t size)
{
    if (size == 0)
        return nullptr;
    void* p = std::calloc(1, size);
    if (p)
        gAudio.mallocCount++;
    return p;
}

void Audio_memFree(void* p)
{
    if (!p)
        return;
    std::free(p);
    gAudio.freeCount++;
}

// The four counters are loaded one after another, so while other threads allocate they need not
// belong to the same instant.
Audio_MemCounts Audio_getMemCounts()
{
    return Audio_MemCounts{gAudio.mallocCount.load(), gAudio.freeCount.load(), gAudio.srAllocCount.load(),
                           gAudio.srFreeCount.load()};
}

int32_t Audio_captureParamsInit(Audio_CaptureParams* prm)
{
    if (!prm)
        return -1;
    std::memset(prm->deviceName, 0, sizeof prm->deviceName);
    // ALSA name for card 0, device 0 through the plug layer, which converts rate and format where
    // the hardware does not offer them.
    std::strcpy(prm->deviceName, "plughw:0,0");
    prm->numChannels = AUDIO_MAX_CHANNELS;
    prm->volume = 7;
    prm->sampleRate = 16000;
    for (auto& ch : prm->chPrm) {
        ch.captureBuf = 0;
        ch.captureSamples = 8192;
        ch.encodeEnable = 0;
        ch.encPrm.codecType = AUDIO_CODEC_TYPE_AAC;
        ch.encPrm.bitRate = 32000;
        ch.encPrm.sampleRate = 16000;
        ch.encPrm.numChannels = 1;
        ch.encOutBuf = 0;
        ch.encOutBufSize = 1024;
    }
    prm->decoderAudio = 1;
    prm->prmA = 2;
    prm->prmB = 8;
    return 0;
}

// Takes a shallow copy, so the caller's structure may go away afterwards. A null pointer keeps the
// earlier settings and still returns 0. The later rate and volume calls, and Audio_start, work
// from this copy.
int32_t Audio_setCaptureParams(const Audio_CaptureParams* prm)
{
    if (!prm)
        return 0;
    if (prm->numChannels > AUDIO_MAX_CHANNELS)
        std::printf("AUDIO: Audio channels not supported !!!!");
    std::memcpy(&gAudio.prm, prm, sizeof gAudio.prm);
    if (prm->decoderAudio)
        Vcap_setAudioParams(prm->numChannels, prm->sampleRate, prm->volume);
    return 0;
}

int32_t Audio_setSampleRate(uint32_t, uint32_t sampleRate)
{
    gAudio.prm.sampleRate = sampleRate;
    // Vcap_setAudioParams takes three values together, so the stored channel count and volume are
    // sent again with the new rate.
    if (gAudio.prm.decoderAudio)
        Vcap_setAudioParams(gAudio.prm.numChannels, sampleRate, gAudio.prm.volume);
    return 0;
}

// The chip call is per channel, but one volume is stored for the module. After Audio_setVolume(3,
// 5), a later Audio_setSampleRate sends 5 as the volume in its common settings.
int32_t Audio_setVolume(uint32_t chId, uint32_t volume)
{
    gAudio.prm.volume = volume;
    if (gAudio.prm.decoderAudio)
        Vcap_setAudioVolume(chId, volume);
    return 0;
}

int32_t Audio_enableCapChannel(uint32_t chId)
{
    // Only the low byte selects the channel, so 258 (0x102) acts on channel 2. Results of 32 and
    // above are ignored, since the mask has 32 bits and a wider shift is undefined.
    const uint32_t c = chId & 0xFF;
    if (c < 32) {
        // The bit is set before the wake-up, so that a woken capture side can already see it.
        gAudio_enableMask.fetch_or(1u << c);
        Audio_wakeCapture();
    }
    return 0;
}

int32_t Audio_disableCapChannel(uint32_t chId)
{
    const uint32_t c = chId & 0xFF;
    if (c < 32)
        gAudio_enableMask.fetch_and(~(1u << c));
    return 0;
}

// Clears the enable bits of the configured channels first, so a channel enabled before this call
// has to be enabled again after it. Audio_setCaptureParams must have run, because the stored
// settings are what is passed on.
int32_t Audio_start()
{
    for (uint32_t c = 0; c < gAudio.prm.numChannels && c < 32; c++)
        Audio_disableCapChannel(c);
    return Audio_startCapture(&gAudio.prm);
}

int32_t Audio_stop()
{
    // Runs to the fixed maximum and not to the configured count, which also clears bits set for
    // channels above numChannels.
    for (uint32_t c = 0; c < AUDIO_MAX_CHANNELS; c++)
        Audio_disableCapChannel(c);
    return Audio_stopCapture();
}

int32_t Audio_getCapturedData(uint32_t chId, Audio_CapChData* data)
{
    if (!data)
        return -1;
    return Audio_getCapChData(chId, data);
}

int32_t Audio_releaseCapturedData(uint32_t chId, Audio_CapChData* data)
{
    Audio_setCapConsumedChData(chId, data);
    return 0;
}

// ---- codec objects --------------------------------------------------------------------------------
Audio_EncHandle Audio_createEncoder(Audio_EncCreatePrm* prm)
{
    if (!prm)
        return nullptr;
    // Both G.711 variants need no more than an object that remembers the type, while AAC has its
    // own set-up. An unknown type gives null.
    switch (prm->codecType) {
    case AUDIO_CODEC_TYPE_G711_ULAW:
    case AUDIO_CODEC_TYPE_G711_ALAW: {
        auto* o = static_cast<Audio_EncObj*>(Audio_memAlloc(sizeof(Audio_EncObj)));
        if (!o) {
            std::printf("AUDIO: Enc creation <malloc> failed...");
            return nullptr;
        }
        o->codecType = prm->codecType;
        return o;
    }
    case AUDIO_CODEC_TYPE_AAC: {
        auto* o = static_cast<Audio_EncObj*>(Audio_memAlloc(sizeof(Audio_EncObj)));
        // This branch does not write codecType itself. Audio_encode and Audio_deleteEncoder
        // dispatch on that field, so it depends on Audio_aacEncCreate to fill it. If that call
        // fails, the object is released here.
        if (Audio_aacEncCreate(o, prm) != 0) {
            Audio_memFree(o);
            return nullptr;
        }
        return o;
    }
    default: return nullptr;
    }
}

// Dispatches on the type stored in the object, not on the request. A null argument or an unknown
// type gives 0, so 0 is not proof that data was encoded.
int32_t Audio_encode(Audio_EncHandle handle, Audio_EncProcessPrm* prm)
{
    auto* o = static_cast<Audio_EncObj*>(handle);
    if (!o || !prm)
        return 0;
    switch (o->codecType) {
    case AUDIO_CODEC_TYPE_G711_ULAW:
    case AUDIO_CODEC_TYPE_G711_ALAW: return Audio_g711Encode(o->codecType, prm);
    case AUDIO_CODEC_TYPE_AAC: return Audio_aacEncode(o, prm);
    default: return 0;
    }
}

int32_t Audio_deleteEncoder(Audio_EncHandle handle)
{
    auto* o = static_cast<Audio_EncObj*>(handle);
    if (!o)
        return -1;
    // The AAC state is torn down while the object still exists, and the status is kept across the
    // free. The handle is dead afterwards even when the status reports a failure.
    const int32_t st = o->codecType == AUDIO_CODEC_TYPE_AAC ? Audio_aacEncDelete(o) : 0;
    Audio_memFree(o);
    return st;
}

Audio_DecHandle Audio_createDecoder(Audio_DecCreatePrm* prm)
{
    if (!prm)
        return nullptr;
    // Same scheme as Audio_createEncoder: G.711 stores the type, AAC runs its own set-up and gives
    // the object back on failure.
    switch (prm->codecType) {
    case AUDIO_CODEC_TYPE_G711_ULAW:
    case AUDIO_CODEC_TYPE_G711_ALAW: {
        auto* o = static_cast<Audio_DecObj*>(Audio_memAlloc(sizeof(Audio_DecObj)));
        if (!o) {
            std::printf("AUDIO: DEC -> Dec creation <malloc> failed...");
            return nullptr;
        }
        o->codecType = prm->codecType;
        return o;
    }
    case AUDIO_CODEC_TYPE_AAC: {
        auto* o = static_cast<Audio_DecObj*>(Audio_memAlloc(sizeof(Audio_DecObj)));
        if (Audio_aacDecCreate(o, prm) != 0) {
            Audio_memFree(o);
            return nullptr;
        }
        return o;
    }
    default: return nullptr;
    }
}

int32_t Audio_decode(Audio_DecHandle handle, Audio_DecProcessPrm* prm)
{
    auto* o = static_cast<Audio_DecObj*>(handle);
    if (!o || !prm)
        return 0;
    switch (o->codecType) {
    case AUDIO_CODEC_TYPE_G711_ULAW:
    case AUDIO_CODEC_TYPE_G711_ALAW: return Audio_g711Decode(o->codecType, prm);
    case AUDIO_CODEC_TYPE_AAC: return Audio_aacDecode(o, prm);
    default: return 0;
    }
}

int32_t Audio_deleteDecoder(Audio_DecHandle handle)
{
    auto* o = static_cast<Audio_DecObj*>(handle);
    if (!o)
        return -1;
    // As with the encoder, codec teardown comes before the free, and the object goes whatever the
    // teardown returns.
    const int32_t st = o->codecType == AUDIO_CODEC_TYPE_AAC ? Audio_aacDecDelete(o) : 0;
    Audio_memFree(o);
    return st;
}

// ---- shared-region buffers ------------------------------------------------------------------------
void* Audio_allocSRBuf(uint32_t size)
{
    // Buffers come from the heap of shared region 1. Audio_freeSRBuf asks for the same region, and
    // the two must stay in step.
    IHeap_Handle heap = System_ipcGetSRHeap(1);
    if (!heap)
        return nullptr;
    void* p = Memory_calloc(heap, size, kSrBufAlign, nullptr);
    if (p)
        gAudio.srAllocCount++;
    return p;
}

// The heap needs the block size to take it back, so the caller must keep the size used for the
// allocation. A missing heap or null buffer returns 0 without being counted.
int32_t Audio_freeSRBuf(void* buf, uint32_t size)
{
    IHeap_Handle heap = System_ipcGetSRHeap(1);
    if (!heap || !buf)
        return 0;
    Memory_free(heap, buf, size);
    gAudio.srFreeCount++;
    return 0;
}

int32_t Audio_printMemStats()
{
    std::printf("\n\nAUDIO: malloc cnt: %d, free cnt: %d\n", static_cast<int>(gAudio.mallocCount.load()),
                static_cast<int>(gAudio.freeCount.load()));
    std::printf("AUDIO: SR Alloc cnt: %d, SR Free cnt: %d\n\n", static_cast<int>(gAudio.srAllocCount.load()),
                static_cast<int>(gAudio.srFreeCount.load()));
    return 0;
}

// ---- the DSP --------------------------------------------------------------------------------------
int32_t Audio_systemProcInit()
{
    // Makes repeated calls harmless: CoreIpc_setup is not taken a second time while the DSP is
    // open.
    if (gAudio.dspOpen)
        return 0;
    CoreIpc_setup();
    // A failed open also returns 0, but dspOpen stays false, so a later call tries again and
    // Audio_systemProcDeInit does nothing meanwhile.
    if (ProcMgr_open(&procMgrHandle, MultiProc_getId("DSP")) < 0 || !procMgrHandle) {
        std::printf("AUDIO: ProcMgr_open() Failed ");
        procMgrHandle = nullptr;
        CoreIpc_destroy();  // the set-up is taken again by the next call
        return 0;
    }
    ProcMgr_getState(procMgrHandle);
    gAudio.dspOpen = true;
    return 0;
}

// Undoes Audio_systemProcInit in reverse order: the processor handle is closed before the IPC
// layer it was opened on is destroyed. Clearing the flag lets a new init start over.
int32_t Audio_systemProcDeInit()
{
    if (!gAudio.dspOpen)
        return 0;
    std::printf("\nAUDIO: Audio_systemProcDeInit()....");
    ProcMgr_getState(procMgrHandle);
    ProcMgr_close(&procMgrHandle);
    CoreIpc_destroy();
    gAudio.dspOpen = false;
    return 0;
}

int32_t Audio_deInit() { return 0; }
