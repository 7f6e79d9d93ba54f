// The board's audio: the audio input task's frames, drop windows, events and
// doorbell against a recording channel; the Audio Input and Audio Output
// subsystems through the control task's dispatch against a media interface
// that records what reaches the framework; playback into the board root's
// sound sink.
#include "audio_input_task.h"
#include "audio_output.h"
#include "board_context.h"
#include "clock.h"
#include "control_task.h"
#include "media_subsystems.h"
#include "subsystem_manager.h"

#include "control_requests.h"
#include "fake_media.h"

#include "boardaudio/audio.h"
#include "boardmodels/models.h"
#include "boardsys/sys.h"

#include "kcap/StreamFrames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

// A channel that keeps every gather list it is given.
class RecordingChannel : public Channel {
public:
    RecordingChannel() : Channel(nullptr, 8, 8, 9, "recording") {}
    using Channel::send;
    int send(const IpcPiece* pieces, uint32_t count, uint32_t) override
    {
        std::vector<uint8_t> s;
        for (uint32_t i = 0; i < count; ++i) {
            const auto* p = static_cast<const uint8_t*>(pieces[i].data);
            s.insert(s.end(), p, p + pieces[i].length);
        }
        sent.push_back(std::move(s));
        return result;
    }
    int notify() override
    {
        ++doorbells;
        return 0;
    }
    const MessageHeader_t& header(size_t i) const { return *reinterpret_cast<const MessageHeader_t*>(sent[i].data()); }
    const AudioFrameDescriptor_t& frame(size_t i) const
    {
        return *reinterpret_cast<const AudioFrameDescriptor_t*>(sent[i].data() + kHeaderSize);
    }
    const MsgEvent_t& event(size_t i) const { return *reinterpret_cast<const MsgEvent_t*>(sent[i].data() + kHeaderSize); }
    std::vector<std::vector<uint8_t>> sent;
    int doorbells = 0;
    int result = 0;
};

// The task with its settings step callable: the channel count comes from it.
class AudioIn : public AudioInputTask {
public:
    using AudioInputTask::AudioInputTask;
    using AudioInputTask::onSettings;
};

fake::Media::AudioBuffer pcmBuffer(uint32_t samples, uint64_t timeMs, int16_t first = 0)
{
    fake::Media::AudioBuffer b;
    b.pcm.resize(samples);
    for (uint32_t i = 0; i < samples; ++i)
        b.pcm[i] = static_cast<int16_t>(first + static_cast<int16_t>(i));
    b.codecType = 3;
    b.timeMs = timeMs;
    return b;
}

fake::Media::AudioBuffer g711Buffer(uint32_t codecType, uint32_t bytes, uint64_t timeMs, uint8_t fill)
{
    fake::Media::AudioBuffer b = pcmBuffer(bytes, timeMs);
    b.codecType = codecType;
    b.enc.assign(bytes, fill);
    return b;
}

class Audio : public ::testing::Test, protected boardtest::ControlRequests {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/boardaudio-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        boardmodels::BoardFiles files;
        files.model = 0x8016;
        ASSERT_EQ(boardmodels::layoutBoardRoot(root_, files), 0);
        boardsys::setRoot(root_);
        ::setenv("ALSA_CONFIG_PATH", (root_ + "/etc/asound.conf").c_str(), 1);
        ::setenv("console_level", "0", 1);
        ::unsetenv("bios");
        boardmodels::installWatchdog([] {});
        boardmodels::installGpio();
        media_.setInputs(16, 288);
    }
    void TearDown() override
    {
        task_.reset();
        std::filesystem::remove_all(root_);
    }
    void makeControl() { task_ = std::make_unique<ControlTask>(); }

    int dispatch(ControlMessage& m) { return task_->dispatch(m, static_cast<int>(m.header.size)); }
    template <typename P>
    P get(uint32_t command, uint32_t channel = 0, uint32_t sub = 0)
    {
        auto m = null(command, channel, sub);
        EXPECT_EQ(dispatch(*m), 0);
        P p;
        std::memcpy(&p, m->payload, sizeof p);
        return p;
    }
    mfw::SubSystemManager& manager() { return task_->manager(); }
    std::vector<std::string> audioCalls()
    {
        std::vector<std::string> out;
        for (const auto& c : media_.calls())
            if (c.compare(0, 5, "audio") == 0 || c.find("volume") != std::string::npos)
                out.push_back(c);
        return out;
    }

    std::string root_;
    fake::Media media_;
    std::unique_ptr<ControlTask> task_;
};

}  // namespace

