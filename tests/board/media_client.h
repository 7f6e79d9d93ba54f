// A host-side media client for the end-to-end tests over kcapsim: it opens a
// board function through the driver, speaks the board protocol on the
// control channel, reads frame records from the video-stream channel (one
// file per stream and segment, descriptors and data kept for the test) and
// collects events from the notifier channel. Pictures are decoded with
// libavcodec in-process and their stamps read back; written files can be
// checked with ffprobe.
#pragma once

#include "kcap/Channel.h"
#include "kcap/KcapDevice.h"
#include "kcap/Message.h"
#include "kcap/Payloads.h"
#include "kcap/StreamFrames.h"
#include "kcapsim_harness.h"
#include "media_probe.h"
#include "stamp/stamp.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mediatest {

using namespace kcap;
using namespace kcap::message;

// Generous bounds: the board programs and the emulated cores share a small
// machine with other tests.
constexpr uint32_t kReadyMs = 120000;
constexpr uint32_t kReplyMs = 30000;
constexpr int kFramesMs = 60000;

constexpr uint32_t kCodecMjpeg = 1, kCodecH264 = 2, kCodecRaw = 4;
constexpr uint32_t kRes2Cif = 2, kRes4Cif = 4, kResCif = 8, kResQcif = 16;

// ---- files and waiting ------------------------------------------------------------------

inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces a file whole (written aside, then renamed), so readers that poll
// it never see half of it.
inline bool writeWhole(const std::string& path, const std::string& text)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    const std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f)
            return false;
        f << text;
    }
    std::filesystem::rename(tmp, path, ec);
    return !ec;
}

// Occurrences of needle in text (for example a line of a board program's output).
inline int occurrences(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

inline bool waitUntil(const std::function<bool()>& done, int timeoutMs, int pollMs = 20)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return done();
}

// The board root of a processor in a sim root.
inline std::string boardRoot(const std::string& simRoot, unsigned board, unsigned processor)
{
    return simRoot + "/boards/kcap" + std::to_string(board) + "." + std::to_string(processor);
}

// "etc/inputs.conf" lines: every input of [0, count) with the same words.
inline std::string allInputs(unsigned count, const std::string& words)
{
    std::string s;
    for (unsigned i = 0; i < count; ++i)
        s += std::to_string(i) + " " + words + "\n";
    return s;
}

// The state of a board's inputs; re-read by the chip models and capture when it changes.
inline bool writeInputs(const std::string& root, const std::string& text)
{
    return writeWhole(root + "/etc/inputs.conf", text);
}

// Fault or value words for one emulated core ("dsp", "video", "vpss") at run time.
inline bool injectCore(const std::string& root, const std::string& core, const std::string& words)
{
    return writeWhole(root + "/sys/cores/" + core + "/inject", words + "\n");
}

// The encoder link of the VIDEO core and a stream's channel on it: main
// streams first, then the sub streams (encoders = the board's encoder count).
constexpr uint32_t kEncoderLink = 0x10000021;
inline uint32_t encoderChannel(uint32_t channel, uint32_t sub, uint32_t encoders) { return channel + sub * encoders; }

// A link fault word: "<key>=0x<link>:<a>:<b>..." (for example enc_drop).
inline std::string linkWord(const std::string& key, uint32_t link, const std::vector<uint64_t>& args)
{
    char id[16];
    std::snprintf(id, sizeof id, "0x%08x", link);
    std::string w = key + "=" + id;
    for (uint64_t a : args)
        w += ":" + std::to_string(a);
    return w;
}

// ---- decoding ---------------------------------------------------------------------------

struct Picture {
    int width = 0, height = 0;
    bool key = false;        // an intra picture
    bool stamped = false;    // a stamp whose check word holds
    stamp::Stamp st;
    std::vector<uint8_t> y;  // the luma plane (width x height), when kept
};

