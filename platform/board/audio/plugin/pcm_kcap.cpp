// The board's sound device as an ALSA external PCM ("type kcap"): device 0 a
// capture source of tones or WAV files, device 1 a playback sink into a WAV
// file, both paced in real time by a timer; see boardaudio/audio.h.
//
// Positions are counted in frames since the stream started (the sink: since
// it was prepared) and handed to ALSA as they are (boundary wrap-around).
// Blocking waits poll a timer file that is armed for the moment the frames
// the caller waits for are due.
#include "boardaudio/audio.h"

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using boardaudio::Fault;

constexpr int64_t kNsPerS = 1000000000;
constexpr unsigned kMaxChannels = boardaudio::kSlots;
constexpr unsigned kMinRate = 4000;
constexpr unsigned kMaxRate = 192000;
constexpr unsigned kCaptureBufferBytes = 1 << 20;
constexpr unsigned kPlaybackBufferBytes = 32 << 10;

// Fault switches are taken out of the shared file one at a time.
std::mutex gSwitchLock;

int64_t nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNsPerS + ts.tv_nsec;
}

struct FileId {
    bool exists = false;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileId& o) const
    {
        return exists == o.exists && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs;
    }
};

FileId fileId(const std::string& path)
{
    FileId id;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.ino = st.st_ino;
        id.size = st.st_size;
        id.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * kNsPerS + st.st_mtim.tv_nsec;
    }
    return id;
}

struct Source {
    bool wav = false;
    double amplitude = 0;
    double hz = 0;
    std::vector<int16_t> samples;  // wav: the file's first channel
};

struct Pcm {
    snd_pcm_ioplug_t io{};
    std::string root;
    std::string confPath;
    unsigned card = 0;
    int timer = -1;

    boardaudio::AudioSettings settings;
    FileId confId;
    bool confKnown = false;

    Source sources[kMaxChannels];
    bool running = false;
    uint64_t hw = 0;           // frames made (capture) or consumed (playback)
    uint64_t produced = 0;     // capture: frames handed out since open (the sources' position)
    int64_t startNs = 0;       // capture: start, moved on by stalls
    int64_t lastNs = 0;        // playback: last advance
    int64_t creditNsHz = 0;    // playback: time not yet turned into frames, in ns x Hz
    snd_pcm_uframes_t availMin = 1;
    snd_pcm_uframes_t boundary = 0;
    boardaudio::WavWriter sink;

    bool capture() const { return io.stream == SND_PCM_STREAM_CAPTURE; }
};

// The board program's own lines begin with their line break and leave the
// line open; a report starts on a line of its own.
void report(const std::string& text) { std::fprintf(stderr, "\nkcap audio: %s\n", text.c_str()); }

// What audio.conf (key kMaxChannels) and each slot (key: its number) last
// had to report: a problem is reported once, and again only after it changed
// or was gone, however often the streams are prepared.
std::mutex gReportLock;
std::vector<std::string> gReported[kMaxChannels + 1];

void reportChanged(unsigned key, const std::vector<std::string>& lines)
{
    std::lock_guard<std::mutex> lock(gReportLock);
    if (lines != gReported[key])
        for (const auto& line : lines)
            report(line);
    gReported[key] = lines;
}

// ALSA calls the plugin from C: nothing may be thrown through it. A step that
// throws is reported and gives onError.
template <class F>
auto guarded(const char* step, decltype(std::declval<F>()()) onError, F&& f) -> decltype(f())
{
    try {
        return f();
    } catch (const std::exception& e) {
        report(std::string(step) + ": " + e.what());
    } catch (...) {
        report(std::string(step) + ": failed");
    }
    return onError;
}

// Re-reads audio.conf when it changed (or when forced).
void refresh(Pcm& p, bool force = false)
{
    const FileId id = fileId(p.confPath);
    if (p.confKnown && id == p.confId && !force)
        return;
    p.confId = id;
    p.confKnown = true;
    p.settings = boardaudio::AudioSettings();  // the defaults, should reading fail
    p.settings = boardaudio::loadAudioSettings(p.root);
    reportChanged(kMaxChannels, p.settings.errors);
}