// Audio input task ----------------------------------------------------------------

TEST_F(Audio, InputTaskSendsEachChannelsOwnBufferWithItsCodec)
{
    RecordingChannel audio, events;
    AudioIn task(audio, events);
    // Before its settings the task knows no channel and sends nothing.
    media_.queueAudio(0, pcmBuffer(1024, 5000));
    EXPECT_EQ(task.iterate(), 0);
    EXPECT_TRUE(audio.sent.empty());
    task.onSettings();  // flushes the channels it knew (none yet), learns 16
    EXPECT_EQ(task.channels(), 16u);
    EXPECT_EQ(media_.audioQueued(0), 1u);
    task.onSettings();
    EXPECT_EQ(media_.audioQueued(0), 0u);

    // A G.711 channel, then a PCM channel, then A-law: each message holds its
    // own channel's bytes under its own codec.
    media_.queueAudio(0, g711Buffer(0, 1024, 6000, 0xA5));
    media_.queueAudio(1, pcmBuffer(1024, 6000, 100));
    media_.queueAudio(2, g711Buffer(2, 1024, 6000, 0x5A));
    media_.queueAudio(3, g711Buffer(1, 300, 6000, 0x11));  // an encoder kind the host has no value for
    const int released = media_.audioReleased();
    const uint64_t before = wallClockMs();
    task.iterate();
    const uint64_t after = wallClockMs();
    // Read next to after: the offset between the two clocks as the task saw it at the latest.
    const uint64_t mono = static_cast<uint64_t>(monotonicNs() / 1000000);
    ASSERT_EQ(audio.sent.size(), 4u);
    EXPECT_EQ(media_.audioReleased(), released + 4);
    struct Want {
        uint32_t codec, length;
    };
    const Want want[] = {{1, 1024}, {8, 2048}, {2, 1024}, {0, 300}};
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(audio.header(i).type, uint32_t(PT_AUDIO_FRAME));
        EXPECT_EQ(audio.header(i).command, uint32_t(CMD_AUDIO_FRAME));
        EXPECT_EQ(audio.header(i).channel, i);
        EXPECT_EQ(audio.header(i).subChannel, 0u);
        EXPECT_EQ(audio.frame(i).channel, i);
        EXPECT_EQ(audio.frame(i).codec, want[i].codec);
        EXPECT_EQ(audio.frame(i).length, want[i].length);
        EXPECT_EQ(audio.header(i).size, 140 + want[i].length);
        EXPECT_EQ(audio.sent[i].size(), 140 + want[i].length);
        EXPECT_EQ(audio.frame(i).seq, 1u);
        EXPECT_EQ(audio.frame(i).drops, 0u);
        EXPECT_EQ(audio.frame(i).zero, 0u);
        EXPECT_EQ(uint64_t{audio.header(i).time}, uint64_t{audio.frame(i).time});  // packed: compared as copies
        // Capture time 6000 ms of the monotonic clock, carried to the wall clock.
        EXPECT_GE(audio.frame(i).time + 2, before - mono + 6000);
        EXPECT_LE(static_cast<uint64_t>(audio.frame(i).time), after - mono + 6000 + 2);
    }
    EXPECT_EQ(audio.sent[0][140], 0xA5);
    int16_t s;
    std::memcpy(&s, audio.sent[1].data() + 140 + 2 * 7, 2);
    EXPECT_EQ(s, 107);
    EXPECT_EQ(audio.sent[2][140 + 1023], 0x5A);
}

TEST_F(Audio, InputTaskRingsWhenTheLastChannelSentAndBoundsTheFrameSize)
{
    RecordingChannel audio, events;
    AudioIn task(audio, events);
    task.onSettings();
    media_.queueAudio(15, pcmBuffer(1024, 1000));
    task.iterate();
    EXPECT_EQ(audio.doorbells, 1);
    media_.queueAudio(0, pcmBuffer(1024, 1000));
    task.iterate();
    EXPECT_EQ(audio.sent.size(), 2u);
    EXPECT_EQ(audio.doorbells, 1);
    // 2048 samples fill a frame; one more is logged and not sent.
    audio.sent.clear();
    media_.queueAudio(4, pcmBuffer(2048, 1100));
    media_.queueAudio(5, pcmBuffer(2049, 1100));
    task.iterate();
    ASSERT_EQ(audio.sent.size(), 1u);
    EXPECT_EQ(audio.frame(0).channel, 4u);
    EXPECT_EQ(audio.frame(0).length, 4096u);
    EXPECT_EQ(media_.audioReleased(), 4);
}