// One stream's decoder (H.264 Annex B or MJPEG) through libavcodec.
class Decoder {
public:
    explicit Decoder(uint32_t codec, bool keepLuma = false) : keepLuma_(keepLuma)
    {
        const AVCodec* c = avcodec_find_decoder(codec == kCodecMjpeg ? AV_CODEC_ID_MJPEG : AV_CODEC_ID_H264);
        if (!c)
            return;
        ctx_ = avcodec_alloc_context3(c);
        ctx_->thread_count = 1;
        if (avcodec_open2(ctx_, c, nullptr) < 0)
            avcodec_free_context(&ctx_);
        frame_ = av_frame_alloc();
        pkt_ = av_packet_alloc();
    }
    ~Decoder()
    {
        avcodec_free_context(&ctx_);
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // False when the decoder refused the packet.
    bool decode(const uint8_t* data, size_t size, std::vector<Picture>* out)
    {
        if (!ctx_ || av_new_packet(pkt_, static_cast<int>(size)) < 0)
            return false;
        std::memcpy(pkt_->data, data, size);
        const int r = avcodec_send_packet(ctx_, pkt_);
        av_packet_unref(pkt_);
        if (r < 0)
            return false;
        receive(out);
        return true;
    }
    // The frame rate the stream's headers declare (H.264 timing information), 0 when none.
    double fps() const { return ctx_ && ctx_->framerate.den > 0 ? av_q2d(ctx_->framerate) : 0; }
    void flush(std::vector<Picture>* out)
    {
        if (!ctx_)
            return;
        avcodec_send_packet(ctx_, nullptr);
        receive(out);
    }

private:
    void receive(std::vector<Picture>* out)
    {
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            Picture p;
            p.width = frame_->width;
            p.height = frame_->height;
            p.key = frame_->pict_type == AV_PICTURE_TYPE_I;
            p.stamped = stamp::read(frame_->data[0], frame_->linesize[0], frame_->width, frame_->height, &p.st);
            if (keepLuma_) {
                p.y.resize(static_cast<size_t>(p.width) * p.height);
                for (int r = 0; r < p.height; ++r)
                    std::memcpy(p.y.data() + static_cast<size_t>(r) * p.width,
                                frame_->data[0] + static_cast<ptrdiff_t>(r) * frame_->linesize[0], p.width);
            }
            out->push_back(std::move(p));
            av_frame_unref(frame_);
        }
    }

    bool keepLuma_;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* pkt_ = nullptr;
};

// ---- frame records ----------------------------------------------------------------------

// One video frame record as the host received it.
struct FrameRecord {
    uint32_t cpu = 0;  // the sending processor (header)
    uint32_t headerChannel = 0, headerSub = 0;
    VideoFrameDescriptor_t d{};
    std::shared_ptr<const std::vector<uint8_t>> data;  // null once the keep limit was reached
    uint32_t segment = 0;                              // the stream's file segment it went to
};

// Per stream (channel, sub channel): a file segment is one codec at one size.
struct Segment {
    uint32_t channel = 0, subChannel = 0, index = 0;
    uint32_t codec = 0, width = 0, height = 0, stride = 0;
    uint32_t frames = 0;
    std::string path;
};

