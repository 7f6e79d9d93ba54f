// Audio capture: one thread reads the multichannel ALSA stream in batches of
// four periods, splits the frames into per-channel buffers and hands full
// buffers out through per-channel queues; a buffer is encoded when taken.
#include "audio_priv.h"

#include "osa.h"
#include "osa_que.h"
#include "osa_thr.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

// Bit c enables channel c. While it is clear, the thread fills nothing for that channel and
// Audio_getCapChData returns -1 for it.
std::atomic<uint32_t> gAudio_enableMask{0};

namespace {

constexpr uint32_t kPeriodFrames = 256;      // frames of one read
constexpr uint32_t kDevicePeriodFrames = 128;
// A full batch is 4 * 256 = 1024 frames.
constexpr uint32_t kPeriodsPerBatch = 4;
constexpr uint32_t kMaxInterleaveCh = 64;
constexpr uint32_t kBufsPerCh = AUDIO_CAPTURE_BUFS_PER_CH;
// Must be no smaller than kBufsPerCh, since start puts all of a channel's buffers into its empty
// queue without waiting.
constexpr uint32_t kQueDepth = 16;
constexpr uint32_t kCopiedPrmBytes = 980;
// The sound library's own reports (a device that fails to open) take more
// than 16 KiB of stack.
constexpr uint32_t kThreadStack = 256 * 1024;
// This and the next constant describe the same block: 1024 samples of 16 bits are 2048 bytes, so
// they must change together.
constexpr uint32_t kAacBlockBytes = 2048;
constexpr uint32_t kAacBlockSamples = 1024;
constexpr uint32_t kStopWaitMs = 100;

// A channel's buffers circulate: from emptyQue to fillElem, from there to fullQue, then to the
// caller of Audio_getCapChData, and back to emptyQue through Audio_setCapConsumedChData.
struct CapChannel {
    uint32_t captureBuf;
    uint32_t captureSamples;
    // captureSamples divided by kBufsPerCh, rounded down; a remainder stays unused.
    uint32_t samplesPerBuf;
    OSA_QueHndl emptyQue;
    OSA_QueHndl fullQue;
    bool quesCreated;
    Audio_BufElem elems[kBufsPerCh];
    // The buffer being filled by the capture thread, or null if it has none; fillIdx is the next
    // sample position in it.
    Audio_BufElem* fillElem;
    uint32_t fillIdx;
    Audio_EncHandle encHandle;
    uint8_t* encOutBuf;
    uint32_t encOutBufSize;
    // AAC output lands here first, so its size can be checked against the room left in encOutBuf
    // before it is copied.
    uint8_t* stagingBuf;
    uint32_t stagingSize;
    uint32_t filled;
    uint32_t taken;
    uint32_t returned;
    uint32_t missed;
    uint32_t aacFrames;
    uint32_t encFailed;
    uint32_t aacBlocks;
    uint32_t encMs;
};

// Start clears this whole record with memset, so its members must stay plain data; the atomics,
// mutex and condition variable live outside it for that reason.
struct CapContext {
    snd_pcm_t* pcm;
    uint32_t readErrors;
    int32_t lastError;
    uint32_t totalFrames;
    // Filled in and consulted just when decoderAudio is 1; otherwise channel and slot numbers are
    // equal.
    uint8_t slotMap[AUDIO_MAX_CHANNELS];
    int16_t interleave[kPeriodsPerBatch * kPeriodFrames * kMaxInterleaveCh];
    // Valid frames in interleave, in whole periods: 0, 256, 512, 768 or 1024.
    uint32_t batchFrames;
    Audio_CaptureParams prm;  // the first 980 bytes of start's record
    CapChannel ch[AUDIO_MAX_CHANNELS];
    OSA_ThrHndl thread;
};

CapContext gCap;
// Written by the API and read by the thread without a lock.
std::atomic<uint16_t> gStop{0};
// Set from start until stop has finished, which keeps a second start from clearing gCap under a
// live thread.
std::atomic<uint16_t> gRunning{0};

// The capture thread's wait for its first enabled channel: woken by whoever
// sets a mask bit or the stop flag, and it looks again at least every
// kMaskLookMs, so that a mask written by other means is still seen.
std::mutex gWaitLock;
std::condition_variable gWaitCv;
constexpr int kMaskLookMs = 100;

void waitForChannelOrStop()
{
    std::unique_lock<std::mutex> lock(gWaitLock);
    // Both conditions are tested again after each wake, so a spurious wake or a time-out does no
    // harm.
    while (gAudio_enableMask.load() == 0 && gStop.load() != 1)
        gWaitCv.wait_for(lock, std::chrono::milliseconds(kMaskLookMs));
}

// The monotonic clock does not jump when the wall clock is set. 2 s and 500000000 ns give 2500.
uint64_t monotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Before the first start numChannels is 0, so no channel counts as valid.
uint32_t numActive() { return gCap.prm.numChannels < AUDIO_MAX_CHANNELS ? gCap.prm.numChannels : AUDIO_MAX_CHANNELS; }

// Channels that capture keeps records for: below the count it was started with.
bool channelValid(uint32_t chId) { return chId < numActive(); }

// Leaves codecType alone; callers set it themselves, also when they fail.
void clearData(Audio_CapChData* data)
{
    data->pcmAddr = nullptr;
    data->pcmSamples = 0;
    data->encAddr = nullptr;
    data->encBytes = 0;
    data->bufElem = nullptr;
}

// Made for the %X prints: on a 64-bit system just the low 32 bits of the address remain.
unsigned hex(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// ---- device ---------------------------------------------------------------------------------------
bool openDevice()
{
    const Audio_CaptureParams& p = gCap.prm;
    snd_pcm_t* pcm = nullptr;
    // Mode 0 opens the device blocking, so snd_pcm_readi waits for the frames it was asked for.
    int err = snd_pcm_open(&pcm, p.deviceName, SND_PCM_STREAM_CAPTURE, 0);
    if (err < 0) {
        std::printf("\n\nAUDIO >> Cannot open audio device %s (%s)\n", p.deviceName, snd_strerror(err));
        return false;
    }
    snd_pcm_hw_params_t* hw = nullptr;
    // Holds the message format of the first step that failed, with one %s for the ALSA error text.
    // A non-null value skips the later steps, and the stream is closed in a single place below.
    const char* failed = nullptr;
    if ((err = snd_pcm_hw_params_malloc(&hw)) < 0) {
        failed = "AUDIO >> \n\nAUDIO >>  cannot allocate hardware parameter structure (%s)\n";
    } else if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0) {
        failed = "AUDIO >> \n\nAUDIO >>  cannot initialize hardware parameter structure (%s)\n";
    } else if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
        failed = "AUDIO >> \n\nAUDIO >>  cannot set access type (%s)\n";
    } else if ((err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0) {
        failed = "AUDIO >> \n\nAUDIO >>  cannot set sample format (%s)\n";
    } else {
        unsigned rate = p.sampleRate;
        if ((err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr)) < 0)
            failed = "AUDIO >> \n\nAUDIO >>  cannot set sample rate (%s)\n";
        else if ((err = snd_pcm_hw_params_set_channels(pcm, hw, p.numChannels)) < 0)
            failed = "AUDIO >> \n\nAUDIO >>  cannot set channel count (%s)\n";
    }
    if (!failed) {
        snd_pcm_hw_params_set_rate_resample(pcm, hw, 1);
        snd_pcm_uframes_t period = kDevicePeriodFrames;
        // A refused period size is reported but not fatal, since the 256-frame reads do not depend
        // on the device's own period.
        const int perr = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
        if (perr < 0)
            std::printf("AUDIO >> Unable to set period size %li err: %s\n", static_cast<long>(period),
                        snd_strerror(perr));
        if ((err = snd_pcm_hw_params(pcm, hw)) < 0)
            failed = "AUDIO >> \n\nAUDIO >>  cannot set parameters (%s)\n";
    }
    if (hw)
        snd_pcm_hw_params_free(hw);
    if (!failed && (err = snd_pcm_prepare(pcm)) < 0)
        failed = "AUDIO >> \n\nAUDIO >>  cannot prepare audio interface for use (%s)\n";
    if (failed) {
        std::fprintf(stderr, failed, snd_strerror(err));
        snd_pcm_close(pcm);
        return false;
    }
    // Stored after all steps have succeeded, so a non-null gCap.pcm tells stop that there is a
    // device to close.
    gCap.pcm = pcm;
    return true;
}