TEST_F(Audio, InputTaskCountsMissingBuffersPerWindowAndReportsThem)
{
    RecordingChannel audio, events;
    AudioIn task(audio, events);
    task.onSettings();
    auto send = [&](uint64_t t) {
        media_.queueAudio(2, pcmBuffer(16, t));
        task.iterate();
        return audio.frame(audio.sent.size() - 1);
    };
    // The first window: buffers every 128 ms up to 999 ms after the first.
    for (uint64_t t = 20000; t < 20999; t += 128)
        EXPECT_EQ(send(t).drops, 0u);
    EXPECT_EQ(send(20999).drops, 0u);
    // The next window got 5 buffers (the one that opened it included); the
    // buffer 999 ms after its first carries 2 drops, then an event says so.
    for (uint64_t t : {21100, 21300, 21500, 21700})
        EXPECT_EQ(send(t).drops, 0u);
    const auto last = send(20999 + 999);
    EXPECT_EQ(last.drops, 2u);
    EXPECT_EQ(last.seq, 14u);
    ASSERT_EQ(events.sent.size(), 1u);
    EXPECT_EQ(events.header(0).type, uint32_t(PT_EVENT));
    EXPECT_EQ(events.header(0).size, 96u);
    EXPECT_EQ(events.header(0).channel, 2u);
    EXPECT_EQ(events.event(0).type, 4u);
    EXPECT_EQ(events.event(0).value, 2);
    EXPECT_EQ(events.event(0).state, 2u);
    // A lost send shows up as a drop of the window it belonged to.
    audio.result = -11;
    send(22100);
    audio.result = 0;
    for (uint64_t t : {22200, 22400, 22600, 22800, 22900})
        send(t);
    EXPECT_EQ(send(21998 + 999).drops, 1u);
    EXPECT_EQ(events.sent.size(), 2u);
    // A jump of 1000 s closes the window without an event.
    EXPECT_EQ(send(2000000).drops, 0u);
    EXPECT_EQ(events.sent.size(), 2u);
}

// A buffer the framework captured before the channel was last enabled (left in its queue
// when the channel was disabled, perhaps by another application's run) is given back unsent:
// it would reach the new run with a capture time from before it, and its gap would count as
// drops of the new run. The drop window starts again with the first buffer of the new run.
TEST_F(Audio, InputTaskSendsNothingCapturedBeforeTheChannelWasEnabled)
{
    RecordingChannel audio, events;
    AudioIn task(audio, events);
    task.onSettings();
    const uint64_t now = static_cast<uint64_t>(monotonicNs() / 1000000);
    // The earlier run: channels 2 and 3 deliver a second of buffers.
    for (uint64_t t = now - 20000; t < now - 19000; t += 128) {
        media_.queueAudio(2, pcmBuffer(16, t));
        media_.queueAudio(3, pcmBuffer(16, t));
        task.iterate();
    }
    const size_t earlier = audio.sent.size();
    // Channel 2 is enabled again 14 s after a buffer that stayed in its queue; channel 3 never
    // stopped, so its own late buffer is still its run's.
    task.channelEnabled(2);
    const int released = media_.audioReleased();
    media_.queueAudio(2, pcmBuffer(16, now - 14000));
    media_.queueAudio(3, pcmBuffer(16, now - 14000));
    task.iterate();
    ASSERT_EQ(audio.sent.size(), earlier + 1);
    EXPECT_EQ(audio.frame(earlier).channel, 3u);
    EXPECT_EQ(media_.audioReleased(), released + 2) << "the stale buffer goes back to the framework";
    // The new run's buffers: sent, their sequence going on, without drops and without an event.
    const uint32_t seq = task.record(2).seq;
    for (uint64_t t = now; t < now + 1500; t += 128) {
        media_.queueAudio(2, pcmBuffer(16, t));
        task.iterate();
        ASSERT_EQ(audio.frame(audio.sent.size() - 1).channel, 2u);
        EXPECT_EQ(audio.frame(audio.sent.size() - 1).drops, 0u) << "at " << t - now << " ms";
    }
    EXPECT_EQ(task.record(2).seq, seq + 12);
    for (size_t i = 0; i < events.sent.size(); ++i)
        EXPECT_NE(events.header(i).channel, 2u) << "a drop report of channel 2: " << events.event(i).value;
}