// Takes switch `fault` when the file holds it: true, with its value.
bool takeSwitch(Pcm& p, Fault fault, unsigned* ms = nullptr)
{
    refresh(p);
    auto& sw = p.settings.switches;
    for (auto it = sw.begin(); it != sw.end(); ++it) {
        if (it->fault != fault)
            continue;
        if (ms)
            *ms = it->ms;
        sw.erase(it);
        int r;
        {
            std::lock_guard<std::mutex> lock(gSwitchLock);
            r = boardaudio::consumeSwitch(p.confPath, fault);
        }
        if (r == 0)
            refresh(p, true);
        else
            p.confId = fileId(p.confPath);  // acted once; not again until the file changes
        return true;
    }
    return false;
}

Source defaultSource(unsigned s)
{
    Source src;
    src.hz = boardaudio::defaultToneHz(s);
    src.amplitude = 32767.0 * std::pow(10.0, boardaudio::kDefaultDbfs / 20.0);
    return src;
}

// Every slot starts at its default; a slot whose setting cannot be taken
// stays there, whatever the other slots do.
void loadSources(Pcm& p)
{
    for (unsigned s = 0; s < kMaxChannels; ++s)
        p.sources[s] = defaultSource(s);
    guarded("audio.conf", 0, [&] {
        refresh(p, true);
        return 0;
    });
    for (unsigned s = 0; s < kMaxChannels; ++s) {
        const boardaudio::Slot& slot = p.settings.slots[s];
        guarded("slot", 0, [&] {
            Source src = defaultSource(s);
            std::string why;
            if (!slot.wav) {
                src.hz = slot.hz;
                src.amplitude = 32767.0 * std::pow(10.0, slot.dbfs / 20.0);
            } else if (boardaudio::loadWavSlot(slot, s, src.samples, &why)) {
                src.wav = true;
            }
            reportChanged(s, why.empty() ? std::vector<std::string>() : std::vector<std::string>{why});
            p.sources[s] = std::move(src);
            return 0;
        });
    }
}

int16_t sourceSample(const Source& src, uint64_t index, unsigned rate)
{
    if (src.wav)
        return src.samples[index % src.samples.size()];
    const double cycles = std::fmod(src.hz * static_cast<double>(index), static_cast<double>(rate)) / rate;
    return static_cast<int16_t>(std::lround(src.amplitude * std::sin(2.0 * M_PI * cycles)));
}

int16_t* sampleAt(const snd_pcm_channel_area_t& a, snd_pcm_uframes_t frame)
{
    return reinterpret_cast<int16_t*>(static_cast<char*>(a.addr) + (a.first + a.step * frame) / 8);
}

// Capture: frames the source has made by `now` (never fewer than before).
void captureAdvance(Pcm& p, int64_t now)
{
    const int64_t t = now - p.startNs;
    if (t <= 0)
        return;
    const uint64_t f = static_cast<uint64_t>(static_cast<__int128>(t) * p.io.rate / kNsPerS);
    if (f > p.hw)
        p.hw = f;
}

// Playback: consumes what time allows of what was written; a starved sink
// idles and saves no time up.
void sinkAdvance(Pcm& p, int64_t now)
{
    int64_t dt = now - p.lastNs;
    p.lastNs = now;
    if (dt < 0)
        dt = 0;
    p.creditNsHz += dt * static_cast<int64_t>(p.io.rate);
    const uint64_t can = static_cast<uint64_t>(p.creditNsHz / kNsPerS);
    const uint64_t queued = p.io.appl_ptr - p.hw;
    if (can >= queued) {
        p.hw += queued;
        p.creditNsHz = 0;
    } else {
        p.hw += can;
        p.creditNsHz -= static_cast<int64_t>(can) * kNsPerS;
    }
}

snd_pcm_sframes_t reported(const Pcm& p)
{
    return static_cast<snd_pcm_sframes_t>(p.boundary ? p.hw % p.boundary : p.hw);
}