// ---- capture thread -------------------------------------------------------------------------------
// Reads one batch of up to four periods into the interleave area; the batch
// time dates its first frame.
void readBatch(uint64_t* batchTime)
{
    const uint32_t n = gCap.prm.numChannels;
    gCap.batchFrames = 0;
    uint32_t periods = 0;
    int16_t* pos = gCap.interleave;
    // The stop flag is looked at between reads, so a stop can leave a batch with fewer than four
    // periods; captureThread then drops it.
    while (!gStop.load()) {
        // The time is taken again as long as no period has been read, so an error before the first
        // period does not leave an old time behind.
        if (periods == 0) {
            snd_pcm_sframes_t avail = snd_pcm_avail(gCap.pcm);
            if (avail < 0)
                avail = 0;
            // Shifts the current time by the frames a period still lacks. At 8000 Hz, 64 waiting
            // frames give (256 - 64) * 1000 / 8000 = 24 ms ahead, and 512 give 32 ms back, hence
            // the signed arithmetic. A rate of 0 is replaced by 1 to avoid dividing by zero.
            const int64_t ahead = (static_cast<int64_t>(kPeriodFrames) - avail) * 1000 /
                                  static_cast<int64_t>(gCap.prm.sampleRate ? gCap.prm.sampleRate : 1);
            *batchTime = static_cast<uint64_t>(static_cast<int64_t>(monotonicMs()) + ahead);
        }
        // ALSA counts in frames while pos counts samples, so pos moves by 256 * n: 4096 samples
        // for 16 channels.
        const snd_pcm_sframes_t r = snd_pcm_readi(gCap.pcm, pos, kPeriodFrames);
        if (r == static_cast<snd_pcm_sframes_t>(kPeriodFrames)) {
            gCap.totalFrames += kPeriodFrames;
            gCap.batchFrames += kPeriodFrames;
            pos += kPeriodFrames * n;
            gCap.lastError = 0;
            if (++periods == kPeriodsPerBatch)
                return;
        } else {
            // Neither pos nor periods moves on an error or a short read, so the next read
            // overwrites the same place and the batch holds whole periods.
            gCap.readErrors++;
            gCap.lastError = static_cast<int32_t>(r);
            std::printf("\n\nAUDIO: Capture -> capture error %s, Calling recover !!!!!\n",
                        snd_strerror(static_cast<int>(r)));
            std::fflush(stdout);
            // Makes the stream usable again after an overrun or a suspend; the last argument keeps
            // ALSA from printing its own message.
            snd_pcm_recover(gCap.pcm, static_cast<int>(r), 1);
        }
    }
}