TEST_F(Audio, EnablingAChannelMakesTheTaskRefuseWhatWasCapturedBefore)
{
    makeControl();
    ASSERT_EQ(dispatch(*null(CMD_SYSTEM_START)), 0);
    AudioInputTask& task = manager().audioInput().audioIn();
    const uint64_t before = static_cast<uint64_t>(monotonicNs() / 1000000);
    ASSERT_EQ(dispatch(*record(CMD_SET_AUDIO_ENCODER_ENABLE, PT_ENABLE_CHANNEL, MsgEnableChannel_t{1}, 2)), 0);
    // The task's own thread ends here: the calls below are then the only ones on it.
    task.stop();
    const std::vector<int16_t> pcm(16, 0);
    mfw::AudioCaptured stale{pcm.data(), 16, nullptr, 0, 3, before - 5000, nullptr};
    EXPECT_EQ(task.sendAudioFrame(2, stale), 0) << "not sent";
    // A buffer of the run is sent (here to a channel without a device: the send fails).
    mfw::AudioCaptured fresh = stale;
    fresh.timeMs = static_cast<uint64_t>(monotonicNs() / 1000000);
    EXPECT_NE(task.sendAudioFrame(2, fresh), 0);
    ASSERT_EQ(dispatch(*null(CMD_SYSTEM_STOP)), 0);
}

// Audio input subsystem ------------------------------------------------------------

TEST_F(Audio, InputRequestsAreCheckedAndRefusalsChangeNothing)
{
    makeControl();
    ASSERT_EQ(dispatch(*null(CMD_SYSTEM_START)), 0);
    struct Case {
        const char* what;
        std::function<std::unique_ptr<ControlMessage>()> make;
        int status;
    };
    auto enc = [&](uint32_t codec, uint32_t size, uint32_t rate, uint32_t ch = 0, uint32_t sub = 0) {
        return record(CMD_SET_AUDIO_ENCODER_PARAMS, PT_AUDIO_ENCODER_PARAMS, MsgAudioEncoderParams_t{codec, size, rate},
                      ch, sub);
    };
    const std::vector<Case> table = {
        {"gain 101", [&] { return record(CMD_SET_AUDIO_IN_PARAMS, PT_AUDIO_IN_PARAMS, MsgAudioInParams_t{101}, 3); }, -5},
        {"gain channel 16", [&] { return record(CMD_SET_AUDIO_IN_PARAMS, PT_AUDIO_IN_PARAMS, MsgAudioInParams_t{5}, 16); }, -5},
        {"gain sub 1", [&] { return record(CMD_SET_AUDIO_IN_PARAMS, PT_AUDIO_IN_PARAMS, MsgAudioInParams_t{5}, 0, 1); }, -5},
        {"codec two bits", [&] { return enc(3, 1024, 32); }, -5},
        {"codec 0", [&] { return enc(0, 1024, 32); }, -5},
        {"G726 not offered", [&] { return enc(4, 1024, 8); }, -5},
        {"buffer 512", [&] { return enc(8, 512, 32); }, -5},
        {"encoder channel 16", [&] { return enc(8, 1024, 32, 16); }, -5},
        {"enable channel 16", [&] { return record(CMD_SET_AUDIO_ENCODER_ENABLE, PT_ENABLE_CHANNEL, MsgEnableChannel_t{1}, 16); }, -5},
        {"wrong payload type", [&] { return record(CMD_SET_AUDIO_ENCODER_ENABLE, PT_AUDIO_IN_PARAMS, MsgEnableChannel_t{1}, 1); }, -5},
        {"get channel 16", [&] { return null(CMD_GET_AUDIO_ENCODER_PARAMS, 16); }, -5},
        {"caps channel 16", [&] { return null(CMD_GET_AUDIO_ENCODER_CAPS, 16); }, -5},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        media_.clear();
        auto m = c.make();
        EXPECT_EQ(dispatch(*m), c.status);
        EXPECT_EQ(m->header.status, c.status);
        EXPECT_TRUE(audioCalls().empty());
        for (uint32_t ch : {0u, 3u, 15u}) {
            EXPECT_EQ(get<MsgAudioInParams_t>(CMD_GET_AUDIO_IN_PARAMS, ch).volume, 50u);
            const auto e = get<MsgAudioEncoderParams_t>(CMD_GET_AUDIO_ENCODER_PARAMS, ch);
            EXPECT_EQ(e.codec, 1u);
            EXPECT_EQ(e.bufferSize, 1024u);
            EXPECT_EQ(e.bitrate, 32u);
            EXPECT_EQ(get<MsgEnableChannel_t>(CMD_GET_AUDIO_ENCODER_ENABLE, ch).enable, 0u);
        }
    }
    const auto caps = get<MsgAudioEncoderCaps_t>(CMD_GET_AUDIO_ENCODER_CAPS, 15);
    EXPECT_EQ(caps.codecs, 11u);
    EXPECT_EQ(caps.samplingRates, 24u);
}