// Reads the video-stream channel on a thread of its own. Every record is
// checked (a malformed one is counted, never kept); its data is appended to
// "<dir>/<prefix>-ch<C>-s<S>-<segment>.<h264|mjpeg|nv12>" when a directory is
// set, and kept in memory up to keepBytes.
class FrameReader {
public:
    FrameReader(Channel& video, std::string dir, std::string prefix, size_t keepBytes = 256u << 20)
        : video_(video), dir_(std::move(dir)), prefix_(std::move(prefix)), keepBytes_(keepBytes),
          buffer_(std::make_unique<Message_t>())
    {
        thread_ = std::thread([this] { loop(); });
    }
    ~FrameReader() { stop(); }
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    void stop()
    {
        run_ = false;
        if (thread_.joinable())
            thread_.join();
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& f : files_)
            if (f.second)
                std::fclose(f.second);
        files_.clear();
    }
    // While paused the channel is not read: the board's ring fills up.
    void pause(bool paused) { paused_ = paused; }

    std::vector<FrameRecord> stream(uint32_t channel, uint32_t sub) const
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = records_.find(key(channel, sub));
        return it == records_.end() ? std::vector<FrameRecord>() : it->second;
    }
    size_t count(uint32_t channel, uint32_t sub) const
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = records_.find(key(channel, sub));
        return it == records_.end() ? 0 : it->second.size();
    }
    // All streams that delivered something: (channel, sub).
    std::vector<std::pair<uint32_t, uint32_t>> streams() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<std::pair<uint32_t, uint32_t>> s;
        for (auto& r : records_)
            if (!r.second.empty())
                s.emplace_back(r.first >> 16, r.first & 0xFFFF);
        return s;
    }
    std::vector<Segment> segments() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<Segment> s;
        for (auto& x : segments_)
            s.insert(s.end(), x.second.begin(), x.second.end());
        return s;
    }
    std::vector<Segment> segments(uint32_t channel, uint32_t sub) const
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = segments_.find(key(channel, sub));
        return it == segments_.end() ? std::vector<Segment>() : it->second;
    }
    // Waits until the stream holds at least n records (counted from the last clear).
    bool waitFrames(uint32_t channel, uint32_t sub, size_t n, int timeoutMs = kFramesMs) const
    {
        return waitUntil([&] { return count(channel, sub) >= n; }, timeoutMs);
    }
    // Forgets the records kept so far (files go on; a new segment starts per stream).
    void clear()
    {
        std::lock_guard<std::mutex> lock(mu_);
        records_.clear();
        kept_ = 0;
        for (auto& s : segments_)
            if (!s.second.empty())
                s.second.back().codec = ~0u;  // the next record opens a new segment
    }
    uint64_t received() const { return received_; }
    // Waits until no record came for quietMs (the streams were stopped).
    // Waits until no record of an application stream arrived for quietMs;
    // the extra stream (sub channel 100) a two-chip board always relays
    // does not count.
    bool settle(int quietMs = 1000, int timeoutMs = kFramesMs) const
    {
        uint64_t last = settling_;
        auto since = std::chrono::steady_clock::now();
        return waitUntil(
            [&] {
                const uint64_t now = settling_;
                if (now != last) {
                    last = now;
                    since = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(quietMs);
            },
            timeoutMs);
    }
    uint64_t malformed() const { return malformed_; }

private:
    static uint32_t key(uint32_t channel, uint32_t sub) { return channel << 16 | (sub & 0xFFFF); }
    static const char* extension(uint32_t codec)
    {
        return codec == kCodecH264 ? "h264" : codec == kCodecMjpeg ? "mjpeg" : codec == kCodecRaw ? "nv12" : "bin";
    }

    void loop()
    {
        while (run_) {
            if (paused_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            const int n = video_.receive(*buffer_, 100);
            if (n <= 0)
                continue;
            ++received_;
            const uint8_t* data = nullptr;
            uint32_t length = 0;
            if (videoFrameData(buffer_.get(), n, &data, &length) != 0) {
                ++malformed_;
                continue;
            }
            const auto& m = *reinterpret_cast<const MsgVideoFrame_t*>(buffer_.get());
            if (m.frame.subChannel != 100)
                ++settling_;
            take(m, data, length);
        }
    }

    void take(const MsgVideoFrame_t& m, const uint8_t* data, uint32_t length)
    {
        std::lock_guard<std::mutex> lock(mu_);
        FrameRecord r;
        r.cpu = m.header.cpu;
        r.headerChannel = m.header.channel;
        r.headerSub = m.header.subChannel;
        r.d = m.frame;
        const uint32_t k = key(m.frame.channel, m.frame.subChannel);
        auto& segs = segments_[k];
        if (segs.empty() || segs.back().codec != m.frame.codec || segs.back().width != m.frame.width ||
            segs.back().height != m.frame.height) {
            Segment s;
            s.channel = m.frame.channel;
            s.subChannel = m.frame.subChannel;
            s.index = static_cast<uint32_t>(segs.size());
            s.codec = m.frame.codec;
            s.width = m.frame.width;
            s.height = m.frame.height;
            s.stride = m.frame.stride;
            if (!dir_.empty()) {
                s.path = dir_ + "/" + prefix_ + "-ch" + std::to_string(s.channel) + "-s" +
                         std::to_string(s.subChannel) + "-" + std::to_string(s.index) + "." + extension(s.codec);
                if (files_[k])
                    std::fclose(files_[k]);
                files_[k] = std::fopen(s.path.c_str(), "wb");
            }
            segs.push_back(s);
        }
        Segment& s = segs.back();
        ++s.frames;
        r.segment = s.index;
        if (FILE* f = files_[k]) {
            std::fwrite(data, 1, length, f);
            std::fflush(f);
        }
        if (kept_ + length <= keepBytes_) {
            r.data = std::make_shared<const std::vector<uint8_t>>(data, data + length);
            kept_ += length;
        }
        records_[k].push_back(std::move(r));
    }

    Channel& video_;
    const std::string dir_, prefix_;
    const size_t keepBytes_;
    std::unique_ptr<Message_t> buffer_;
    mutable std::mutex mu_;
    std::map<uint32_t, std::vector<FrameRecord>> records_;
    std::map<uint32_t, std::vector<Segment>> segments_;
    std::map<uint32_t, FILE*> files_;
    size_t kept_ = 0;
    std::atomic<bool> run_{true}, paused_{false};
    std::atomic<uint64_t> received_{0}, malformed_{0}, settling_{0};
    std::thread thread_;
};

// The pictures of a stream's records, decoded in order (RAW records read
// directly): one entry per record that produced a picture. Records without
// kept data are skipped. refused counts packets the decoder refused.
struct DecodedStream {
    std::vector<Picture> pictures;
    size_t refused = 0;
    double fps = 0;  // as the last coded segment's headers declare it
};

// The stamp of a RAW (NV12) record, read from its luma plane at its stride.
inline Picture rawPicture(const FrameRecord& r, bool keepLuma = false)
{
    Picture p;
    p.width = static_cast<int>(r.d.width);
    p.height = static_cast<int>(r.d.height);
    p.key = true;
    const uint32_t stride = r.d.stride ? r.d.stride : r.d.width;
    if (!r.data || r.data->size() < static_cast<size_t>(stride) * r.d.height)
        return p;
    p.stamped = stamp::read(r.data->data(), static_cast<int>(stride), p.width, p.height, &p.st);
    if (keepLuma) {
        p.y.resize(static_cast<size_t>(p.width) * p.height);
        for (int y = 0; y < p.height; ++y)
            std::memcpy(p.y.data() + static_cast<size_t>(y) * p.width, r.data->data() + static_cast<size_t>(y) * stride,
                        p.width);
    }
    return p;
}

inline DecodedStream decodeRecords(const std::vector<FrameRecord>& records, bool keepLuma = false)
{
    DecodedStream out;
    std::unique_ptr<Decoder> dec;
    uint32_t codec = 0;
    for (const FrameRecord& r : records) {
        if (!r.data)
            continue;
        if (r.d.codec == kCodecRaw) {
            out.pictures.push_back(rawPicture(r, keepLuma));
            continue;
        }
        if (!dec || codec != r.d.codec) {
            if (dec) {
                dec->flush(&out.pictures);
                out.fps = dec->fps();
            }
            dec = std::make_unique<Decoder>(r.d.codec, keepLuma);
            codec = r.d.codec;
        }
        if (!dec->decode(r.data->data(), r.data->size(), &out.pictures))
            ++out.refused;
    }
    if (dec) {
        dec->flush(&out.pictures);
        out.fps = dec->fps();
    }
    return out;
}

// ---- ffprobe ----------------------------------------------------------------------------

using kcap::test::Probe;
using kcap::test::ffprobe;

// ---- events -----------------------------------------------------------------------------

struct EventRecord {
    uint32_t cpu = 0, channel = 0, subChannel = 0;
    uint32_t type = 0;
    int32_t value = 0;
    uint32_t state = 0;
    uint64_t time = 0;
};

// Reads the notifier channel on a thread of its own: events, and the text of
// log messages the board sends there.
class EventCollector {
public:
    explicit EventCollector(Channel& notifier) : notifier_(notifier), buffer_(std::make_unique<Message_t>())
    {
        thread_ = std::thread([this] { loop(); });
    }
    ~EventCollector() { stop(); }
    EventCollector(const EventCollector&) = delete;
    EventCollector& operator=(const EventCollector&) = delete;

    void stop()
    {
        run_ = false;
        if (thread_.joinable())
            thread_.join();
    }
    std::vector<EventRecord> events() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return events_;
    }
    // Events of a type (and channel, unless channel is ~0).
    std::vector<EventRecord> of(uint32_t type, uint32_t channel = ~0u) const
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<EventRecord> v;
        for (auto& e : events_)
            if (e.type == type && (channel == ~0u || e.channel == channel))
                v.push_back(e);
        return v;
    }
    bool waitFor(const std::function<bool(const EventRecord&)>& match, int timeoutMs = kFramesMs) const
    {
        return waitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(mu_);
                return std::any_of(events_.begin(), events_.end(), match);
            },
            timeoutMs);
    }
    std::vector<std::string> logs() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return logs_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mu_);
        events_.clear();
        logs_.clear();
    }
    uint64_t malformed() const { return malformed_; }