// The lines the demultiplexers' full-queue reports are known by.
constexpr int kDemuxTvp5158Line = 915;
constexpr int kDemuxOtherLine = 965;

// Works in two passes: first each enabled channel without a buffer tries to get an empty one, then
// the frames are spread sample by sample. Buffers are fetched just in the first pass, so a channel
// whose buffer fills in mid-batch takes no more samples until the next batch. A samplesPerBuf that
// is a multiple of 1024 fills exactly at a batch's end.
void demuxBatch(uint64_t batchTime)
{
    const uint32_t n = gCap.prm.numChannels;
    const bool chipOrder = gCap.prm.decoderAudio == 1;
    // Read once, so a mask change in the middle of a batch takes effect with the next one.
    const uint32_t mask = gAudio_enableMask.load();
    const uint32_t active = numActive();
    for (uint32_t c = 0; c < active; c++) {
        CapChannel& ch = gCap.ch[c];
        if (!(mask & (1u << c)) || ch.fillElem || !ch.captureBuf || !ch.samplesPerBuf)
            continue;
        uintptr_t v = 0;
        // The thread must not wait for a consumer here, or the device would overrun; with no empty
        // buffer the channel sits out this batch.
        if (OSA_queGet(&ch.emptyQue, &v, OSA_TIMEOUT_NONE) == OSA_SOK && v) {
            ch.fillElem = reinterpret_cast<Audio_BufElem*>(v);
            ch.fillIdx = 0;
            // A buffer carries the time of the batch that began it, split into two 32-bit halves,
            // even if later batches complete it.
            ch.fillElem->timeLow = static_cast<uint32_t>(batchTime);
            ch.fillElem->timeHigh = static_cast<uint32_t>(batchTime >> 32);
        }
    }
    for (uint32_t f = 0; f < gCap.batchFrames; f++) {
        const int16_t* frame = gCap.interleave + f * n;
        for (uint32_t c = 0; c < active; c++) {
            CapChannel& ch = gCap.ch[c];
            if (!(mask & (1u << c)) || !ch.fillElem)
                continue;
            const uint32_t slot = chipOrder ? gCap.slotMap[c] : c;
            auto* samples = static_cast<int16_t*>(Audio_bufPtr(ch.fillElem->addr));
            // A slot outside the frame gives silence instead of a read beyond the frame's samples.
            samples[ch.fillIdx++] = slot < n ? frame[slot] : 0;
            if (ch.fillIdx == ch.samplesPerBuf) {
                ch.filled++;
                const int status = OSA_quePut(&ch.fullQue, reinterpret_cast<uintptr_t>(ch.fillElem), OSA_TIMEOUT_NONE);
                // Reported as the demultiplexer of the slot order in use.
                if (status != OSA_SOK)
                    OSA_assertReport(__FILE__, chipOrder ? "Audio_demux_tvp5158" : "Audio_demux_other",
                                     chipOrder ? kDemuxTvp5158Line : kDemuxOtherLine, "status == OSA_SOK");
                // Once queued, the buffer may already be in a consumer's hands, so the thread lets
                // go of it.
                ch.fillElem = nullptr;
            }
        }
    }
}