TEST_F(Audio, InputSettingsReachTheFrameworkOnlyWhenTheyChange)
{
    makeControl();
    // Stored while stopped, applied with force at start.
    ASSERT_EQ(dispatch(*record(CMD_SET_AUDIO_ENCODER_ENABLE, PT_ENABLE_CHANNEL, MsgEnableChannel_t{1}, 2)), 0);
    EXPECT_TRUE(media_.callsOf("audioEnableCapChannel").empty());
    ASSERT_EQ(dispatch(*null(CMD_SYSTEM_START)), 0);
    auto calls = audioCalls();
    const auto at = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
    EXPECT_LT(at("audioSystemProcInit"), at("audioSetCaptureParams"));
    EXPECT_LT(at("audioSetCaptureParams"), at("audioStart"));
    EXPECT_LT(at("audioStart"), at("audioEnableCapChannel 2"));
    EXPECT_EQ(media_.callsOf("audioEnableCapChannel").size(), 1u);
    EXPECT_EQ(media_.callsOf("audioDisableCapChannel").size(), 15u);
    EXPECT_EQ(media_.callsOf("audioAllocSRBuf 16384").size(), 16u);
    EXPECT_EQ(media_.callsOf("audioAllocSRBuf 1024").size(), 16u);
    EXPECT_EQ(media_.lastAudio.sampleRate, 8000u);
    EXPECT_EQ(media_.lastAudio.channel[5].codecType, 0u);
    EXPECT_EQ(media_.lastAudio.channel[5].encodeEnable, 1u);
    EXPECT_NE(media_.lastAudio.channel[15].captureBuf, nullptr);

    // The gain: the chips get volume x 255 / 100, once per change.
    media_.clear();
    ASSERT_EQ(dispatch(*record(CMD_SET_AUDIO_IN_PARAMS, PT_AUDIO_IN_PARAMS, MsgAudioInParams_t{100}, 3)), 0);
    ASSERT_EQ(dispatch(*record(CMD_SET_AUDIO_IN_PARAMS, PT_AUDIO_IN_PARAMS, MsgAudioInParams_t{100}, 3)), 0);
    EXPECT_EQ(audioCalls(), (std::vector<std::string>{"audioSetVolume 3 255"}));
    EXPECT_EQ(get<MsgAudioInParams_t>(CMD_GET_AUDIO_IN_PARAMS, 3).volume, 100u);

    // A new bitrate alone changes nothing but the record.
    media_.clear();
    ASSERT_EQ(dispatch(*record(CMD_SET_AUDIO_ENCODER_PARAMS, PT_AUDIO_ENCODER_PARAMS, MsgAudioEncoderParams_t{1, 1024, 8}, 5)), 0);
    EXPECT_TRUE(audioCalls().empty());
    EXPECT_EQ(get<MsgAudioEncoderParams_t>(CMD_GET_AUDIO_ENCODER_PARAMS, 5).bitrate, 8u);

    // A new codec restarts capture with the channel's new entry; the enables come back.
    ASSERT_EQ(dispatch(*record(CMD_SET_AUDIO_ENCODER_PARAMS, PT_AUDIO_ENCODER_PARAMS, MsgAudioEncoderParams_t{8, 1024, 8}, 5)), 0);
    calls = audioCalls();
    EXPECT_LT(at("audioStop"), at("audioFreeSRBuf 16384"));
    EXPECT_LT(at("audioFreeSRBuf 16384"), at("audioSystemProcInit"));
    EXPECT_LT(at("audioSetCaptureParams"), at("audioStart"));
    EXPECT_LT(at("audioStart"), at("audioEnableCapChannel 2"));
    EXPECT_LT(at("audioEnableCapChannel 2"), static_cast<long>(calls.size()));
    EXPECT_EQ(media_.lastAudio.channel[5].codecType, 3u);
    EXPECT_EQ(media_.lastAudio.channel[5].encodeEnable, 0u);
    EXPECT_EQ(media_.lastAudio.channel[4].codecType, 0u);
    EXPECT_TRUE(manager().audioInput().started());
    EXPECT_EQ(media_.audioBuffersHeld(), 32);

    // A new sample rate restarts capture at that rate, as a codec does.
    media_.clear();
    MsgBoardParams_t b = manager().boardParams();
    b.audioSamplerate = 16;
    ASSERT_EQ(dispatch(*record(CMD_SET_BOARD_PARAMS, PT_BOARD_PARAMS, b)), 0);
    calls = audioCalls();
    EXPECT_LT(at("audioSetSampleRate 16000"), at("audioStop"));
    EXPECT_LT(at("audioStop"), at("audioStart"));
    EXPECT_LT(at("audioStart"), static_cast<long>(calls.size()));
    EXPECT_EQ(media_.lastAudio.sampleRate, 16000u);
    // The same rate again: nothing.
    media_.clear();
    ASSERT_EQ(dispatch(*record(CMD_SET_BOARD_PARAMS, PT_BOARD_PARAMS, b)), 0);
    EXPECT_TRUE(audioCalls().empty());

    // Stopped, every shared buffer is back.
    ASSERT_EQ(dispatch(*null(CMD_SYSTEM_STOP)), 0);
    EXPECT_EQ(media_.audioBuffersHeld(), 0);
}