// When the caller's wait ends (ns on the monotonic clock; 0: now).
int64_t dueNs(const Pcm& p)
{
    const uint64_t rate = p.io.rate;
    if (p.capture()) {
        const uint64_t target = p.io.appl_ptr + p.availMin;
        if (p.hw >= target)
            return 0;
        return p.startNs + static_cast<int64_t>((static_cast<__int128>(target) * kNsPerS + rate - 1) / rate);
    }
    const uint64_t queued = p.io.appl_ptr - p.hw;
    if (p.io.buffer_size >= queued + p.availMin)
        return 0;
    const uint64_t needed = queued + p.availMin - p.io.buffer_size;
    const int64_t rest = static_cast<int64_t>(needed) * kNsPerS - p.creditNsHz;
    return p.lastNs + (rest + static_cast<int64_t>(rate) - 1) / static_cast<int64_t>(rate);
}

void armTimer(const Pcm& p, int64_t at)
{
    itimerspec its{};
    if (at <= 0)
        at = 1;  // already due: fire at once
    its.it_value.tv_sec = at / kNsPerS;
    its.it_value.tv_nsec = at % kNsPerS;
    ::timerfd_settime(p.timer, TFD_TIMER_ABSTIME, &its, nullptr);
}

Pcm* self(snd_pcm_ioplug_t* io) { return static_cast<Pcm*>(io->private_data); }

int cbStart(snd_pcm_ioplug_t* io)
{
    Pcm& p = *self(io);
    p.startNs = p.lastNs = nowNs();
    p.creditNsHz = 0;
    p.running = true;
    return 0;
}

int cbStop(snd_pcm_ioplug_t* io)
{
    self(io)->running = false;
    return 0;
}

snd_pcm_sframes_t cbPointer(snd_pcm_ioplug_t* io)
{
    return guarded("pointer", -EIO, [&]() -> snd_pcm_sframes_t {
        Pcm& p = *self(io);
        if (!p.running)
            return reported(p);
        const int64_t now = nowNs();
        if (p.capture()) {
            unsigned ms = 0;
            captureAdvance(p, now);
            // An overrun stops the stream until it is prepared again.
            if (takeSwitch(p, Fault::Overrun) || p.hw - io->appl_ptr > io->buffer_size) {
                p.running = false;
                return -EPIPE;
            }
            if (takeSwitch(p, Fault::Stall, &ms))
                p.startNs += static_cast<int64_t>(ms) * 1000000;  // the frames made so far stay; more come ms later
        } else {
            sinkAdvance(p, now);
        }
        return reported(p);
    });
}

snd_pcm_sframes_t cbTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                             snd_pcm_uframes_t size)
{
    return guarded("transfer", -EIO, [&]() -> snd_pcm_sframes_t {
        Pcm& p = *self(io);
        const unsigned channels = io->channels;
        if (p.capture()) {
            for (snd_pcm_uframes_t i = 0; i < size; ++i)
                for (unsigned c = 0; c < channels; ++c)
                    *sampleAt(areas[c], offset + i) = sourceSample(p.sources[c], p.produced + i, io->rate);
            p.produced += size;
            return static_cast<snd_pcm_sframes_t>(size);
        }
        if (takeSwitch(p, Fault::Underrun)) {
            snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
            p.running = false;
            return -EPIPE;
        }
        if (takeSwitch(p, Fault::Again))
            return -EAGAIN;
        std::vector<int16_t> frames(size * channels);
        for (snd_pcm_uframes_t i = 0; i < size; ++i)
            for (unsigned c = 0; c < channels; ++c)
                frames[i * channels + c] = *sampleAt(areas[c], offset + i);
        if (int r = p.sink.append(frames.data(), size)) {
            report(boardaudio::sinkPath(p.root, p.card) + ": " + std::strerror(-r));
            return r;
        }
        return static_cast<snd_pcm_sframes_t>(size);
    });
}

int cbClose(snd_pcm_ioplug_t* io)
{
    Pcm* p = self(io);
    if (p->timer >= 0)
        ::close(p->timer);
    delete p;
    return 0;
}

int cbHwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*)
{
    return guarded("hw params", -EIO, [&]() -> int {
        Pcm& p = *self(io);
        p.availMin = io->period_size ? io->period_size : 1;
        if (p.capture())
            return 0;
        const std::string file = boardaudio::sinkPath(p.root, p.card);
        if (int r = p.sink.open(file, io->rate, io->channels)) {
            SNDERR("kcap: cannot write %s: %s", file.c_str(), std::strerror(-r));
            return r;
        }
        return 0;
    });
}

int cbSwParams(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params)
{
    Pcm& p = *self(io);
    snd_pcm_uframes_t v = 0;
    if (snd_pcm_sw_params_get_avail_min(params, &v) == 0)
        p.availMin = v ? v : 1;
    if (snd_pcm_sw_params_get_boundary(params, &v) == 0)
        p.boundary = v;
    return 0;
}

int cbPrepare(snd_pcm_ioplug_t* io)
{
    return guarded("prepare", -EIO, [&]() -> int {
        Pcm& p = *self(io);
        p.running = false;
        p.hw = 0;
        p.creditNsHz = 0;
        if (p.capture())
            loadSources(p);
        return 0;
    });
}

// A capture stream stops at once (what was captured stays readable); a
// playback stream first plays what it holds (started if it was not yet).
int cbDrain(snd_pcm_ioplug_t* io)
{
    Pcm& p = *self(io);
    if (!p.capture()) {
        if (!p.running && io->appl_ptr > p.hw)
            cbStart(io);
        while (p.running) {
            sinkAdvance(p, nowNs());
            if (p.hw >= io->appl_ptr)
                break;
            const int64_t rest = static_cast<int64_t>(io->appl_ptr - p.hw) * kNsPerS - p.creditNsHz;
            const int64_t waitNs = rest / static_cast<int64_t>(io->rate) + 1;
            timespec ts{static_cast<time_t>(waitNs / kNsPerS), static_cast<long>(waitNs % kNsPerS)};
            ::nanosleep(&ts, nullptr);
        }
    }
    p.running = false;
    snd_pcm_ioplug_set_state(io, SND_PCM_STATE_SETUP);
    return 0;
}

int cbPollCount(snd_pcm_ioplug_t*) { return 1; }

int cbPollDescriptors(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int space)
{
    Pcm& p = *self(io);
    if (space < 1)
        return -EINVAL;
    if (p.running) {
        if (p.capture())
            captureAdvance(p, nowNs());
        else
            sinkAdvance(p, nowNs());
    }
    armTimer(p, p.running ? dueNs(p) : 0);
    pfd[0].fd = p.timer;
    pfd[0].events = POLLIN;
    pfd[0].revents = 0;
    return 1;
}

int cbPollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents)
{
    Pcm& p = *self(io);
    if (nfds < 1)
        return -EINVAL;
    uint64_t expirations;
    (void)!::read(p.timer, &expirations, sizeof expirations);
    const unsigned short ready = p.capture() ? POLLIN : POLLOUT;
    *revents = 0;
    if (pfd[0].revents & (POLLERR | POLLNVAL)) {
        *revents = POLLERR;
        return 0;
    }
    if (!p.running) {
        *revents = ready;
        return 0;
    }
    if (p.capture())
        captureAdvance(p, nowNs());
    else
        sinkAdvance(p, nowNs());
    const int64_t due = dueNs(p);
    if (due == 0)
        *revents = ready;
    else
        armTimer(p, due);
    return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = {
    cbStart,       cbStop,      cbPointer, cbTransfer,        cbClose,
    cbHwParams,    nullptr,     cbSwParams, cbPrepare,        cbDrain,
    nullptr,       nullptr,     cbPollCount, cbPollDescriptors, cbPollRevents,
    nullptr,       nullptr,     nullptr,   nullptr,           nullptr,
};

int constrain(Pcm& p)
{
    snd_pcm_ioplug_t* io = &p.io;
    static const unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_RW_NONINTERLEAVED};
    static const unsigned format[] = {SND_PCM_FORMAT_S16_LE};
    const unsigned bufferBytes = p.capture() ? kCaptureBufferBytes : kPlaybackBufferBytes;
    int r;
    if ((r = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, access)) < 0 ||
        (r = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, format)) < 0 ||
        (r = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, kMaxChannels)) < 0 ||
        (r = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, kMinRate, kMaxRate)) < 0 ||
        (r = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 32, bufferBytes / 2)) < 0 ||
        (r = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0 ||
        (r = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 64, bufferBytes)) < 0)
        return r;
    return 0;
}