// Waits for the first enabled channel, opens the device, then alternates readBatch and demuxBatch
// until gStop is set. The device is left open for Audio_stopCapture to close after the thread has
// ended.
void* captureThread(void*)
{
    // The thread ends by itself once the stop flag is set, the wait for the
    // first enabled channel included: a cancel taking it inside the sound
    // library could leave its locks held, and a cancel in the wait unwinds
    // the thread past the address checker (a false stack report at its end).
    int old = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    waitForChannelOrStop();
    std::printf("\n\nAUDIO: STARTING AUDIO CAPTURE!!!!!");
    std::fflush(stdout);
    if (!gStop.load()) {
        if (!openDevice()) {
            std::printf("\n\nAUDIO: Capture -> device init failed....- capture will not happen!!!!!");
            std::fflush(stdout);
            // Skips the capture loop and makes Audio_getCapChData fail. gRunning stays set, so
            // Audio_stopCapture must still be called before another start.
            gStop = 1;
        } else {
            std::printf("\n\nAUDIO: AUDIO CAPTURE DEVICE Init Done!!!!!");
            std::fflush(stdout);
            usleep(100);
        }
    }
    while (!gStop.load()) {
        uint64_t batchTime = 0;
        readBatch(&batchTime);
        if (gCap.batchFrames == 0 || gStop.load())
            continue;
        demuxBatch(batchTime);
    }
    std::printf("\n\nAUDIO: ENDING AUDIO CAPTURE!!!!!");
    std::fflush(stdout);
    return nullptr;
}

// Deletes the queues, encoders and staging buffers of every channel.
void releaseChannels()
{
    // The queues are left to deleteQueues, which lets stop take them down later than the encoders.
    // Clearing the pointers makes a repeated call harmless.
    for (auto& ch : gCap.ch) {
        if (ch.encHandle) {
            Audio_deleteEncoder(ch.encHandle);
            ch.encHandle = nullptr;
        }
        if (ch.stagingBuf) {
            Audio_freeSRBuf(ch.stagingBuf, ch.stagingSize);
            ch.stagingBuf = nullptr;
        }
    }
}