private:
    void loop()
    {
        while (run_) {
            const int n = notifier_.receive(*buffer_, 100);
            if (n <= 0)
                continue;
            if (checkReceived(buffer_.get(), n) != 0) {
                ++malformed_;
                continue;
            }
            const Message_t& m = *buffer_;
            std::lock_guard<std::mutex> lock(mu_);
            if (m.header.type == PT_EVENT && m.header.size == kHeaderSize + sizeof(MsgEvent_t)) {
                const auto& e = *payloadAs<MsgEvent_t>(m);
                events_.push_back(EventRecord{m.header.cpu, m.header.channel, m.header.subChannel, e.type, e.value,
                                              e.state, e.time});
            } else if (m.header.type == PT_LOG_MESSAGE) {
                const char* text = nullptr;
                uint32_t length = 0;
                if (logMessageText(m, n, &text, &length) == 0)
                    logs_.emplace_back(text, length);
                else
                    ++malformed_;
            } else {
                ++malformed_;
            }
        }
    }

    Channel& notifier_;
    std::unique_ptr<Message_t> buffer_;
    mutable std::mutex mu_;
    std::vector<EventRecord> events_;
    std::vector<std::string> logs_;
    std::atomic<bool> run_{true};
    std::atomic<uint64_t> malformed_{0};
    std::thread thread_;
};

