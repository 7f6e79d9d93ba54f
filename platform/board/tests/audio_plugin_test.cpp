// The board's sound plugin, straight over alsa-lib: a scratch board root,
// ALSA_CONFIG_PATH at its etc/asound.conf, and "plughw:0,0" / "plughw:0,1"
// opened as the board program opens them.
#include "boardaudio/audio.h"
#include "boardmodels/models.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int16_t toneSample(double hz, double dbfs, unsigned rate, uint64_t n)
{
    const double amp = 32767.0 * std::pow(10.0, dbfs / 20.0);
    return static_cast<int16_t>(std::lround(amp * std::sin(2.0 * M_PI * std::fmod(hz * n, rate) / rate)));
}

// Share of a block's energy in the DFT bin of hz (hz on a bin of the block).
double binShare(const std::vector<int16_t>& x, double hz, unsigned rate)
{
    double total = 0;
    std::complex<double> acc = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        total += double(x[i]) * x[i];
        acc += double(x[i]) * std::polar(1.0, -2.0 * M_PI * hz * double(i) / rate);
    }
    // A sine on a bin puts |X|^2 = (N A / 2)^2 there, and N A^2 / 2 into the
    // block: twice |X|^2 / N of the energy, counting the mirrored bin.
    return total > 0 ? 2.0 * std::norm(acc) / double(x.size()) / total : 0;
}