void deleteQueues()
{
    // This pass leaves quesCreated set because the second one still needs it to find the full
    // queues.
    for (auto& ch : gCap.ch)
        if (ch.quesCreated)
            OSA_queDelete(&ch.emptyQue);
    for (auto& ch : gCap.ch) {
        if (ch.quesCreated) {
            OSA_queDelete(&ch.fullQue);
            ch.quesCreated = false;
        }
    }
}

// Creates channel c's encoder; false when it cannot be used.
bool createEncoder(uint32_t c)
{
    CapChannel& ch = gCap.ch[c];
    Audio_CaptureChPrm& p = gCap.prm.chPrm[c];
    // The encoder gets the capture rate, whatever rate the caller put into encPrm.
    p.encPrm.sampleRate = gCap.prm.sampleRate;
    switch (p.encPrm.codecType) {
    case AUDIO_CODEC_TYPE_AAC:
        ch.encHandle = Audio_createEncoder(&p.encPrm);
        if (!ch.encHandle)
            return false;
        // On this failure the encoder stays in ch.encHandle; start reacts to false by calling
        // releaseChannels, which deletes it.
        if (p.encOutBufSize < p.encPrm.minOutBytes || p.captureSamples < p.encPrm.minInBytes) {
            std::printf("AUDIO: CAPTURE -> enc or capture buffer less for ch %d\n", static_cast<int>(c));
            return false;
        }
        // Staging memory is needed for AAC alone; the G.711 codecs write straight into encOutBuf.
        ch.stagingSize = p.encPrm.minOutBytes;
        ch.stagingBuf = static_cast<uint8_t*>(Audio_allocSRBuf(ch.stagingSize));
        if (!ch.stagingBuf) {
            std::printf("AUDIO: CAPTURE -> Encoder creation failed for CH - %d\n", static_cast<int>(c));
            Audio_deleteEncoder(ch.encHandle);
            ch.encHandle = nullptr;
            return false;
        }
        break;
    case AUDIO_CODEC_TYPE_G711_ULAW:
    case AUDIO_CODEC_TYPE_G711_ALAW:
        ch.encHandle = Audio_createEncoder(&p.encPrm);
        if (!ch.encHandle) {
            std::printf("AUDIO: CAPTURE -> Encoder creation failed for CH - %d\n", static_cast<int>(c));
            return false;
        }
        break;
    default:
        std::printf("AUDIO: CAPTURE -> Encoder creation failed for CH - %d\n", static_cast<int>(c));
        return false;
    }
    std::printf("AUDIO: CAPTURE -> Encoder creation SUCCESS for CH - %d\n", static_cast<int>(c));
    return true;
}

void encodeAac(CapChannel& ch, const Audio_CapChData* data, uint32_t* encBytes)
{
    // Rounds down to whole blocks: 2500 samples make 2 blocks, and the last 452 are not encoded.
    const uint32_t blocks = data->pcmSamples / kAacBlockSamples;
    ch.aacBlocks += blocks;
    const uint32_t t0 = OSA_getCurTimeInMsec();
    uint32_t used = 0;
    for (uint32_t i = 0; i < blocks; i++) {
        Audio_EncProcessPrm e{};
        e.inBuf = reinterpret_cast<uint8_t*>(data->pcmAddr) + kAacBlockBytes * i;
        e.inBytes = kAacBlockBytes;
        e.outBuf = ch.stagingBuf;
        // Goes in as the room available and is read back as the bytes produced, so it is set
        // afresh for each block.
        e.outBytes = ch.stagingSize;
        Audio_encode(ch.encHandle, &e);
        if (e.outBytes > 0) {
            ch.aacFrames++;
            // used never exceeds encOutBufSize, so this subtraction cannot wrap. The first frame
            // that does not fit ends the loop, and those already copied are still delivered.
            if (ch.encOutBufSize - used < e.outBytes)
                break;
            std::memcpy(ch.encOutBuf + used, ch.stagingBuf, e.outBytes);
            used += e.outBytes;
        } else {
            std::printf("AUDIO: ENC -> Encode failed [Enc:%d/ Failed: %d] - input %X, output %d, iter %d\n",
                        static_cast<int>(ch.aacFrames), static_cast<int>(ch.encFailed), hex(e.inBuf), 0,
                        static_cast<int>(blocks - i));
            ch.encFailed++;
        }
    }
    // Unsigned subtraction gives the right span even if the millisecond counter wraps in between.
    ch.encMs += OSA_getCurTimeInMsec() - t0;
    *encBytes = used;
}

}  // namespace