// ---- the client -------------------------------------------------------------------------

// The driver's device path of a PCIe function (kcapsim numbers them in bus order).
inline std::string functionPath(uint32_t index)
{
    std::vector<std::string> paths;
    EnumerateDeviceInterfaces(paths);
    const std::string tag = "\\kcap" + std::to_string(index) + "bus";
    for (auto& p : paths)
        if (p.find(tag) != std::string::npos)
            return p;
    return std::string();
}

// One board function: its control, video-stream and notifier channels.
class MediaClient {
public:
    MediaClient() : message_(std::make_unique<Message_t>()) {}
    ~MediaClient() { close(); }
    MediaClient(const MediaClient&) = delete;
    MediaClient& operator=(const MediaClient&) = delete;

    // Maps function index, waits until its board program serves, builds the
    // channels and starts the readers. frameDir: where stream files go (empty:
    // none). 0, or the failing step's status.
    int open(uint32_t index, const std::string& frameDir, uint32_t readyMs = kReadyMs)
    {
        index_ = index;
        const std::string path = functionPath(index);
        if (path.empty())
            return -1;
        if (int r = device_.MapBoardDevice(path))
            return r;
        if (int r = WaitProcessorState(device_, readyMs, 3))
            return r;
        control_ = std::make_unique<ControlChannel>(&device_, "host");
        video_ = std::make_unique<VideoStreamChannel>(&device_, "host");
        notifier_ = std::make_unique<NotifierChannel>(&device_, "host");
        audio_ = std::make_unique<AudioStreamChannel>(&device_, "host");
        if (!control_->hasRings() || !video_->hasRings() || !notifier_->hasRings())
            return -1;
        // The board program takes up the control rings a little after it reports ready.
        if (int r = control_->waitAttached(readyMs))
            return r;
        frames_ = std::make_unique<FrameReader>(*video_, frameDir, "f" + std::to_string(index));
        events_ = std::make_unique<EventCollector>(*notifier_);
        return 0;
    }
    void close()
    {
        frames_.reset();
        events_.reset();
        audio_.reset();
        notifier_.reset();
        video_.reset();
        control_.reset();
        if (device_.IsOpen()) {
            device_.UnmapBoardDevice();
            device_.CloseBoardDevice();
        }
    }