TEST_F(Audio, InputStepFailuresAreReported)
{
    media_.fail("audioAllocSRBuf");
    makeControl();
    EXPECT_EQ(manager().audioInput().init(), IPC_NULL_POINTER);
    manager().audioInput().deinit();
    media_.clear();
    media_.fail("audioSetVolume");
    EXPECT_EQ(dispatch(*record(CMD_SET_AUDIO_IN_PARAMS, PT_AUDIO_IN_PARAMS, MsgAudioInParams_t{10}, 1)), IPC_COMMAND_FAILED);
    // stored anyway
    EXPECT_EQ(get<MsgAudioInParams_t>(CMD_GET_AUDIO_IN_PARAMS, 1).volume, 10u);
}

// Audio output subsystem -----------------------------------------------------------

namespace {

std::vector<uint8_t> audioMessage(uint32_t codec, const std::vector<uint8_t>& data, uint32_t channel = 0,
                                  uint32_t descChannel = 0)
{
    std::vector<uint8_t> m(140 + data.size(), 0);
    MessageHeader_t h{};
    h.type = PT_AUDIO_FRAME;
    h.size = static_cast<uint32_t>(m.size());
    h.command = CMD_AUDIO_FRAME;
    h.channel = channel;
    AudioFrameDescriptor_t d{};
    d.channel = descChannel;
    d.length = static_cast<uint32_t>(data.size());
    d.codec = codec;
    std::memcpy(m.data(), &h, sizeof h);
    std::memcpy(m.data() + kHeaderSize, &d, sizeof d);
    std::memcpy(m.data() + 140, data.data(), data.size());
    return m;
}

std::vector<uint8_t> pcmBytes(uint32_t samples, int16_t first)
{
    std::vector<uint8_t> b(2 * samples);
    for (uint32_t i = 0; i < samples; ++i) {
        const int16_t v = static_cast<int16_t>(first + static_cast<int16_t>(i));
        std::memcpy(b.data() + 2 * i, &v, 2);
    }
    return b;
}

}  // namespace