// Tells which slot of an interleaved frame holds channel chId. Unless decoderAudio is 1, that is
// the channel's own number. In chip order with 4 channels, channel 0 is in slot 1 and channel 3 in
// slot 0; with 8, channel 1 is in slot 4. Other counts rotate by one, so channel 0 is in slot 1.
uint32_t Audio_captureSlot(uint32_t numChannels, uint16_t decoderAudio, uint32_t chId)
{
    if (decoderAudio != 1)
        return chId;
    static const uint8_t k4[4] = {1, 3, 2, 0};
    static const uint8_t k8[8] = {0, 4, 1, 5, 2, 6, 3, 7};
    if (numChannels == 4)
        return chId < 4 ? k4[chId] : chId;
    if (numChannels == 8)
        return chId < 8 ? k8[chId] : chId;
    return (chId + 1) % AUDIO_MAX_CHANNELS;
}

int32_t Audio_startCapture(const Audio_CaptureParams* prm)
{
    if (!prm || gRunning.load())
        return -1;
    if (prm->numChannels > AUDIO_MAX_CHANNELS) {
        std::printf("AUDIO: Audio channels not supported !!!!");
        return -1;
    }
    // Must come before the parameters are copied in, and relies on the gRunning test above: a live
    // thread would lose its state here.
    std::memset(static_cast<void*>(&gCap), 0, sizeof gCap);
    gStop = 0;
    // Mask bits set before start are lost, so channels have to be enabled after this point.
    gAudio_enableMask = 0;
    std::memcpy(&gCap.prm, prm, kCopiedPrmBytes);

    if (gCap.prm.decoderAudio == 1)
        for (uint32_t c = 0; c < AUDIO_MAX_CHANNELS; c++)
            gCap.slotMap[c] = static_cast<uint8_t>(Audio_captureSlot(gCap.prm.numChannels, 1, c));

    // Stays -1 when there are no active channels, so no thread is started and the caller gets an
    // error.
    int32_t result = -1;
    const uint32_t active = numActive();
    for (uint32_t c = 0; c < active; c++) {
        CapChannel& ch = gCap.ch[c];
        ch.captureBuf = gCap.prm.chPrm[c].captureBuf;
        ch.captureSamples = gCap.prm.chPrm[c].captureSamples;
        ch.samplesPerBuf = ch.captureSamples / kBufsPerCh;
        int status = OSA_queCreate(&ch.emptyQue, kQueDepth);
        OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
        const int status2 = OSA_queCreate(&ch.fullQue, kQueDepth);
        OSA_assertText(status2 == OSA_SOK, "status == OSA_SOK");
        ch.quesCreated = true;
        for (uint32_t j = 0; j < kBufsPerCh; j++) {
            Audio_BufElem& e = ch.elems[j];
            // Cuts the caller's capture memory into adjacent buffers of 2 bytes per sample: with
            // 1024 samples each, they begin at offsets 0, 2048, 4096 and so on.
            e.addr = ch.captureBuf + j * ch.samplesPerBuf * 2;
            e.word1 = 0;
            e.timeLow = e.timeHigh = 0;
            result = OSA_quePut(&ch.emptyQue, reinterpret_cast<uintptr_t>(&e), OSA_TIMEOUT_NONE);
            OSA_assertText(result == OSA_SOK, "status == OSA_SOK");
        }
    }

    // The first encoder that fails ends the loop; the queues and the encoders made before it are
    // then taken down together.
    bool encOk = true;
    for (uint32_t c = 0; c < active && encOk; c++) {
        CapChannel& ch = gCap.ch[c];
        ch.encOutBuf = static_cast<uint8_t*>(Audio_bufPtr(gCap.prm.chPrm[c].encOutBuf));
        ch.encOutBufSize = gCap.prm.chPrm[c].encOutBufSize;
        if (gCap.prm.chPrm[c].encodeEnable)
            encOk = createEncoder(c);
    }
    if (!encOk) {
        deleteQueues();
        releaseChannels();
        return -1;
    }

    if (result == 0) {
        gRunning = 1;
        // Asks for the highest FIFO priority, which OSA_thrCreate applies just when the settings
        // file turns real-time scheduling on.
        result = OSA_thrCreate(&gCap.thread, captureThread, static_cast<uint32_t>(sched_get_priority_max(SCHED_FIFO)),
                               kThreadStack, &gCap);
        if (result != 0) {
            // Without a thread the start is undone completely, so a later call can try again.
            gRunning = 0;
            deleteQueues();
            releaseChannels();
        }
    }

    std::printf("\nAUDIO: Audio_startCapture() success....\n");
    for (uint32_t c = 0; c < active; c++) {
        const CapChannel& ch = gCap.ch[c];
        std::printf("AUDIO: capPtr: %X <%d> encBuf: %X <%d> encOutBuf: %X <%d> encHdl: %X\n", ch.captureBuf,
                    static_cast<int>(ch.captureSamples), hex(ch.encOutBuf), static_cast<int>(ch.encOutBufSize),
                    hex(ch.stagingBuf), static_cast<int>(ch.stagingSize), hex(ch.encHandle));
    }
    std::fflush(stdout);
    return result;
}