    uint32_t index() const { return index_; }
    ControlChannel& control() { return *control_; }
    FrameReader& frames() { return *frames_; }
    EventCollector& events() { return *events_; }
    // The audio stream channel (nothing reads it unless a test does).
    AudioStreamChannel& audio() { return *audio_; }

    // One request and its reply: the reply's status (or the exchange's
    // failure). The reply stays in reply() until the next request.
    int request(uint32_t command, uint32_t type, const void* payload, uint32_t size, uint32_t channel = 0,
                uint32_t sub = 0)
    {
        std::lock_guard<std::mutex> lock(mu_);
        Message_t& m = *message_;
        std::memset(&m.header, 0, sizeof m.header);
        std::memset(m.payload, 0, std::max<uint32_t>(size, 1));
        m.header.type = type;
        m.header.size = kHeaderSize + size;
        m.header.command = command;
        m.header.board = kBoardNumber;
        m.header.channel = channel;
        m.header.subChannel = sub;
        if (payload && size)
            std::memcpy(m.payload, payload, size);
        return control_->transact(m, kReplyMs);
    }
    int null(uint32_t command, uint32_t channel = 0, uint32_t sub = 0)
    {
        return request(command, PT_NULL, nullptr, 1, channel, sub);
    }
    template <typename P>
    int set(uint32_t command, uint32_t type, const P& p, uint32_t channel = 0, uint32_t sub = 0)
    {
        return request(command, type, &p, sizeof p, channel, sub);
    }
    // A get request: PT_NULL in, the record out (when the reply carries it).
    template <typename P>
    int get(uint32_t command, uint32_t type, P& out, uint32_t channel = 0, uint32_t sub = 0)
    {
        const int r = null(command, channel, sub);
        if (r < 0)
            return r;
        if (reply().header.type != type || reply().header.size != kHeaderSize + sizeof(P))
            return IPC_PROTOCOL_ERROR;
        std::memcpy(&out, reply().payload, sizeof out);
        return r;
    }
    const Message_t& reply() const { return *message_; }

    // System.
    int systemStart() { return null(CMD_SYSTEM_START); }
    int systemStop() { return null(CMD_SYSTEM_STOP); }
    int systemInitialize() { return null(CMD_SYSTEM_INITIALIZE); }
    int systemDeInitialize() { return null(CMD_SYSTEM_DEINITIALIZE); }
    int reportSystemStatus() { return null(CMD_REPORT_SYSTEM_STATUS); }
    int getSystemStatus(MsgSystemStatus_t& s) { return get(CMD_GET_SYSTEM_STATUS, PT_SYSTEM_STATUS, s); }
    int getSystemDebug(MsgSystemDebug_t& d)
    {
        const int r = null(CMD_GET_HEAP_INFO);
        if (reply().header.type == PT_SYSTEM_DEBUG && reply().header.size == kHeaderSize + sizeof d)
            std::memcpy(&d, reply().payload, sizeof d);
        return r;
    }
    int setBoardParams(const MsgBoardParams_t& p) { return set(CMD_SET_BOARD_PARAMS, PT_BOARD_PARAMS, p); }
    int getBoardParams(MsgBoardParams_t& p) { return get(CMD_GET_BOARD_PARAMS, PT_BOARD_PARAMS, p); }
    int getBoardCaps(MsgBoardCaps_t& c) { return get(CMD_GET_BOARD_CAPS, PT_BOARD_CAPS, c); }

