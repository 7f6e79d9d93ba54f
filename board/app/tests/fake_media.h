// A media interface that records every call as a line of text and answers
// from settings: the board side's tests watch what reaches the framework.
#pragma once

#include "media_api.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fake {

// Answers the whole media interface from memory, so board code runs without the framework. Most
// overrides hand a line of text to note(), which stores it and returns 0, or -1 when the call's
// name was given to fail(). Tests load encoded, raw, analytics and audio buffers into queues that
// the take and get calls empty, and read back copies of decoder buffers, mosaics and
// configurations. One non-recursive mutex guards the lists, so nothing may call note() while
// holding it. The public configuration copies and registerValue are not locked and suit reading
// after the call that uses them has returned.
class Media : public mfw::MediaApi {
public:
    // The object registers itself, so it has to exist before code under test makes its first
    // framework call.
    Media() { mfw::setMedia(this); }
    // Passes null whichever object was registered last, so two instances should not overlap. Code
    // that calls the interface has to be gone by now.
    ~Media() override { mfw::setMedia(nullptr); }

    // Calls so far, and clearing them.
    std::vector<std::string> calls()
    {
        // The caller gets a copy made under the lock, so it can search the list while other
        // threads add to it.
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void clear()
    {
        // Only the records go. Names given to fail(), queued buffers, the input status and the
        // counters stay, so a failure set before clear() still applies after it.
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
        puts_.clear();
        mosaics_.clear();
    }
    // Calls whose text begins with prefix.
    std::vector<std::string> callsOf(const std::string& prefix)
    {
        // The match is on plain text: "enc" selects every encoder call, and a prefix ending in
        // channel 1 without a trailing space also selects channels 10 to 15.
        std::vector<std::string> out;
        // calls() locks and unlocks by itself, so this method must not hold the mutex.
        for (const auto& c : calls())
            if (c.compare(0, prefix.size(), prefix) == 0)
                out.push_back(c);
        return out;
    }
    // A call of this name fails (-1) from now on.
    void fail(const std::string& name)
    {
        // The name is the bare call name without arguments, such as "encEnableChn", because note()
        // compares against that. A failing call is still recorded when it goes through note().
        std::lock_guard<std::mutex> lock(mutex_);
        failing_.insert(name);
    }
    // ... and succeeds again.
    void heal(const std::string& name)
    {
        // Taking out a name that was never set changes nothing.
        std::lock_guard<std::mutex> lock(mutex_);
        failing_.erase(name);
    }
    // Inputs the decoder chips report: height 288 PAL, 240 NTSC, 0 no camera.
    void setInputs(uint32_t count, uint32_t height)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Starting from a blank status means inputs from count upward lose what an earlier call
        // gave them, so setInputs(0, 0) leaves no camera at all.
        status_ = mfw::SourceStatus{};
        // The channel count stays 16 even when fewer inputs are filled in.
        status_.numChannels = 16;
        // A count above 16 is cut to 16.
        for (uint32_t i = 0; i < count && i < 16; ++i) {
            status_.chStatus[i].chId = i;
            // Height doubles as the presence flag: 288 or 240 marks the input as detected, 0 as
            // not detected.
            status_.chStatus[i].isVideoDetect = height != 0;
            status_.chStatus[i].frameWidth = 720;
            status_.chStatus[i].frameHeight = height;
        }
    }
    void setEntry(uint32_t channel, bool detected, uint32_t height)
    {
        // Detection and height are set apart from each other, so an input without a signal can
        // still report 288 lines. The channel is used as an index unchecked and must lie within
        // the status table.
        std::lock_guard<std::mutex> lock(mutex_);
        status_.chStatus[channel].isVideoDetect = detected ? 1 : 0;
        status_.chStatus[channel].frameHeight = height;
    }
    void setPresent(uint32_t channel, bool present)
    {
        // The height is kept, so a camera that is lost and comes back shows the same standard as
        // before.
        std::lock_guard<std::mutex> lock(mutex_);
        status_.chStatus[channel].isVideoDetect = present ? 1 : 0;
    }
    void queueEncoded(const mfw::EncodedBuffer& b)
    {
        // The descriptor is copied but not the bytes it points to; the test keeps those alive
        // until the code under test has finished with them.
        std::lock_guard<std::mutex> lock(mutex_);
        encoded_.push_back(b);
    }
    void queueRaw(const mfw::RawFrame& f)
    {
        // As with encoded buffers, the planes stay in the test's memory.
        std::lock_guard<std::mutex> lock(mutex_);
        raw_.push_back(f);
    }
    void queueAnalytics(const mfw::AnalyticsBuffer& a)
    {
        // The record's bytes stay in the test's memory as well.
        std::lock_guard<std::mutex> lock(mutex_);
        analytics_.push_back(a);
    }
    // The register value a read answers.
    uint8_t registerValue = 0x5A;
    // The last capture configuration given to capInit.
    std::unique_ptr<mfw::CaptureConfig> lastCapture = std::make_unique<mfw::CaptureConfig>();
    // What sysInit was given last, for checks on single fields that the recorded text does not
    // show.
    Vsys_Params lastSys{};