TEST_F(Audio, OutputPlaysPcmAndDecodedFramesOnBothChannelsAndDropsBadOnes)
{
    makeControl();
    ASSERT_EQ(dispatch(*record(CMD_SET_AUDIO_DECODER_PARAMS, PT_AUDIO_DECODER_PARAMS, MsgAudioDecoderParams_t{2, 32})), 0);
    EXPECT_EQ(media_.callsOf("audioCreateDecoder 2").size(), 1u);
    ASSERT_EQ(dispatch(*null(CMD_SYSTEM_START)), 0);
    mfw::AudioOutput& out = manager().audioOutput();
    ASSERT_TRUE(out.playback().isOpen());

    std::vector<int16_t> expected;
    auto play = [&](const std::vector<uint8_t>& m, bool ok, const std::vector<int16_t>& adds) {
        EXPECT_EQ(out.play(m.data(), static_cast<int>(m.size())), ok);
        expected.insert(expected.end(), adds.begin(), adds.end());
    };
    std::vector<int16_t> ramp(2048);
    for (int i = 0; i < 2048; ++i)
        ramp[i] = static_cast<int16_t>(-1000 + i);
    // 4096 bytes of PCM: two writes of 1024 frames.
    const uint64_t writes = out.playback().writes();
    play(audioMessage(8, pcmBytes(2048, -1000)), true, ramp);
    EXPECT_EQ(out.playback().writes(), writes + 2);
    const std::vector<uint8_t> codes = {1, 2, 3, 200};
    play(audioMessage(2, codes), true, {1, 2, 3, 200});
    // Dropped: a codec other than the decoder's, a descriptor of another
    // channel, a channel the board has not, a length beyond what arrived, a
    // header size beyond the buffer.
    play(audioMessage(1, codes), false, {});
    play(audioMessage(8, pcmBytes(8, 5), 0, 1), false, {});
    play(audioMessage(8, pcmBytes(8, 5), 1, 1), false, {});
    auto longer = audioMessage(8, pcmBytes(8, 5));
    reinterpret_cast<AudioFrameDescriptor_t*>(longer.data() + kHeaderSize)->length = 4000;
    play(longer, false, {});
    auto huge = audioMessage(8, pcmBytes(8, 5));
    reinterpret_cast<MessageHeader_t*>(huge.data())->size = 4237;
    play(huge, false, {});
    auto beyond = audioMessage(8, pcmBytes(2049, 5));  // 4098 data bytes
    play(beyond, false, {});
    // An injected underrun and an -EAGAIN: the samples still play once.
    for (const char* fault : {"underrun", "eagain"}) {
        std::ofstream(root_ + "/etc/audio.conf", std::ios::app) << fault << "\n";
        play(audioMessage(8, pcmBytes(64, 300)), true, std::vector<int16_t>());
        for (int i = 0; i < 64; ++i)
            expected.push_back(static_cast<int16_t>(300 + i));
    }
    ASSERT_EQ(dispatch(*null(CMD_SYSTEM_STOP)), 0);

    boardaudio::Wav wav;
    std::string error;
    ASSERT_TRUE(boardaudio::readWav(boardaudio::sinkPath(root_, 0), wav, &error)) << error;
    EXPECT_EQ(wav.rate, 8000u);
    ASSERT_EQ(wav.channels, 2u);
    ASSERT_EQ(wav.samples.size(), 2 * expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(wav.samples[2 * i], expected[i]) << i;
        ASSERT_EQ(wav.samples[2 * i + 1], expected[i]) << i;
    }
}