    // Video encoder streams (sub 0 main, 1 sub).
    int setEncoderParams(uint32_t ch, uint32_t sub, const MsgVideoEncoderParams_t& p)
    {
        return set(CMD_SET_VIDEO_ENCODER_PARAMS, PT_VIDEO_ENCODER_PARAMS, p, ch, sub);
    }
    int getEncoderParams(uint32_t ch, uint32_t sub, MsgVideoEncoderParams_t& p)
    {
        return get(CMD_GET_VIDEO_ENCODER_PARAMS, PT_VIDEO_ENCODER_PARAMS, p, ch, sub);
    }
    int setEncoderEnable(uint32_t ch, uint32_t sub, bool enable)
    {
        return set(CMD_SET_VIDEO_ENCODER_ENABLE, PT_ENABLE_CHANNEL, MsgEnableChannel_t{enable ? 1u : 0u}, ch, sub);
    }
    int getEncoderEnable(uint32_t ch, uint32_t sub, uint32_t& enable)
    {
        MsgEnableChannel_t e{};
        const int r = get(CMD_GET_VIDEO_ENCODER_ENABLE, PT_ENABLE_CHANNEL, e, ch, sub);
        enable = e.enable;
        return r;
    }
    int getEncoderCaps(MsgVideoEncoderCaps_t& c) { return get(CMD_GET_VIDEO_ENCODER_CAPS, PT_VIDEO_ENCODER_CAPS, c); }
    // Parameters, then enable: the usual way a host starts a stream.
    int startStream(uint32_t ch, uint32_t sub, const MsgVideoEncoderParams_t& p)
    {
        if (int r = setEncoderParams(ch, sub, p); r < 0)
            return r;
        return setEncoderEnable(ch, sub, true);
    }

    // Video inputs.
    int setVideoIn(uint32_t ch, const MsgVideoInParams_t& p)
    {
        return set(CMD_SET_VIDEO_IN_PARAMS, PT_VIDEO_IN_PARAMS, p, ch);
    }
    int getVideoIn(uint32_t ch, MsgVideoInParams_t& p) { return get(CMD_GET_VIDEO_IN_PARAMS, PT_VIDEO_IN_PARAMS, p, ch); }

    // Analytics.
    int setAnalytics(uint32_t ch, const MsgAnalyticsParams_t& p)
    {
        return set(CMD_SET_ANALYTICS_PARAMS, PT_ANALYTICS_PARAMS, p, ch);
    }
    int getAnalytics(uint32_t ch, MsgAnalyticsParams_t& p)
    {
        return get(CMD_GET_ANALYTICS_PARAMS, PT_ANALYTICS_PARAMS, p, ch);
    }
    int getAnalyticsCaps(MsgAnalyticsCaps_t& c) { return get(CMD_GET_ANALYTICS_CAPS, PT_ANALYTICS_CAPS, c); }

    // Decoder-chip registers; the chip is the request's channel.
    int setRegister(uint32_t chip, uint32_t page, uint32_t reg, uint32_t val)
    {
        return set(CMD_SET_TW2868_REG, PT_TW2868_REGISTER, MsgTw2868Register_t{page, reg, val}, chip);
    }
    int getRegister(uint32_t chip, uint32_t page, uint32_t reg, uint32_t& val)
    {
        const int r = set(CMD_GET_TW2868_REG, PT_TW2868_REGISTER, MsgTw2868Register_t{page, reg, 0}, chip);
        if (r >= 0 && reply().header.type == PT_TW2868_REGISTER &&
            reply().header.size == kHeaderSize + sizeof(MsgTw2868Register_t))
            val = payloadAs<MsgTw2868Register_t>(reply())->val;
        return r;
    }