void Audio_wakeCapture()
{
    // A caller changes the mask or the stop flag first. Holding the lock then places the notify
    // either before the waiter's test, which sees the change, or after its wait has begun, so the
    // wake cannot fall between the two.
    std::lock_guard<std::mutex> lock(gWaitLock);
    gWaitCv.notify_all();
}

int32_t Audio_stopCapture()
{
    if (!gRunning.load())
        return 0;
    // Has to be set before the wake, or the waiting thread would find nothing changed and go on
    // waiting.
    gStop = 1;
    Audio_wakeCapture();
    OSA_waitMsecs(kStopWaitMs);
    // The capture thread has cancellation disabled, so this in effect joins it: it returns once
    // the thread has seen gStop and ended, possibly after a read in progress. From then on the
    // thread no longer uses the device or the buffers.
    OSA_thrDelete(&gCap.thread);
    releaseChannels();
    // The queues outlive the encoders by this pause, which gives API calls already under way time
    // to leave them.
    OSA_waitMsecs(kStopWaitMs);
    deleteQueues();
    // Null if the thread was stopped before it opened the device, or could not open it.
    if (gCap.pcm) {
        // Draining a capture stream stops it; a source that never reports the
        // end of the drain must not hold the stop.
        snd_pcm_nonblock(gCap.pcm, 1);
        snd_pcm_drain(gCap.pcm);
        snd_pcm_close(gCap.pcm);
        gCap.pcm = nullptr;
        std::printf("AUDIO: Capture device deInit done....");
    }
    std::printf("\n\nAUDIO: AUDIO CAPTURE DEVICE De_Init Done!!!!!");
    std::fflush(stdout);
    // Cleared last, so that no new start is accepted while the teardown still uses gCap.
    gRunning = 0;
    return 0;
}