TEST_F(Audio, OutputSettingsAndDecoderLife)
{
    makeControl();
    // Stopped: the volume is stored and not sent.
    media_.clear();
    ASSERT_EQ(dispatch(*record(CMD_SET_AUDIO_OUT_PARAMS, PT_AUDIO_OUT_PARAMS, MsgAudioOutParams_t{80})), 0);
    EXPECT_TRUE(media_.callsOf("capDeviceControl").empty());
    EXPECT_EQ(get<MsgAudioOutParams_t>(CMD_GET_AUDIO_OUT_PARAMS).volume, 80u);
    ASSERT_EQ(dispatch(*null(CMD_SYSTEM_START)), 0);
    media_.clear();
    ASSERT_EQ(dispatch(*record(CMD_SET_AUDIO_OUT_PARAMS, PT_AUDIO_OUT_PARAMS, MsgAudioOutParams_t{100})), 0);
    EXPECT_EQ(media_.callsOf("capDeviceControl"), (std::vector<std::string>{"capDeviceControl 0 volume 0 1 255"}));

    struct Case {
        const char* what;
        std::function<std::unique_ptr<ControlMessage>()> make;
    };
    const std::vector<Case> refused = {
        {"volume 101", [&] { return record(CMD_SET_AUDIO_OUT_PARAMS, PT_AUDIO_OUT_PARAMS, MsgAudioOutParams_t{101}); }},
        {"output 1", [&] { return record(CMD_SET_AUDIO_OUT_PARAMS, PT_AUDIO_OUT_PARAMS, MsgAudioOutParams_t{5}, 1); }},
        {"G726", [&] { return record(CMD_SET_AUDIO_DECODER_PARAMS, PT_AUDIO_DECODER_PARAMS, MsgAudioDecoderParams_t{4, 8}); }},
        {"two codecs", [&] { return record(CMD_SET_AUDIO_DECODER_PARAMS, PT_AUDIO_DECODER_PARAMS, MsgAudioDecoderParams_t{3, 8}); }},
        {"decoder sub 1", [&] { return record(CMD_SET_AUDIO_DECODER_PARAMS, PT_AUDIO_DECODER_PARAMS, MsgAudioDecoderParams_t{2, 8}, 0, 1); }},
        {"enable output 1", [&] { return record(CMD_SET_AUDIO_DECODER_ENABLE, PT_ENABLE_CHANNEL, MsgEnableChannel_t{1}, 1); }},
        {"caps output 1", [&] { return null(CMD_GET_AUDIO_DECODER_CAPS, 1); }},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        media_.clear();
        EXPECT_EQ(dispatch(*c.make()), -5);
        EXPECT_TRUE(media_.calls().empty());
        EXPECT_EQ(get<MsgAudioOutParams_t>(CMD_GET_AUDIO_OUT_PARAMS).volume, 100u);
        EXPECT_EQ(get<MsgAudioDecoderParams_t>(CMD_GET_AUDIO_DECODER_PARAMS).codec, 1u);
    }
    // PCM needs no decoder; a G.711 codec gets a new one; the same codec again keeps it.
    media_.clear();
    ASSERT_EQ(dispatch(*record(CMD_SET_AUDIO_DECODER_PARAMS, PT_AUDIO_DECODER_PARAMS, MsgAudioDecoderParams_t{8, 0})), 0);
    ASSERT_EQ(dispatch(*record(CMD_SET_AUDIO_DECODER_PARAMS, PT_AUDIO_DECODER_PARAMS, MsgAudioDecoderParams_t{2, 0})), 0);
    ASSERT_EQ(dispatch(*record(CMD_SET_AUDIO_DECODER_PARAMS, PT_AUDIO_DECODER_PARAMS, MsgAudioDecoderParams_t{2, 8})), 0);
    EXPECT_EQ(audioCalls(), (std::vector<std::string>{"audioDeleteDecoder", "audioCreateDecoder 2"}));
    EXPECT_EQ(get<MsgAudioDecoderParams_t>(CMD_GET_AUDIO_DECODER_PARAMS).bitrate, 8u);
    // A decoder that cannot be made: -14, the record kept, G.711 dropped, PCM still played.
    media_.fail("audioCreateDecoder");
    EXPECT_EQ(dispatch(*record(CMD_SET_AUDIO_DECODER_PARAMS, PT_AUDIO_DECODER_PARAMS, MsgAudioDecoderParams_t{1, 0})),
              IPC_COMMAND_FAILED);
    EXPECT_EQ(get<MsgAudioDecoderParams_t>(CMD_GET_AUDIO_DECODER_PARAMS).codec, 1u);
    auto g = audioMessage(1, {1, 2, 3});
    EXPECT_FALSE(manager().audioOutput().play(g.data(), static_cast<int>(g.size())));
    auto p = audioMessage(8, pcmBytes(4, 1));
    EXPECT_TRUE(manager().audioOutput().play(p.data(), static_cast<int>(p.size())));

    ASSERT_EQ(dispatch(*record(CMD_SET_AUDIO_DECODER_ENABLE, PT_ENABLE_CHANNEL, MsgEnableChannel_t{1})), 0);
    EXPECT_EQ(get<MsgEnableChannel_t>(CMD_GET_AUDIO_DECODER_ENABLE).enable, 1u);
    const auto caps = get<MsgAudioDecoderCaps_t>(CMD_GET_AUDIO_DECODER_CAPS);
    EXPECT_EQ(caps.codecs, 11u);
}