    static constexpr uint32_t kBoardNumber = 7;

private:
    uint32_t index_ = 0;
    KcapDevice device_;
    std::unique_ptr<ControlChannel> control_;
    std::unique_ptr<VideoStreamChannel> video_;
    std::unique_ptr<NotifierChannel> notifier_;
    std::unique_ptr<AudioStreamChannel> audio_;
    std::unique_ptr<FrameReader> frames_;
    std::unique_ptr<EventCollector> events_;
    std::mutex mu_;
    std::unique_ptr<Message_t> message_;
};

// ---- the virtual PC ---------------------------------------------------------------------

// kcapsim with one board in a sim root of its own; the board roots' input
// states and core settings are written before the functions boot, the
// board programs run, and one client per function is opened.
struct SimOptions {
    std::string model = "8008";     // "8008" (one function) or "8032" (two)
    std::string inputs;             // etc/inputs.conf of every processor
    std::map<unsigned, std::string> inputsOf;  // ... or of one processor
    std::string coresConf;          // etc/cores.conf of every processor
    std::vector<std::string> args;  // further kcapsim arguments
    std::string timeScale = "0.5";
};

class MediaSim {
public:
    explicit MediaSim(SimOptions o) : opt_(std::move(o)) {}
    ~MediaSim() { stop(); }

    // Starts kcapsim and opens every function's client; "" or what failed.
    std::string start()
    {
        ::setenv("KCAP_SIM_ROOT", root_.path().c_str(), 1);
        // The board programs capture at the inputs' own rates.
        ::setenv("KCAP_CORES_SETTINGS", "capture_time_scale=1", 1);
        if (!::getenv("console_level"))
            ::setenv("console_level", "3", 1);
        const unsigned n = processors();
        for (unsigned p = 0; p < n; ++p) {
            const std::string br = boardRoot(root_.path(), 0, p);
            const auto own = opt_.inputsOf.find(p);
            if (own != opt_.inputsOf.end())
                writeInputs(br, own->second);
            else if (!opt_.inputs.empty())
                writeInputs(br, opt_.inputs);
            if (!opt_.coresConf.empty())
                writeWhole(br + "/etc/cores.conf", opt_.coresConf);
        }
        std::error_code ec;
        std::filesystem::create_directories(frameDir(), ec);
        sim_ = std::make_unique<kcap::test::Kcapsim>(root_.path());
        std::vector<std::string> args = {"--board", opt_.model, "--board-programs", "--time-scale", opt_.timeScale};
        args.insert(args.end(), opt_.args.begin(), opt_.args.end());
        if (!sim_->start(args))
            return "kcapsim did not start: " + sim_->output();
        for (unsigned p = 0; p < n; ++p) {
            clients_.push_back(std::make_unique<MediaClient>());
            if (int r = clients_.back()->open(p, frameDir()))
                return "function " + std::to_string(p) + " did not open: " + std::to_string(r) + "\n" + log(p);
        }
        return std::string();
    }
    int stop()
    {
        clients_.clear();
        if (!sim_)
            return -1;
        const int r = sim_->stop();
        sim_.reset();
        return r;
    }

    unsigned processors() const { return opt_.model == "8032" ? 2 : 1; }
    MediaClient& client(unsigned p = 0) { return *clients_.at(p); }
    const std::string& root() const { return root_.path(); }
    std::string boardRootOf(unsigned p) const { return boardRoot(root_.path(), 0, p); }
    std::string frameDir() const { return root_.path() + "/streams"; }
    // The board program's output of processor p.
    std::string log(unsigned p) const { return slurp(root_.path() + "/kcapapp.0." + std::to_string(p) + ".log"); }
    kcap::test::Kcapsim& sim() { return *sim_; }

private:
    SimOptions opt_;
    kcap::test::TempRoot root_;
    std::unique_ptr<kcap::test::Kcapsim> sim_;
    std::vector<std::unique_ptr<MediaClient>> clients_;
};

}  // namespace mediatest