    int sysParamsInit(Vsys_Params& p) override
    {
        // The record is reset before the failure check, so the caller's struct is overwritten even
        // when this call is set to fail.
        p = Vsys_Params{};
        p.systemUseCase = VSYS_USECASE_DEFAULT;
        return note("sysParamsInit");
    }
    int sysInit(const Vsys_Params& p) override
    {
        // Stored before note() decides the result, so the parameters can be read even after a
        // failed sysInit.
        lastSys = p;
        return note("sysInit");
    }
    // The time is left out of the text, since it would differ from run to run.
    int sysSetWallTimeBase(uint64_t) override { return note("sysSetWallTimeBase"); }
    int sysConfigureDisplay() override { return note("sysConfigureDisplay"); }
    int sysCreate() override { return note("sysCreate"); }
    int sysDelete() override { return note("sysDelete"); }
    int sysExit() override { return note("sysExit"); }
    int sysPrintStatistics() override { return note("sysPrintStatistics"); }
    int heapStats(uint32_t region, kcap::message::MsgHeapInfo_t& out) override
    {
        // The figures grow with the region, so a mixed-up region or field shows: region 0 gives
        // 1000, 500 and 400, region 2 gives 3000, 1500 and 1200.
        out = kcap::message::MsgHeapInfo_t{1000 * (region + 1), 500 * (region + 1), 400 * (region + 1)};
        // The second argument is the key for fail(): without the region number in it, one
        // fail("heapStats") covers every region.
        return note("heapStats " + std::to_string(region), "heapStats");
    }
    int chainCreate() override { return note("chainCreate"); }
    int chainDelete() override { return note("chainDelete"); }
    int chainSelectRawStream(uint32_t index, bool raw) override
    {
        // The flag prints as 1 or 0, so opening the raw path of stream 2 reads
        // "chainSelectRawStream 2 1".
        return note("chainSelectRawStream " + std::to_string(index) + " " + std::to_string(raw), "chainSelectRawStream");
    }
    int chainSetFrameRate(uint32_t index, uint32_t rate) override
    {
        return note("chainSetFrameRate " + std::to_string(index) + " " + std::to_string(rate), "chainSetFrameRate");
    }
    int capInit(const mfw::CaptureConfig& c) override
    {
        *lastCapture = c;
        return note("capInit");
    }
    int capStart() override { return note("capStart"); }
    int capStop() override { return note("capStop"); }
    int capExit() override { return note("capExit"); }
    int capDeleteVideoDecoder() override { return note("capDeleteVideoDecoder"); }
    int capConfigVideoDecoder(const mfw::DecoderDesc* d, uint32_t n) override
    {
        // The text holds the count, then one bracket per decoder with its instance, device id and
        // entries 4 and 5 of its mode table, for example "[2 1027 0 0]".
        std::string s = "capConfigVideoDecoder " + std::to_string(n);
        for (uint32_t k = 0; k < n; ++k)
            s += " [" + std::to_string(d[k].vipInstance) + " " + std::to_string(d[k].deviceId) + " " +
                 std::to_string(d[k].videoMode[4]) + " " + std::to_string(d[k].videoMode[5]) + "]";
        return note(s, "capConfigVideoDecoder");
    }
    int capDeviceGetVideoStatus(mfw::SourceStatus& out) override
    {
        {
            // The inner scope releases the mutex before note() takes it again; one scope around
            // both would deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            out = status_;
        }
        return note("capDeviceGetVideoStatus");
    }
    int capGetVideoSourceStatus(mfw::SourceStatus& out) override
    {
        // This read leaves no line in calls(), so status polls do not disturb tests that compare
        // the exact list.
        std::lock_guard<std::mutex> lock(mutex_);
        // Without note() the failing set has to be checked here. On failure the caller's record is
        // left untouched.
        if (failing_.count("capGetVideoSourceStatus"))
            return -1;
        out = status_;
        return 0;
    }
    int capDeviceControl(uint32_t device, uint32_t command, void* args) override
    {
        // snprintf cuts a longer line at 127 characters instead of running over the buffer.
        char buf[128];
        // The command alone decides which struct args is taken for, so the caller must pass the
        // matching one. Anything but volume and gain is treated as a register access.
        if (command == mfw::kDevAudioVolume) {
            auto* v = static_cast<mfw::AudioVolumeAccess*>(args);
            std::snprintf(buf, sizeof buf, "capDeviceControl %u volume %u %u %u", device, v->channel, v->isOutput,
                          v->volume);
        } else if (command == mfw::kDevGain) {
            auto* g = static_cast<mfw::GainAccess*>(args);
            std::snprintf(buf, sizeof buf, "capDeviceControl %u gain input=%u gain=%u agc=%u", device, g->input, g->gain,
                          g->agc);
        } else {
            auto* r = static_cast<mfw::RegisterAccess*>(args);
            // The answer goes in before the text is built, so the line shows the value read: with
            // registerValue 0x77 a read of register 10 records "read 10=119".
            if (command == mfw::kDevRegRead)
                r->value[0] = registerValue;
            std::string regs;
            // At most two registers are listed, enough for a page select and one access, as in
            // "write 64=0 170=243".
            for (uint32_t i = 0; i < r->count && i < 2; ++i)
                regs += " " + std::to_string(r->addr[i]) + "=" + std::to_string(r->value[i]);
            std::snprintf(buf, sizeof buf, "capDeviceControl %u %s%s", device, command == mfw::kDevRegRead ? "read" : "write",
                          regs.c_str());
        }
        return note(buf, "capDeviceControl");
    }
    int capSetChnParam(uint32_t channel, const mfw::ChannelDynamic& d, int type) override
    {
        // Channel and type come first for every call; the checks below add fields for the types
        // they know. Type 17, for one, stays at "capSetChnParam 11 17".
        std::string s = "capSetChnParam " + std::to_string(channel) + " " + std::to_string(type);
        // A scaler line names the output and its size, for example "capSetChnParam 2 5 1 352x288".
        if (type == mfw::kChnScaler)
            s += " " + std::to_string(d.streamSelector) + " " + std::to_string(d.width) + "x" + std::to_string(d.height);
        if (type == mfw::kChnPictureControls)
            s += " " + std::to_string(d.picture[0]) + "," + std::to_string(d.picture[1]) + "," + std::to_string(d.picture[2]) +
                 "," + std::to_string(d.picture[3]) + "," + std::to_string(d.picture[4]);
        // Only the number of changed blocks is printed; the blocks themselves are read from the
        // capture configuration.
        if (type == mfw::kChnAnalyticsBlocks)
            s += " changes=" + std::to_string(d.changeCount);
        // Both types print the same two fields, so either line shows the mode together with the
        // sensitivity.
        if (type == mfw::kChnAnalyticsConfig || type == mfw::kChnAnalyticsSensitivity)
            s += " mode=" + std::to_string(d.analyticsMode) + " sens=" + std::to_string(d.sensitivity);
        return note(s, "capSetChnParam");
    }
    int encInit(const mfw::EncoderConfig&) override { return note("encInit"); }
    int encStart() override { return note("encStart"); }
    int encStop() override { return note("encStop"); }
    int encExit() override { return note("encExit"); }
    int encCmd500F(uint32_t i) override { return note("encCmd500F " + std::to_string(i), "encCmd500F"); }
    int encCmd5007(uint32_t i) override { return note("encCmd5007 " + std::to_string(i), "encCmd5007"); }
    // The channel record is ignored; the line carries stream index, codec type and profile.
    int encEnableChn(const mfw::EncChannel&, uint32_t codecType, uint32_t profile, uint32_t index) override
    {
        return note("encEnableChn " + std::to_string(index) + " codec=" + std::to_string(codecType) +
                        " profile=" + std::to_string(profile),
                    "encEnableChn");
    }
    int encDisableChn(uint32_t i) override { return note("encDisableChn " + std::to_string(i), "encDisableChn"); }
    int encSetDynamicParam(uint32_t index, const mfw::EncChannel& c, int type) override
    {
        // Each type prints just the field it sends, so the line shows which value the caller meant
        // to change.
        std::string v;
        switch (type) {
        case mfw::kEncBitrate: v = std::to_string(c.bitrate); break;
        case mfw::kEncFrameRate: v = std::to_string(c.targetFrameRate); break;
        case mfw::kEncGop: v = std::to_string(c.gop); break;
        case mfw::kEncRateControl: v = std::to_string(c.cbr); break;
        // Types without a case of their own print the three qp numbers, for example
        // "encSetDynamicParam 2 4 21,50,21".
        default: v = std::to_string(c.qp[0]) + "," + std::to_string(c.qp[1]) + "," + std::to_string(c.qp[2]); break;
        }
        return note("encSetDynamicParam " + std::to_string(index) + " " + std::to_string(type) + " " + v,
                    "encSetDynamicParam");
    }
    int takeEncoded(std::vector<mfw::EncodedBuffer>& out) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The swap hands over the whole queue at once. Whatever the caller's vector held lands in
        // encoded_ and is dropped by the clear, so a buffer is delivered once.
        out.swap(encoded_);
        encoded_.clear();
        return 0;
    }
    // There is nothing to take back, because the bytes belong to the test and the queue was
    // emptied when it was taken.
    int giveBackEncoded() override { return 0; }
    int takeRawFrames(std::vector<mfw::RawFrame>& out) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Same hand-over as in takeEncoded, including the loss of the vector's old content.
        out.swap(raw_);
        raw_.clear();
        return 0;
    }
    int giveBackRawFrames() override { return 0; }
    int takeAnalytics(std::vector<mfw::AnalyticsBuffer>& out) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Same hand-over again; an empty queue gives an empty vector and still 0.
        out.swap(analytics_);
        analytics_.clear();
        return 0;
    }
    int giveBackAnalytics() override { return 0; }

    // Decoder module: a channel's empty buffers come from a counter
    // (decFree, -1 unlimited) of buffers of decBufferSize bytes; every full
    // buffer is kept in puts().
    struct Put {
        // The descriptor as passed in. Its data pointer leads to memory that is shared and reused,
        // so checks on content should use the copy in data.
        mfw::DecoderBuffer buffer;
        std::vector<uint8_t> data;
    };
    std::vector<Put> puts()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return puts_;
    }
    void setDecoderBuffers(int free, uint32_t size = 700000)
    {
        // Zero means no buffer is free, a positive number is used up one by one. Resizing may move
        // the memory, so buffers handed out earlier must not be used after this call.
        std::lock_guard<std::mutex> lock(mutex_);
        decFree_ = free;
        decBuffer_.assign(size, 0);
    }
    mfw::DecoderConfig lastDecoder{};
    std::unique_ptr<mfw::DisplayConfig> lastDisplay = std::make_unique<mfw::DisplayConfig>();
    std::vector<std::pair<uint32_t, mfw::MosaicRecord>> mosaics()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return mosaics_;
    }

    int decParamsInit(mfw::DecoderConfig& c) override
    {
        c = mfw::DecoderConfig{};
        for (auto& e : c.decChannelParams)
            e = mfw::DecChannelEntry{720, 576, 0, 0, 0, 30, 2000000};
        return note("decParamsInit");
    }
    int decInit(const mfw::DecoderConfig& c) override
    {
        lastDecoder = c;
        return note("decInit");
    }
    int decStart() override { return note("decStart"); }
    int decStop() override { return note("decStop"); }
    int decExit() override { return note("decExit"); }
    int decCreateChn(const mfw::DecChannelCreate& c) override
    {
        char buf[160];
        std::snprintf(buf, sizeof buf, "decCreateChn %u %u %u %u %ux%u %u %u %u %u %u %u %u", c.chId, c.decPrmC, c.codec,
                      c.word3, c.width, c.height, c.targetFrameRate, c.targetBitRate, c.decPrmD, c.decPrmE, c.numBufs,
                      c.decPrmF, c.decPrmG);
        return note(buf, "decCreateChn");
    }
    int decDeleteChn(uint32_t channel) override { return note("decDeleteChn " + std::to_string(channel), "decDeleteChn"); }
    int decGetEmpty(uint32_t channel, mfw::DecoderBuffer& out) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted ahead of every check, so requests that fail or find no free buffer are included.
        ++gets_;
        // Three results: -1 for failure, 0 when no buffer is free, 1 with out filled in. In the
        // first two cases out is not touched.
        if (failing_.count("decGetEmpty"))
            return -1;
        if (decFree_ == 0)
            return 0;
        // A negative count is never lowered and so stays unlimited.
        if (decFree_ > 0)
            --decFree_;
        out = mfw::DecoderBuffer{};
        out.channel = channel;
        out.size = static_cast<uint32_t>(decBuffer_.size());
        // Every handed-out buffer points at the same memory, so a caller that fills a second one
        // before putting the first overwrites it.
        out.data = decBuffer_.data();
        return 1;
    }
    int decPutFull(const mfw::DecoderBuffer& b) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A refused buffer is not kept, so puts() shows accepted buffers only.
        if (failing_.count("decPutFull"))
            return -1;
        // The bytes are copied because the next decGetEmpty hands out the same memory. The length
        // is limited to the buffer size, so a filled count that is too large does not read past
        // the end.
        puts_.push_back(Put{b, std::vector<uint8_t>(b.data, b.data + std::min<size_t>(b.filled, decBuffer_.size()))});
        return 0;
    }
    // Empty-buffer requests so far.
    int gets()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return gets_;
    }

    int disParamsInit(mfw::DisplayConfig& c) override
    {
        c = mfw::DisplayConfig{};
        // Every display device starts enabled, so a device that is off in lastDisplay was turned
        // off by the caller.
        for (auto& d : c.deviceParams)
            d.enable = 1;
        return note("disParamsInit");
    }
    int disInit(const mfw::DisplayConfig& c) override
    {
        *lastDisplay = c;
        return note("disInit");
    }
    int disStart() override { return note("disStart"); }
    int disStop() override { return note("disStop"); }
    int disExit() override { return note("disExit"); }
    int disSwitchGrpxOutput(mfw::DisplayConfig& c) override
    {
        // The caller's configuration is changed in place: device 1 takes over the resolution of
        // device 0, and mask 3 has bits 0 and 1 set. This happens even when the call is set to
        // fail.
        c.deviceParams[1].resolution = c.deviceParams[0].resolution;
        c.tiedDevicesMask = 3;
        return note("disSwitchGrpxOutput");
    }
    int disSetMosaic(uint32_t device, const mfw::MosaicRecord& m) override
    {
        {
            // Kept in a scope of its own, as note() below locks the same mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            mosaics_.emplace_back(device, m);
        }
        return note("disSetMosaic " + std::to_string(device) + " " + std::to_string(m.numberOfWindows), "disSetMosaic");
    }

    // Audio: captured buffers handed out in queue order per channel.
    struct AudioBuffer {
        std::vector<int16_t> pcm;
        std::vector<uint8_t> enc;
        uint32_t codecType = 3;
        uint64_t timeMs = 0;
    };
    void queueAudio(uint32_t channel, AudioBuffer b)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The channel wraps at 16, so 17 lands in the queue of channel 1.
        audio_[channel % 16].push_back(std::move(b));
    }
    size_t audioQueued(uint32_t channel)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return audio_[channel % 16].size();
    }
    // Buffers given back that were handed out, and the shared buffers held.
    int audioReleased() { return released_.load(); }
    // Allocations minus frees; 0 means every shared buffer was given back.
    int audioBuffersHeld() { return static_cast<int>(allocs_.load()); }
    mfw::AudioCaptureConfig lastAudio{};

    int audioCaptureParamsInit(mfw::AudioCaptureConfig& c) override
    {
        c = mfw::AudioCaptureConfig{};
        // These are the defaults a caller starts from; lastAudio later shows what it changed.
        c.numChannels = 16;
        c.volume = 7;
        c.sampleRate = 16000;
        c.bufferCount = 2;
        for (auto& e : c.channel) {
            e.captureSamples = 8192;
            e.codecType = 1;
            e.bitRate = 32000;
            e.sampleRate = 16000;
            e.encOutBufSize = 1024;
        }
        return note("audioCaptureParamsInit");
    }
    int audioSetCaptureParams(const mfw::AudioCaptureConfig& c) override
    {
        lastAudio = c;
        return note("audioSetCaptureParams");
    }
    int audioSystemProcInit() override { return note("audioSystemProcInit"); }
    int audioSystemProcDeInit() override { return note("audioSystemProcDeInit"); }
    int audioStart() override { return note("audioStart"); }
    int audioStop() override { return note("audioStop"); }
    int audioDeInit() override { return note("audioDeInit"); }
    int audioSetSampleRate(uint32_t hz) override { return note("audioSetSampleRate " + std::to_string(hz), "audioSetSampleRate"); }
    int audioSetVolume(uint32_t channel, uint32_t volume) override
    {
        return note("audioSetVolume " + std::to_string(channel) + " " + std::to_string(volume), "audioSetVolume");
    }
    int audioEnableCapChannel(uint32_t channel) override
    {
        return note("audioEnableCapChannel " + std::to_string(channel), "audioEnableCapChannel");
    }
    int audioDisableCapChannel(uint32_t channel) override
    {
        return note("audioDisableCapChannel " + std::to_string(channel), "audioDisableCapChannel");
    }
    void* audioAllocSRBuf(uint32_t size) override
    {
        // The request is recorded first; when it is set to fail, the caller gets null and nothing
        // is counted as held.
        if (note("audioAllocSRBuf " + std::to_string(size), "audioAllocSRBuf") < 0)
            return nullptr;
        ++allocs_;
        return std::calloc(1, size);
    }
    int audioFreeSRBuf(void* buf, uint32_t size) override
    {
        // Memory and count are settled before note(), so a free that is set to fail still releases
        // the buffer.
        --allocs_;
        std::free(buf);
        return note("audioFreeSRBuf " + std::to_string(size), "audioFreeSRBuf");
    }
    int audioGetCapturedData(uint32_t channel, mfw::AudioCaptured& out) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A stale record, as a framework that fills only what it has would leave it.
        out.enc = reinterpret_cast<const uint8_t*>(&stale_);
        out.encBytes = 99;
        auto& q = audio_[channel % 16];
        // An empty queue is no error: the result is 0 with a blank record, and the caller has to
        // tell from the record that nothing came.
        if (q.empty()) {
            out = mfw::AudioCaptured{};
            return 0;
        }
        // The buffer moves into the channel's slot so the pointers in out outlive the queue entry.
        // They hold until the next buffer is taken on the same channel.
        held_[channel % 16] = std::move(q.front());
        q.pop_front();
        const AudioBuffer& b = held_[channel % 16];
        out = mfw::AudioCaptured{};
        // An empty part is given as null, since data() of an empty vector need not be null.
        out.pcm = b.pcm.empty() ? nullptr : b.pcm.data();
        out.pcmSamples = static_cast<uint32_t>(b.pcm.size());
        out.enc = b.enc.empty() ? nullptr : b.enc.data();
        out.encBytes = static_cast<uint32_t>(b.enc.size());
        out.codecType = b.codecType;
        out.timeMs = b.timeMs;
        // Marks the record as handed out; the release call counts only records that carry it.
        out.element = &held_[channel % 16];
        return 0;
    }
    int audioReleaseCapturedData(uint32_t, const mfw::AudioCaptured& in) override
    {
        // Giving back the blank record of an empty queue is accepted but not counted.
        if (in.element != nullptr)
            ++released_;
        return 0;
    }
    // Decoders: "decoded" samples are the code bytes' values.
    void* audioCreateDecoder(uint32_t type) override
    {
        // note() runs first, so a refused type is recorded too. Only types 0 and 2 give a decoder.
        if (note("audioCreateDecoder " + std::to_string(type), "audioCreateDecoder") < 0 || (type != 0 && type != 2))
            return nullptr;
        // The handle is a heap number holding the type, owned by the caller until
        // audioDeleteDecoder.
        return new uint32_t(type);
    }
    int audioDeleteDecoder(void* decoder) override
    {
        // The handle must come from audioCreateDecoder, since it is deleted as the type allocated
        // there.
        delete static_cast<uint32_t*>(decoder);
        return note("audioDeleteDecoder");
    }
    int audioDecode(void*, const uint8_t* in, uint32_t inBytes, int16_t* out, uint32_t outCapacity,
                    uint32_t& outBytes) override
    {
        // The capacity is in bytes and a sample takes two: 80 code bytes with room for 100 bytes
        // give 50 samples, and outBytes becomes 100.
        const uint32_t n = std::min(inBytes, outCapacity / 2);
        for (uint32_t i = 0; i < n; ++i)
            out[i] = static_cast<int16_t>(in[i]);
        outBytes = 2 * n;
        return note("audioDecode " + std::to_string(inBytes), "audioDecode");
    }

private:
    // The text is stored whether or not the call fails. Without a name the text itself is the key,
    // which suits calls that print no arguments.
    int note(const std::string& text, const std::string& name = "")
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(text);
        return failing_.count(name.empty() ? text : name) ? -1 : 0;
    }

    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::set<std::string> failing_;
    mfw::SourceStatus status_{};
    std::vector<mfw::EncodedBuffer> encoded_;
    std::vector<mfw::RawFrame> raw_;
    std::vector<mfw::AnalyticsBuffer> analytics_;
    int decFree_ = -1;
    int gets_ = 0;
    std::vector<uint8_t> decBuffer_ = std::vector<uint8_t>(700000);
    std::vector<Put> puts_;
    std::vector<std::pair<uint32_t, mfw::MosaicRecord>> mosaics_;
    std::deque<AudioBuffer> audio_[16];
    // One slot per channel keeps the buffer that was handed out last, so its memory stays valid
    // for the caller.
    AudioBuffer held_[16];
    uint64_t stale_ = 0;
    // This counter and the next are atomic because they change outside the mutex.
    std::atomic<int> released_{0};
    std::atomic<long> allocs_{0};
};

}  // namespace fake