std::string readText(const std::string& file)
{
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class BoardSound : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/boardsound-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_EQ(boardaudio::layoutAudio(root_, KCAP_TEST_ALSA_PLUGIN), 0);
        ::setenv("ALSA_CONFIG_PATH", (root_ + boardaudio::kAsoundConf).c_str(), 1);
    }
    void TearDown() override
    {
        snd_config_update_free_global();
        fs::remove_all(root_);
    }

    // Replaces etc/audio.conf (a new file, as an editor writes it).
    void conf(const std::string& text)
    {
        const std::string file = root_ + boardaudio::kAudioConf;
        std::ofstream(file + ".tmp") << text;
        ASSERT_EQ(::rename((file + ".tmp").c_str(), file.c_str()), 0);
    }
    std::string confText() { return readText(root_ + boardaudio::kAudioConf); }

    // Capture as the board program sets it up: interleaved S16_LE, channels,
    // nearest rate, a period of 128 frames; bufferFrames 0 leaves the buffer
    // to ALSA.
    int openCapture(snd_pcm_t** pcm, unsigned channels, unsigned rate, snd_pcm_uframes_t bufferFrames = 0)
    {
        int r = snd_pcm_open(pcm, "plughw:0,0", SND_PCM_STREAM_CAPTURE, 0);
        if (r < 0)
            return r;
        snd_pcm_hw_params_t* hw;
        snd_pcm_hw_params_alloca(&hw);
        snd_pcm_uframes_t period = 128;
        unsigned exact = rate;
        if ((r = snd_pcm_hw_params_any(*pcm, hw)) < 0 ||
            (r = snd_pcm_hw_params_set_access(*pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
            (r = snd_pcm_hw_params_set_format(*pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
            (r = snd_pcm_hw_params_set_rate_near(*pcm, hw, &exact, nullptr)) < 0 ||
            (r = snd_pcm_hw_params_set_channels(*pcm, hw, channels)) < 0 ||
            (r = snd_pcm_hw_params_set_rate_resample(*pcm, hw, 1)) < 0 ||
            (r = snd_pcm_hw_params_set_period_size_near(*pcm, hw, &period, nullptr)) < 0 ||
            (bufferFrames && (r = snd_pcm_hw_params_set_buffer_size_near(*pcm, hw, &bufferFrames)) < 0) ||
            (r = snd_pcm_hw_params(*pcm, hw)) < 0 || (r = snd_pcm_prepare(*pcm)) < 0) {
            snd_pcm_close(*pcm);
            *pcm = nullptr;
            return r;
        }
        EXPECT_EQ(exact, rate);
        return 0;
    }

    // Reads frames in blocks of 256 (the board program's period pair); the
    // samples interleaved.
    static std::vector<int16_t> readFrames(snd_pcm_t* pcm, unsigned channels, size_t frames)
    {
        std::vector<int16_t> out(frames * channels);
        size_t done = 0;
        while (done < frames) {
            const size_t n = std::min<size_t>(256, frames - done);
            const snd_pcm_sframes_t r = snd_pcm_readi(pcm, &out[done * channels], n);
            EXPECT_EQ(r, static_cast<snd_pcm_sframes_t>(n)) << snd_strerror(static_cast<int>(r));
            if (r <= 0)
                break;
            done += static_cast<size_t>(r);
        }
        out.resize(done * channels);
        return out;
    }

    static std::vector<int16_t> channel(const std::vector<int16_t>& frames, unsigned channels, unsigned c)
    {
        std::vector<int16_t> out;
        for (size_t i = c; i < frames.size(); i += channels)
            out.push_back(frames[i]);
        return out;
    }

    // Playback as the board's audio output opens it, or interleaved.
    int openPlayback(snd_pcm_t** pcm, snd_pcm_access_t access, unsigned channels, unsigned rate)
    {
        int r = snd_pcm_open(pcm, "plughw:0,1", SND_PCM_STREAM_PLAYBACK, 0);
        if (r < 0)
            return r;
        snd_pcm_hw_params_t* hw;
        snd_pcm_hw_params_alloca(&hw);
        unsigned exact = rate;
        if ((r = snd_pcm_hw_params_any(*pcm, hw)) < 0 || (r = snd_pcm_hw_params_set_access(*pcm, hw, access)) < 0 ||
            (r = snd_pcm_hw_params_set_format(*pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
            (r = snd_pcm_hw_params_set_channels(*pcm, hw, channels)) < 0 ||
            (r = snd_pcm_hw_params_set_rate_near(*pcm, hw, &exact, nullptr)) < 0 ||
            (r = snd_pcm_hw_params(*pcm, hw)) < 0 || (r = snd_pcm_prepare(*pcm)) < 0) {
            snd_pcm_close(*pcm);
            *pcm = nullptr;
            return r;
        }
        EXPECT_EQ(exact, rate);
        return 0;
    }

    // One mono block to every channel, as the board's audio output writes.
    static snd_pcm_sframes_t writeMono(snd_pcm_t* pcm, snd_pcm_access_t access, unsigned channels,
                                       const int16_t* mono, size_t frames)
    {
        if (access == SND_PCM_ACCESS_RW_NONINTERLEAVED) {
            std::vector<void*> bufs(channels, const_cast<int16_t*>(mono));
            return snd_pcm_writen(pcm, bufs.data(), frames);
        }
        std::vector<int16_t> inter(frames * channels);
        for (size_t i = 0; i < frames; ++i)
            for (unsigned c = 0; c < channels; ++c)
                inter[i * channels + c] = mono[i];
        return snd_pcm_writei(pcm, inter.data(), frames);
    }

    std::string root_;
};

TEST_F(BoardSound, SettingsParseSlotsAndSwitchesAndReportBadLines)
{
    const auto s = boardaudio::parseAudioSettings("slot 3 tone 1000 -12   # a comment\n"
                                                  "slot 4 wav /opt/a.wav\n"
                                                  "slot 5 wav b.wav\n"
                                                  "\n"
                                                  "stall 250\n"
                                                  "overrun\n"
                                                  "refuse_open playback\n",
                                                  "/r");
    EXPECT_TRUE(s.errors.empty());
    EXPECT_EQ(s.slots[3].hz, 1000);
    EXPECT_EQ(s.slots[3].dbfs, -12);
    EXPECT_EQ(s.slots[4].file, "/r/opt/a.wav");
    EXPECT_EQ(s.slots[5].file, "/r/b.wav");
    EXPECT_EQ(s.slots[0].hz, 250);
    EXPECT_EQ(s.slots[15].hz, 250 + 187.5 * 15);
    EXPECT_EQ(s.slots[0].dbfs, -6);
    ASSERT_EQ(s.switches.size(), 3u);
    EXPECT_EQ(s.switches[0].fault, boardaudio::Fault::Stall);
    EXPECT_EQ(s.switches[0].ms, 250u);
    EXPECT_EQ(s.switches[1].fault, boardaudio::Fault::Overrun);
    EXPECT_EQ(s.switches[2].fault, boardaudio::Fault::RefusePlayback);

    // Each bad line is reported with its number and leaves its slot alone.
    for (const char* bad : {"slot 16 tone 100", "slot 1 tone x", "slot 1 tone 100 3", "slot 1 sine 100", "slot 1 wav",
                            "stall", "stall -5", "refuse_open both", "overrun now", "volume 7"}) {
        const auto b = boardaudio::parseAudioSettings(std::string("slot 1 tone 900\n") + bad + "\n", "/r");
        ASSERT_EQ(b.errors.size(), 1u) << bad;
        EXPECT_EQ(b.errors[0].rfind("audio.conf:2: ", 0), 0u) << b.errors[0];
        EXPECT_EQ(b.slots[1].hz, 900) << bad;
        EXPECT_TRUE(b.switches.empty()) << bad;
    }

    // A switch leaves the file once it acted: the first such line only.
    conf("# keep\nunderrun\nslot 2 tone 500\nunderrun\neagain\n");
    EXPECT_EQ(boardaudio::consumeSwitch(root_ + boardaudio::kAudioConf, boardaudio::Fault::Underrun), 0);
    EXPECT_EQ(confText(), "# keep\nslot 2 tone 500\nunderrun\neagain\n");
    EXPECT_EQ(boardaudio::consumeSwitch(root_ + boardaudio::kAudioConf, boardaudio::Fault::Stall), -ENOENT);
}

TEST_F(BoardSound, BoardRootCarriesTheSoundAndTheProgramItsConfiguration)
{
    const std::string board = root_ + "/board";
    ASSERT_EQ(boardmodels::layoutBoardRoot(board, boardmodels::BoardFiles{}), 0);
    EXPECT_TRUE(fs::exists(board + boardaudio::kPluginFile));
    EXPECT_NE(readText(board + boardaudio::kAsoundConf).find("\"" + board + boardaudio::kPluginFile + "\""),
              std::string::npos);
    const auto defaults = boardaudio::parseAudioSettings(readText(board + boardaudio::kAudioConf), board);
    EXPECT_TRUE(defaults.errors.empty());
    EXPECT_TRUE(defaults.switches.empty());
    for (unsigned s = 0; s < boardaudio::kSlots; ++s) {
        EXPECT_FALSE(defaults.slots[s].wav);
        EXPECT_EQ(defaults.slots[s].hz, 250 + 187.5 * s);
        EXPECT_EQ(defaults.slots[s].dbfs, -6);
    }

    // Laid out again (a board restart): audio.conf is the test's to keep.
    std::ofstream(board + boardaudio::kAudioConf) << "slot 0 tone 1000\n";
    ASSERT_EQ(boardmodels::layoutBoardRoot(board, boardmodels::BoardFiles{}), 0);
    EXPECT_EQ(readText(board + boardaudio::kAudioConf), "slot 0 tone 1000\n");

    // The board program finds ALSA_CONFIG_PATH at its root's configuration,
    // whatever the starter had.
    fs::create_directories(board + "/usr/bin");
    const std::string program = board + boardmodels::kBoardProgram;
    std::ofstream(program) << "#!/bin/sh\necho \"$ALSA_CONFIG_PATH\" > \"$KCAP_BOARD_ROOT/alsa.txt\"\n";
    fs::permissions(program, fs::perms::owner_all);
    ::setenv("ALSA_CONFIG_PATH", "/elsewhere/asound.conf", 1);
    boardmodels::BoardProgram p;
    p.simRoot = root_;
    p.root = board;
    p.logFile = root_ + "/program.log";
    const pid_t pid = boardmodels::startBoardProgram(p);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(readText(board + "/alsa.txt"), board + "/etc/asound.conf\n");
}

// A stop that comes while the board program still starts waits for it: the
// program starts with SIGTERM blocked, so the signal stays pending until the
// program takes it (with sigwait in main) and the program ends on its own.
TEST_F(BoardSound, AStopWhileTheProgramStartsWaitsForIt)
{
    const std::string board = root_ + "/board";
    fs::create_directories(board + "/usr/bin");
    const std::string program = board + boardmodels::kBoardProgram;
    std::ofstream(program) << "#!/usr/bin/awk -f\n"
                              "BEGIN { system(\"sleep 1\")\n"
                              "  while ((getline l < \"/proc/self/status\") > 0)\n"
                              "    if (l ~ /^ShdPnd:/) print substr(l, 8) > (ENVIRON[\"KCAP_BOARD_ROOT\"] \"/pending.txt\")\n"
                              "  exit 3 }\n";
    fs::permissions(program, fs::perms::owner_all);
    boardmodels::BoardProgram p;
    p.simRoot = root_;
    p.root = board;
    p.logFile = root_ + "/program.log";
    const pid_t pid = boardmodels::startBoardProgram(p);
    ASSERT_GT(pid, 0);
    const int status = boardmodels::stopBoardProgram(pid, 60000);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 3);
    const unsigned long long pending = std::stoull(readText(board + "/pending.txt"), nullptr, 16);
    EXPECT_TRUE(pending & (1ull << (SIGTERM - 1))) << readText(board + "/pending.txt");
}

struct ToneCase {
    unsigned channels;
    unsigned rate;
};

TEST_F(BoardSound, EachSlotCarriesItsToneAtTheOpenedRate)
{
    // 1024 samples at 8 or 16 kHz put every default tone on a DFT bin.
    for (const ToneCase& tc : {ToneCase{16, 16000}, ToneCase{16, 8000}, ToneCase{4, 16000}, ToneCase{1, 8000}}) {
        SCOPED_TRACE(std::to_string(tc.channels) + " channels at " + std::to_string(tc.rate));
        snd_pcm_t* pcm = nullptr;
        ASSERT_EQ(openCapture(&pcm, tc.channels, tc.rate), 0);
        const auto frames = readFrames(pcm, tc.channels, 1024);
        snd_pcm_close(pcm);
        ASSERT_EQ(frames.size(), 1024u * tc.channels);
        for (unsigned c = 0; c < tc.channels; ++c) {
            const auto x = channel(frames, tc.channels, c);
            EXPECT_GT(binShare(x, 250 + 187.5 * c, tc.rate), 0.999) << "slot " << c;
            EXPECT_EQ(*std::max_element(x.begin(), x.end()), 16422) << "slot " << c;  // -6 dBFS
            EXPECT_EQ(x[5], toneSample(250 + 187.5 * c, -6, tc.rate, 5)) << "slot " << c;
        }
    }

    // The table of audio.conf: another frequency and level for one slot.
    conf("slot 2 tone 1000 -12\n");
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(openCapture(&pcm, 4, 16000), 0);
    const auto frames = readFrames(pcm, 4, 1024);
    snd_pcm_close(pcm);
    const auto x = channel(frames, 4, 2);
    EXPECT_GT(binShare(x, 1000, 16000), 0.999);
    EXPECT_EQ(*std::max_element(x.begin(), x.end()), 8231);  // -12 dBFS
    EXPECT_GT(binShare(channel(frames, 4, 3), 812.5, 16000), 0.999);
}

TEST_F(BoardSound, WavSlotIsPlayedBitExactInALoop)
{
    // 1000 samples: the loop point falls inside a read.
    boardaudio::Wav mono{16000, 1, {}};
    uint32_t seed = 12345;
    for (int i = 0; i < 1000; ++i) {
        seed = seed * 1103515245u + 12345u;
        mono.samples.push_back(static_cast<int16_t>(seed >> 16));
    }
    boardaudio::Wav stereo{8000, 2, {}};  // the first channel plays, at the opened rate
    for (int16_t v : mono.samples) {
        stereo.samples.push_back(v);
        stereo.samples.push_back(static_cast<int16_t>(-v));
    }
    ASSERT_EQ(boardaudio::writeWav(root_ + "/opt/mono.wav", mono), 0);
    ASSERT_EQ(boardaudio::writeWav(root_ + "/stereo.wav", stereo), 0);
    std::ofstream(root_ + "/opt/bad.wav") << "RIFF....WAVEfmt nonsense";
    conf("slot 1 wav /opt/mono.wav\nslot 2 wav stereo.wav\nslot 3 wav /opt/bad.wav\nslot 0 wav /opt/none.wav\n");

    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(openCapture(&pcm, 4, 16000), 0);
    const auto frames = readFrames(pcm, 4, 2560);
    snd_pcm_close(pcm);
    ASSERT_EQ(frames.size(), 2560u * 4);
    for (unsigned c : {1u, 2u}) {
        const auto x = channel(frames, 4, c);
        size_t wrong = 0;
        for (size_t i = 0; i < x.size(); ++i)
            wrong += x[i] != mono.samples[i % mono.samples.size()];
        EXPECT_EQ(wrong, 0u) << "slot " << c;
    }
    // Files that cannot be played leave their slots at the default tone.
    for (unsigned c : {0u, 3u}) {
        const auto x = channel(frames, 4, c);
        EXPECT_GT(binShare(std::vector<int16_t>(x.begin(), x.begin() + 1024), 250 + 187.5 * c, 16000), 0.999);
    }
}

TEST_F(BoardSound, ReadsAreDueInRealTime)
{
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(openCapture(&pcm, 16, 16000), 0);
    const auto t0 = Clock::now();
    const auto first = readFrames(pcm, 16, 256);  // starts the stream
    const auto t1 = Clock::now();
    const auto rest = readFrames(pcm, 16, 4096 - 256);
    const auto t2 = Clock::now();
    ASSERT_EQ(first.size() + rest.size(), 4096u * 16);
    EXPECT_GE(seconds(t1 - t0), 0.016 - 0.001);
    EXPECT_GE(seconds(t2 - t0), 0.256 - 0.001);
    EXPECT_LT(seconds(t2 - t0), 0.256 + 3.0);
    // Nothing is handed out ahead of time.
    const snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
    EXPECT_GE(avail, 0);
    EXPECT_LT(avail, 16000);
    // Draining a capture stream (the board program's stop) ends it at once.
    const auto t3 = Clock::now();
    EXPECT_EQ(snd_pcm_drain(pcm), 0);
    EXPECT_LT(seconds(Clock::now() - t3), 3.0);
    snd_pcm_close(pcm);
}

TEST_F(BoardSound, CaptureFaultsActOnceAndAreRecovered)
{
    // A stall: nothing for its time, then the stream goes on where it stopped.
    {
        snd_pcm_t* pcm = nullptr;
        ASSERT_EQ(openCapture(&pcm, 2, 8000), 0);
        readFrames(pcm, 2, 256);
        conf("stall 300\n");
        // The stall begins at the next look at the source: what was made by
        // then can be read, the 256 frames after it come 300 ms late.
        const auto t0 = Clock::now();
        const snd_pcm_sframes_t made = snd_pcm_avail(pcm);
        ASSERT_GE(made, 0);
        const auto x = readFrames(pcm, 2, static_cast<size_t>(made) + 256);
        const double took = seconds(Clock::now() - t0);
        EXPECT_GE(took, 0.3 + 255.0 / 8000);
        EXPECT_LT(took, 0.3 + 0.032 + 3.0);
        ASSERT_EQ(x.size(), (static_cast<size_t>(made) + 256) * 2);
        for (size_t i = 0; i < x.size() / 2; i += 37)
            EXPECT_EQ(x[2 * i], toneSample(250, -6, 8000, 256 + i)) << i;
        EXPECT_EQ(confText(), "");
        const auto t1 = Clock::now();
        readFrames(pcm, 2, 800);
        EXPECT_LT(seconds(Clock::now() - t1), 0.1 + 3.0);
        snd_pcm_close(pcm);
    }
    // An overrun on the next read, recovered as the board program does; the
    // program asks for the frames available before a batch, which may be the
    // call that meets it.
    for (bool availFirst : {false, true}) {
        SCOPED_TRACE(availFirst ? "avail, then read" : "read");
        snd_pcm_t* pcm = nullptr;
        ASSERT_EQ(openCapture(&pcm, 2, 8000), 0);
        readFrames(pcm, 2, 256);
        conf("slot 1 tone 500\noverrun\n");
        if (availFirst) {
            EXPECT_LT(snd_pcm_avail(pcm), 0);
        }
        std::vector<int16_t> buf(256 * 2);
        const snd_pcm_sframes_t r = snd_pcm_readi(pcm, buf.data(), 256);
        EXPECT_EQ(r, -EPIPE);
        EXPECT_EQ(confText(), "slot 1 tone 500\n");
        EXPECT_EQ(snd_pcm_recover(pcm, static_cast<int>(r), 1), 0);
        EXPECT_EQ(snd_pcm_readi(pcm, buf.data(), 256), 256);
        EXPECT_EQ(snd_pcm_readi(pcm, buf.data(), 256), 256);
        snd_pcm_close(pcm);
    }
    // A reader that falls a whole buffer behind overruns by itself.
    {
        snd_pcm_t* pcm = nullptr;
        ASSERT_EQ(openCapture(&pcm, 2, 16000, 1024), 0);
        std::vector<int16_t> buf(256 * 2);
        EXPECT_EQ(snd_pcm_readi(pcm, buf.data(), 256), 256);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const snd_pcm_sframes_t r = snd_pcm_readi(pcm, buf.data(), 256);
        EXPECT_EQ(r, -EPIPE);
        EXPECT_EQ(snd_pcm_recover(pcm, static_cast<int>(r), 1), 0);
        EXPECT_EQ(snd_pcm_readi(pcm, buf.data(), 256), 256);
        snd_pcm_close(pcm);
    }
}

TEST_F(BoardSound, RefusedOpensAndAMissingConfiguration)
{
    struct Case {
        const char* line;
        snd_pcm_stream_t refused;
    };
    for (const Case& c : {Case{"refuse_open capture\n", SND_PCM_STREAM_CAPTURE},
                          Case{"refuse_open playback\n", SND_PCM_STREAM_PLAYBACK}}) {
        SCOPED_TRACE(c.line);
        conf(c.line);
        const snd_pcm_stream_t other =
            c.refused == SND_PCM_STREAM_CAPTURE ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
        const char* refusedName = c.refused == SND_PCM_STREAM_CAPTURE ? "plughw:0,0" : "plughw:0,1";
        const char* otherName = c.refused == SND_PCM_STREAM_CAPTURE ? "plughw:0,1" : "plughw:0,0";
        snd_pcm_t* pcm = nullptr;
        ASSERT_EQ(snd_pcm_open(&pcm, otherName, other, 0), 0);  // the other device is not touched
        snd_pcm_close(pcm);
        EXPECT_EQ(snd_pcm_open(&pcm, refusedName, c.refused, 0), -EBUSY);
        EXPECT_EQ(confText(), "");
        ASSERT_EQ(snd_pcm_open(&pcm, refusedName, c.refused, 0), 0);  // once only
        snd_pcm_close(pcm);
    }

    // Devices the other way round do not exist.
    snd_pcm_t* pcm = nullptr;
    EXPECT_LT(snd_pcm_open(&pcm, "plughw:0,0", SND_PCM_STREAM_PLAYBACK, 0), 0);
    EXPECT_LT(snd_pcm_open(&pcm, "plughw:0,1", SND_PCM_STREAM_CAPTURE, 0), 0);
    EXPECT_LT(snd_pcm_open(&pcm, "plughw:0,2", SND_PCM_STREAM_CAPTURE, 0), 0);

    // Without the board root's configuration there is no capture device, also
    // for a process that already opened it.
    ASSERT_EQ(openCapture(&pcm, 16, 16000), 0);
    snd_pcm_close(pcm);
    fs::remove(root_ + boardaudio::kAsoundConf);
    EXPECT_LT(snd_pcm_open(&pcm, "plughw:0,0", SND_PCM_STREAM_CAPTURE, 0), 0);
}

struct SinkCase {
    snd_pcm_access_t access;
    unsigned channels;
    unsigned rate;
};

TEST_F(BoardSound, SinkWritesWhatItIsGivenToItsWavFile)
{
    for (const SinkCase& sc : {SinkCase{SND_PCM_ACCESS_RW_NONINTERLEAVED, 2, 8000},
                               SinkCase{SND_PCM_ACCESS_RW_INTERLEAVED, 1, 16000}}) {
        SCOPED_TRACE(std::to_string(sc.channels) + " channels at " + std::to_string(sc.rate));
        snd_pcm_t* pcm = nullptr;
        ASSERT_EQ(openPlayback(&pcm, sc.access, sc.channels, sc.rate), 0);
        std::vector<int16_t> tone(3000);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = toneSample(1000, -6, sc.rate, i);
        for (size_t at = 0; at < tone.size(); at += 1000)
            ASSERT_EQ(writeMono(pcm, sc.access, sc.channels, &tone[at], 1000), 1000);
        // The file is whole while the device is open.
        boardaudio::Wav w;
        std::string why;
        ASSERT_TRUE(boardaudio::readWav(boardaudio::sinkPath(root_, 0), w, &why)) << why;
        EXPECT_EQ(w.rate, sc.rate);
        EXPECT_EQ(w.channels, sc.channels);
        ASSERT_EQ(w.samples.size(), tone.size() * sc.channels);
        for (unsigned c = 0; c < sc.channels; ++c)
            EXPECT_EQ(channel(w.samples, sc.channels, c), tone) << "channel " << c;
        snd_pcm_drop(pcm);
        snd_pcm_close(pcm);
    }
}

TEST_F(BoardSound, SinkConsumesInRealTime)
{
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(openPlayback(&pcm, SND_PCM_ACCESS_RW_NONINTERLEAVED, 2, 16000), 0);
    snd_pcm_uframes_t buffer = 0, period = 0;
    ASSERT_EQ(snd_pcm_get_params(pcm, &buffer, &period), 0);
    ASSERT_LT(buffer, 16000u);
    std::vector<int16_t> block(1000, 100);
    const auto t0 = Clock::now();
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(writeMono(pcm, SND_PCM_ACCESS_RW_NONINTERLEAVED, 2, block.data(), block.size()), 1000);
    const double took = seconds(Clock::now() - t0);
    // 16000 frames: all but a buffer's worth must have been played.
    EXPECT_GE(took, (16000.0 - buffer) / 16000 - 0.001);
    EXPECT_LT(took, 1.0 + 3.0);
    // A drain waits for the rest.
    EXPECT_EQ(snd_pcm_drain(pcm), 0);
    const double drained = seconds(Clock::now() - t0);
    EXPECT_GE(drained, 1.0 - 0.001);
    EXPECT_LT(drained, 1.0 + 3.0);
    snd_pcm_close(pcm);
}

TEST_F(BoardSound, PlaybackFaultsActOnceAndNothingIsPlayedTwice)
{
    struct Case {
        const char* line;
        int first;  // the faulty write's result
    };
    for (const Case& c : {Case{"underrun\n", -EPIPE}, Case{"eagain\n", -EAGAIN}}) {
        SCOPED_TRACE(c.line);
        snd_pcm_t* pcm = nullptr;
        ASSERT_EQ(openPlayback(&pcm, SND_PCM_ACCESS_RW_NONINTERLEAVED, 2, 8000), 0);
        std::vector<int16_t> a(1024), b(1024);
        for (int i = 0; i < 1024; ++i) {
            a[i] = static_cast<int16_t>(i);
            b[i] = static_cast<int16_t>(-i);
        }
        ASSERT_EQ(writeMono(pcm, SND_PCM_ACCESS_RW_NONINTERLEAVED, 2, a.data(), a.size()), 1024);
        conf(c.line);
        EXPECT_EQ(writeMono(pcm, SND_PCM_ACCESS_RW_NONINTERLEAVED, 2, b.data(), b.size()), c.first);
        EXPECT_EQ(confText(), "");
        if (c.first == -EPIPE) {
            ASSERT_EQ(snd_pcm_prepare(pcm), 0);
        }
        ASSERT_EQ(writeMono(pcm, SND_PCM_ACCESS_RW_NONINTERLEAVED, 2, b.data(), b.size()), 1024);
        boardaudio::Wav w;
        ASSERT_TRUE(boardaudio::readWav(boardaudio::sinkPath(root_, 0), w, nullptr));
        std::vector<int16_t> both = a;
        both.insert(both.end(), b.begin(), b.end());
        EXPECT_EQ(channel(w.samples, 2, 0), both);
        EXPECT_EQ(channel(w.samples, 2, 1), both);
        snd_pcm_drop(pcm);
        snd_pcm_close(pcm);
    }
}

}  // namespace

namespace {

// The board program holds both devices at once: each takes only its own
// switches from the shared file.
TEST_F(BoardSound, SwitchesReachOnlyTheirOwnDevice)
{
    snd_pcm_t* cap = nullptr;
    snd_pcm_t* play = nullptr;
    ASSERT_EQ(openCapture(&cap, 4, 8000), 0);
    ASSERT_EQ(openPlayback(&play, SND_PCM_ACCESS_RW_NONINTERLEAVED, 2, 8000), 0);
    std::vector<int16_t> block(512, 7);

    conf("underrun\neagain\n");
    EXPECT_EQ(readFrames(cap, 4, 512).size(), 512u * 4);
    EXPECT_EQ(confText(), "underrun\neagain\n");

    conf("overrun\nstall 5000\n");
    EXPECT_EQ(writeMono(play, SND_PCM_ACCESS_RW_NONINTERLEAVED, 2, block.data(), block.size()), 512);
    EXPECT_EQ(confText(), "overrun\nstall 5000\n");

    std::vector<int16_t> buf(256 * 4);
    EXPECT_EQ(snd_pcm_readi(cap, buf.data(), 256), -EPIPE);
    EXPECT_EQ(confText(), "stall 5000\n");

    snd_pcm_drop(play);
    snd_pcm_close(play);
    snd_pcm_close(cap);
}

// Runs f on a thread of its own; a FIFO that f is not to wait on is opened for
// writing if f still runs after a generous time, so that f ends either way.
template <class F>
bool endsWithoutTheFifo(F f, const std::string& fifo)
{
    auto done = std::async(std::launch::async, f);
    if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready)
        return true;
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0)
        ::close(w);
    done.wait();
    return false;
}

// Standard error of this process while it lives, as text.
class StandardError {
public:
    explicit StandardError(const std::string& file) : file_(file)
    {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StandardError() { restore(); }
    std::string text()
    {
        restore();
        return readText(file_);
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    std::string file_;
    int saved_ = -1;
};

// A WAV slot whose file cannot be played is reported with its audio.conf line,
// its slot and the file as audio.conf names it, and keeps the default tone;
// nothing waits on a FIFO or reads a huge file.
TEST_F(BoardSound, WavSlotsThatCannotBePlayedAreReportedByLineAndSlot)
{
    boardaudio::Wav good{8000, 2, {1, -1, 2, -2, 3, -3}};
    ASSERT_EQ(boardaudio::writeWav(root_ + "/good.wav", good), 0);
    const std::string header = readText(root_ + "/good.wav");
    boardaudio::Wav none{8000, 1, {}};
    ASSERT_EQ(boardaudio::writeWav(root_ + "/none.wav", none), 0);
    std::string eightBit = header.substr(0, 44);
    eightBit[34] = 8;  // bits per sample
    fs::create_directories(root_ + "/opt");
    ASSERT_EQ(::mkfifo((root_ + "/pipe.wav").c_str(), 0600), 0);
    std::ofstream(root_ + "/empty.wav").flush();
    std::ofstream(root_ + "/short.wav") << header.substr(0, 20);
    std::ofstream(root_ + "/text.wav") << "slot 3 tone 100\n";
    std::ofstream(root_ + "/eight.wav") << eightBit;
    {
        std::ofstream(root_ + "/huge.wav").flush();
        fs::resize_file(root_ + "/huge.wav", boardaudio::kMaxWavBytes + 1);  // sparse: nothing is written
    }
    struct Case {
        const char* name;
        const char* why;
    };
    std::vector<Case> cases = {
        {"/opt", "is a folder, not a WAV file"},
        {"/missing.wav", "does not exist"},
        {"/pipe.wav", "is a FIFO, not a WAV file"},
        {"empty.wav", "is empty, not a WAV file"},
        {"/short.wav", "has a bad format chunk"},
        {"/huge.wav", "is too large (67108865 bytes; at most 67108864)"},
        {"/text.wav", "is not a WAV file"},
        {"/eight.wav", "is not 16-bit PCM"},
        {"/none.wav", "holds no samples"},
    };
    if (::geteuid() != 0) {  // root reads any file
        std::ofstream(root_ + "/locked.wav") << header;
        fs::permissions(root_ + "/locked.wav", fs::perms::none);
        cases.push_back({"/locked.wav", "cannot be read (Permission denied)"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto settings =
            boardaudio::parseAudioSettings(std::string("# slots\nslot 3 wav ") + c.name + "\n", root_);
        ASSERT_TRUE(settings.errors.empty());
        std::vector<int16_t> samples;
        std::string report;
        bool loaded = true;
        EXPECT_TRUE(endsWithoutTheFifo(
            [&] { loaded = boardaudio::loadWavSlot(settings.slots[3], 3, samples, &report); }, root_ + "/pipe.wav"))
            << "it waited on the FIFO";
        EXPECT_FALSE(loaded);
        EXPECT_EQ(report, std::string("audio.conf:2: slot 3: ") + c.name + " " + c.why + "; playing the default tone");
    }
    const auto settings = boardaudio::parseAudioSettings("slot 5 wav good.wav\n", root_);
    std::vector<int16_t> samples;
    ASSERT_TRUE(boardaudio::loadWavSlot(settings.slots[5], 5, samples, nullptr));
    EXPECT_EQ(samples, (std::vector<int16_t>{1, 2, 3})) << "the first channel";
}

// Through the plugin: the slot whose file is a folder plays its default tone,
// the others what audio.conf gives them, and the board's log names the line.
// An audio.conf that is itself a folder or a FIFO gives every slot its default.
TEST_F(BoardSound, CaptureGoesOnAroundASlotOrAConfigurationThatCannotBeRead)
{
    fs::create_directories(root_ + "/opt");
    conf("slot 0 tone 1000\nslot 3 wav /opt\n");
    std::vector<int16_t> frames;
    {
        StandardError err(root_ + "/stderr.txt");
        snd_pcm_t* pcm = nullptr;
        ASSERT_EQ(openCapture(&pcm, 4, 16000), 0);
        frames = readFrames(pcm, 4, 1024);
        snd_pcm_close(pcm);
        EXPECT_NE(err.text().find("audio.conf:2: slot 3: /opt is a folder, not a WAV file; playing the default tone"),
                  std::string::npos);
    }
    ASSERT_EQ(frames.size(), 1024u * 4);
    const double hz[] = {1000, 437.5, 625, 812.5};
    for (unsigned c = 0; c < 4; ++c)
        EXPECT_GT(binShare(channel(frames, 4, c), hz[c], 16000), 0.999) << "slot " << c;

    struct Kind {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* said;
    };
    const Kind kinds[] = {
        {"folder", [](const std::string& f) { fs::create_directory(f); }, "is a folder, not a settings file"},
        {"FIFO", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "is a FIFO, not a settings file"},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.what);
        const std::string file = root_ + boardaudio::kAudioConf;
        fs::remove_all(file);
        k.make(file);
        StandardError err(root_ + "/stderr.txt");
        std::vector<int16_t> got;
        EXPECT_TRUE(endsWithoutTheFifo(
            [&] {
                snd_pcm_t* pcm = nullptr;
                ASSERT_EQ(openCapture(&pcm, 2, 16000), 0);
                got = readFrames(pcm, 2, 1024);
                snd_pcm_close(pcm);
            },
            file))
            << "the capture waited on audio.conf";
        EXPECT_NE(err.text().find(std::string("/etc/audio.conf ") + k.said + "; every slot plays its default tone"),
                  std::string::npos);
        ASSERT_EQ(got.size(), 1024u * 2);
        for (unsigned c = 0; c < 2; ++c)
            EXPECT_GT(binShare(channel(got, 2, c), 250 + 187.5 * c, 16000), 0.999) << "slot " << c;
        fs::remove_all(file);
    }
}

}  // namespace