bool configNumber(snd_config_t* n, long* value)
{
    if (snd_config_get_integer(n, value) == 0)
        return true;
    const char* s = nullptr;
    if (snd_config_get_string(n, &s) < 0 || !s || !*s)
        return false;
    char* end = nullptr;
    *value = std::strtol(s, &end, 10);
    return *end == '\0';
}

int openPcm(snd_pcm_t** pcmp, const char* name, snd_config_t* conf, snd_pcm_stream_t stream, int mode)
{
    std::string root;
    long card = 0, device = -1;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(n, &id) < 0)
            continue;
        if (!std::strcmp(id, "comment") || !std::strcmp(id, "type") || !std::strcmp(id, "hint"))
            continue;
        if (!std::strcmp(id, "root")) {
            const char* s = nullptr;
            if (snd_config_get_string(n, &s) < 0) {
                SNDERR("kcap: root must be a string");
                return -EINVAL;
            }
            root = s;
        } else if (!std::strcmp(id, "card")) {
            if (!configNumber(n, &card) || card < 0) {
                SNDERR("kcap: card must be a number");
                return -EINVAL;
            }
        } else if (!std::strcmp(id, "device")) {
            if (!configNumber(n, &device)) {
                SNDERR("kcap: device must be a number");
                return -EINVAL;
            }
        } else {
            SNDERR("kcap: unknown field %s", id);
            return -EINVAL;
        }
    }
    if (root.empty()) {
        SNDERR("kcap: no board root");
        return -EINVAL;
    }
    const bool capture = stream == SND_PCM_STREAM_CAPTURE;
    if (device != (capture ? boardaudio::kCaptureDevice : boardaudio::kPlaybackDevice)) {
        SNDERR("kcap: device %ld has no %s stream", device, capture ? "capture" : "playback");
        return -ENODEV;
    }

    auto* p = new Pcm;
    p->root = root;
    p->confPath = root + boardaudio::kAudioConf;
    p->card = static_cast<unsigned>(card);
    if (takeSwitch(*p, capture ? Fault::RefuseCapture : Fault::RefusePlayback)) {
        report(std::string("open of the ") + (capture ? "capture" : "playback") + " device refused (audio.conf)");
        delete p;
        return -EBUSY;
    }
    p->timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (p->timer < 0) {
        const int err = errno;
        delete p;
        return -err;
    }
    p->io.version = SND_PCM_IOPLUG_VERSION;
    p->io.name = "kcap board audio";
    p->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
    p->io.poll_fd = p->timer;
    p->io.poll_events = POLLIN;
    p->io.mmap_rw = 0;
    p->io.callback = &kCallbacks;
    p->io.private_data = p;
    int r = snd_pcm_ioplug_create(&p->io, name, stream, mode);
    if (r < 0) {
        ::close(p->timer);
        delete p;
        return r;
    }
    if ((r = constrain(*p)) < 0) {
        snd_pcm_ioplug_delete(&p->io);  // closes through cbClose
        return r;
    }
    *pcmp = p->io.pcm;
    return 0;
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {
SND_PCM_PLUGIN_DEFINE_FUNC(kcap)
{
    (void)root;
    return guarded("open", -ENOMEM, [&] { return openPcm(pcmp, name, conf, stream, mode); });
}
SND_PCM_PLUGIN_SYMBOL(kcap)
}
#pragma GCC visibility pop