// Takes the oldest full buffer without waiting and encodes it on the caller's thread. A return of
// 0 does not promise data: with nothing queued, bufElem is null and pcmSamples is 0. A buffer that
// was handed out must come back through Audio_setCapConsumedChData.
int32_t Audio_getCapChData(uint32_t chId, Audio_CapChData* data)
{
    if (!channelValid(chId) || !gCap.ch[chId].quesCreated) {
        clearData(data);
        // The codec type is reported on failure too; the bound keeps a channel number beyond the
        // array from being used as an index.
        data->codecType = chId < AUDIO_MAX_CHANNELS ? gCap.prm.chPrm[chId].encPrm.codecType : 0;
        return -1;
    }
    CapChannel& ch = gCap.ch[chId];
    const Audio_CaptureChPrm& p = gCap.prm.chPrm[chId];
    data->codecType = p.encPrm.codecType;
    // Returns before the queue is touched, so full buffers of a disabled channel stay queued and
    // are delivered if it is enabled again.
    if (gStop.load() || !(gAudio_enableMask.load() & (1u << chId))) {
        clearData(data);
        return -1;
    }
    uintptr_t v = 0;
    if (OSA_queGet(&ch.fullQue, &v, OSA_TIMEOUT_NONE) != OSA_SOK)
        v = 0;
    // A stop may have begun while the buffer was being taken. It is then not handed out, and the
    // next start puts all buffers back into the empty queue.
    if (gStop.load()) {
        clearData(data);
        return -1;
    }
    data->bufElem = reinterpret_cast<Audio_BufElem*>(v);
    if (data->bufElem) {
        data->pcmAddr = static_cast<int16_t*>(Audio_bufPtr(data->bufElem->addr));
        data->pcmSamples = ch.samplesPerBuf;
        ch.taken++;
    } else {
        data->pcmAddr = nullptr;
        data->pcmSamples = 0;
    }
    // Nothing encoded: no encoded bytes and no address to send them from.
    data->encAddr = nullptr;
    data->encBytes = 0;
    if (p.encodeEnable && ch.encHandle && data->pcmSamples) {
        uint32_t bytes = 0;
        if (p.encPrm.codecType == AUDIO_CODEC_TYPE_AAC) {
            encodeAac(ch, data, &bytes);
        } else if (p.encPrm.codecType == AUDIO_CODEC_TYPE_G711_ULAW ||
                   p.encPrm.codecType == AUDIO_CODEC_TYPE_G711_ALAW) {
            Audio_EncProcessPrm e{};
            e.inBuf = data->pcmAddr;
            // Samples are 16 bits wide, so 1024 of them are 2048 bytes.
            e.inBytes = data->pcmSamples * 2;
            e.outBuf = ch.encOutBuf;
            // Without an output buffer the encoder is told that it has no room at all.
            e.outBytes = ch.encOutBuf ? ch.encOutBufSize : 0;
            Audio_encode(ch.encHandle, &e);
            bytes = e.outBytes;
        }
        if (bytes) {
            data->encAddr = ch.encOutBuf;
            data->encBytes = bytes;
        }
    }
    return 0;
}

int32_t Audio_setCapConsumedChData(uint32_t chId, Audio_CapChData* data)
{
    // Calls that brought no buffer are accepted and ignored, so a caller may pass back whatever
    // Audio_getCapChData filled in.
    if (!data || !data->bufElem || !channelValid(chId) || !gCap.ch[chId].quesCreated)
        return 0;
    CapChannel& ch = gCap.ch[chId];
    ch.returned++;
    // Call this once per buffer and with the channel it came from: data->bufElem is not cleared,
    // so a second call would queue the same buffer twice. A channel whose buffers are not returned
    // runs out of them and is skipped by demuxBatch.
    const int status = OSA_quePut(&ch.emptyQue, reinterpret_cast<uintptr_t>(data->bufElem), OSA_TIMEOUT_NONE);
    OSA_assertText(status == OSA_SOK, "status == OSA_SOK");
    return 0;
}

int32_t Audio_printCaptureStats(uint32_t chId)
{
    if (!channelValid(chId))
        return 0;
    CapChannel& ch = gCap.ch[chId];
    std::printf("\r\n ----------- AUDIO: Stats -----------");
    std::printf("\r\n CH bufs wr: %d, rd: %d, empty: %d, missed: %d", static_cast<int>(ch.filled),
                static_cast<int>(ch.taken), static_cast<int>(ch.returned), static_cast<int>(ch.missed));
    // After a stop the channel still counts as valid though its queues are gone, so their counts
    // are printed as 0.
    std::printf("\r\n CH Que Stat PCM Q: %d, Empty (Read) Q: %d",
                ch.quesCreated ? static_cast<int>(OSA_queGetQueuedCount(&ch.fullQue)) : 0,
                ch.quesCreated ? static_cast<int>(OSA_queGetQueuedCount(&ch.emptyQue)) : 0);
    std::fflush(stdout);
    return 0;
}
