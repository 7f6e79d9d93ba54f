// An encoder channel's codec over libavcodec.
#include "video_codec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace cores {

namespace {

// Any idc not named here, known or not, ends as high.
const char* profileName(uint32_t idc)
{
    switch (idc) {
    case 66: return "baseline";
    case 77:
    case 88: return "main";  // extended is not offered by the coder: main is its nearest
    default: return "high";  // 100; 110 and 122 are coded as high at 8-bit 4:2:0
    }
}

int clampQp(int32_t v, int lo, int hi) { return std::min(hi, std::max(lo, static_cast<int>(v))); }

}  // namespace

int mjpegScale(int32_t qpMin, int32_t qpMax, int32_t qpInit)
{
    // A positive qpInit decides alone; otherwise the middle of the range does. The defaults 10, 40
    // and -1 give quality 25.
    int32_t quality = qpInit > 0 ? qpInit : (qpMin + qpMax) / 2;
    quality = std::min<int32_t>(100, std::max<int32_t>(1, quality));
    // Maps quality 100..1 onto scale 2..31, the other way round and rounded to nearest: 100 gives
    // 2, 25 gives 2 + 2224 / 99 = 24, and 1 gives 31.
    return clampQp(2 + ((100 - quality) * 29 + 49) / 99, 2, 31);
}

Reconfig reconfigNeeded(const CodecConfig& a, const CodecConfig& b)
{
    if (a.codec != b.codec || a.width != b.width || a.height != b.height || a.fpsMilli != b.fpsMilli ||
        a.preset != b.preset)
        return Reconfig::Reopen;
    // MJPEG quality comes from these three values alone, so a new profile, rate mode or bit rate
    // asks nothing of it.
    if (a.codec == VideoCodec::Mjpeg)
        return a.qpMin != b.qpMin || a.qpMax != b.qpMax || a.qpInit != b.qpInit ? Reconfig::Live : Reconfig::None;
    // qpInit is left out for H.264 because open() does not use it there.
    if (a.profile != b.profile || a.cbr != b.cbr || a.qpMin != b.qpMin || a.qpMax != b.qpMax)
        return Reconfig::Reopen;
    // Both sides have the same rate mode by now. CBR must reopen because its minimum rate is set
    // only in open(); setBitRate() leaves it alone.
    if (a.bitRate != b.bitRate)
        return a.cbr ? Reconfig::Reopen : Reconfig::Live;
    return Reconfig::None;
}

// Owns the three libav objects. A null ctx is what marks the channel as closed.
struct CodecChannel::Impl {
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* pkt = nullptr;
    int64_t pts = 0;

    ~Impl() { reset(); }
    // The free calls accept null and null the pointer, so this works after a partly failed open
    // and may be repeated. pts restarts because the next context counts its pictures afresh.
    void reset()
    {
        avcodec_free_context(&ctx);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        pts = 0;
    }
};

CodecChannel::CodecChannel() : impl_(std::make_unique<Impl>()) {}
CodecChannel::~CodecChannel() = default;

bool CodecChannel::isOpen() const { return impl_->ctx != nullptr; }
void CodecChannel::close() { impl_->reset(); }

bool CodecChannel::open(const CodecConfig& cfg)
{
    // The log level is global to the process, so it is set once and not per channel.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });  // no coder statistics in the board's output
    // Closed before the checks, so a failed open leaves no older codec running, though config()
    // already shows the new configuration.
    close();
    cfg_ = cfg;
    error_.clear();
    // 4:2:0 chroma has half the width and height, so both sides must be even.
    if (cfg.width == 0 || cfg.height == 0 || (cfg.width & 1) || (cfg.height & 1) || cfg.fpsMilli == 0) {
        error_ = "bad picture size or rate";
        return false;
    }
    // Asked for by name because the private options set below are those of libx264.
    const AVCodec* codec = cfg.codec == VideoCodec::H264 ? avcodec_find_encoder_by_name("libx264")
                                                         : avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec) {
        error_ = cfg.codec == VideoCodec::H264 ? "no libx264 encoder" : "no MJPEG encoder";
        return false;
    }
    Impl& m = *impl_;
    m.ctx = avcodec_alloc_context3(codec);
    m.frame = av_frame_alloc();
    m.pkt = av_packet_alloc();
    if (!m.ctx || !m.frame || !m.pkt) {
        error_ = "out of memory";
        close();
        return false;
    }
    AVCodecContext* c = m.ctx;
    c->width = static_cast<int>(cfg.width);
    c->height = static_cast<int>(cfg.height);
    // One tick is one picture, so encode() just counts pts up by 1: fpsMilli 29970 makes a tick of
    // 1000/29970 s, about 33.4 ms.
    c->time_base = AVRational{1000, static_cast<int>(cfg.fpsMilli)};
    c->framerate = AVRational{static_cast<int>(cfg.fpsMilli), 1000};
    c->thread_count = 1;
    // With no B-frames, and no lookahead under the zerolatency tune, a picture's packet is ready
    // as soon as it is sent; encode() relies on this.
    c->max_b_frames = 0;
    if (cfg.codec == VideoCodec::H264) {
        c->pix_fmt = AV_PIX_FMT_NV12;
        c->gop_size = 1 << 30;  // key frames are placed by the channel
        // The rate buffer is always on: the coder takes bit-rate changes only with it.
        c->bit_rate = cfg.bitRate;
        c->rc_max_rate = cfg.bitRate;  // VBR: the rate is a ceiling; CBR: also a floor (filler)
        // One second of the stream at this rate.
        c->rc_buffer_size = static_cast<int>(cfg.bitRate);
        c->qmin = clampQp(cfg.qpMin, 0, 51);
        // A maximum below the minimum is raised to it: 30 and 20 give 30..30.
        c->qmax = std::max(c->qmin, clampQp(cfg.qpMax, 0, 51));
        if (cfg.cbr) {
            c->rc_min_rate = cfg.bitRate;
            av_opt_set(c->priv_data, "nal-hrd", "cbr", 0);
        }
        av_opt_set(c->priv_data, "preset", cfg.preset.c_str(), 0);
        av_opt_set(c->priv_data, "tune", "zerolatency", 0);
        av_opt_set(c->priv_data, "profile", profileName(cfg.profile), 0);
        av_opt_set_int(c->priv_data, "forced-idr", 1, 0);
        // No key frames at scene cuts, which would upset the channel's own placing; parameter sets
        // are repeated at key frames, so a decoder can join at one.
        av_opt_set(c->priv_data, "x264-params", "scenecut=0:repeat-headers=1:annexb=1:bframes=0", 0);
    } else {
        c->pix_fmt = AV_PIX_FMT_YUVJ420P;
        c->flags |= AV_CODEC_FLAG_QSCALE;
        // Fixed quality is given in lambda units, hence the factor.
        c->global_quality = mjpegScale(cfg.qpMin, cfg.qpMax, cfg.qpInit) * FF_QP2LAMBDA;
    }
    int r = avcodec_open2(c, codec, nullptr);
    if (r < 0) {
        char text[128];
        av_strerror(r, text, sizeof text);
        error_ = std::string("codec open failed: ") + text;
        close();
        return false;
    }
    // av_frame_get_buffer needs the format and size set first.
    m.frame->format = c->pix_fmt;
    m.frame->width = c->width;
    m.frame->height = c->height;
    // H.264 pictures are sent in the caller's planes; MJPEG ones are made
    // planar in a buffer of the frame's own.
    if (cfg.codec != VideoCodec::H264 && av_frame_get_buffer(m.frame, 0) < 0) {
        error_ = "out of memory";
        close();
        return false;
    }
    return true;
}

void CodecChannel::setBitRate(uint32_t bitRate)
{
    // Stored even when closed, so a later reconfigNeeded() against config() compares with the new
    // rate.
    cfg_.bitRate = bitRate;
    if (AVCodecContext* c = impl_->ctx) {  // taken by the coder at its next frame
        c->bit_rate = bitRate;
        c->rc_max_rate = bitRate;
        c->rc_buffer_size = static_cast<int>(bitRate);
    }
}

bool CodecChannel::encode(const uint8_t* y, int yPitch, const uint8_t* uv, int uvPitch, bool key,
                          std::vector<uint8_t>* out, bool* isKey)
{
    Impl& m = *impl_;
    out->clear();
    *isKey = false;
    if (!m.ctx) {
        error_ = "codec not open";
        return false;
    }
    const int w = m.ctx->width, h = m.ctx->height;
    AVFrame* f = m.frame;
    if (cfg_.codec == VideoCodec::H264) {
        // The caller's planes as they are: the coder takes its own copy of
        // the picture while the frame is sent, so nothing is copied here.
        av_frame_unref(f);
        // Wrapped in buffers with an empty free function, the planes count as reference-counted;
        // without buffers, libavcodec would copy the picture on sending.
        auto keep = [](void*, uint8_t*) {};  // the planes stay the caller's
        f->buf[0] = av_buffer_create(const_cast<uint8_t*>(y), static_cast<size_t>(yPitch) * h, keep, nullptr,
                                     AV_BUFFER_FLAG_READONLY);
        f->buf[1] = av_buffer_create(const_cast<uint8_t*>(uv), static_cast<size_t>(uvPitch) * (h / 2), keep, nullptr,
                                     AV_BUFFER_FLAG_READONLY);
        if (!f->buf[0] || !f->buf[1]) {
            av_frame_unref(f);
            error_ = "out of memory";
            return false;
        }
        // av_frame_unref has reset these fields, so they are filled in again for each picture.
        f->format = m.ctx->pix_fmt;
        f->width = w;
        f->height = h;
        f->data[0] = const_cast<uint8_t*>(y);
        f->linesize[0] = yPitch;
        f->data[1] = const_cast<uint8_t*>(uv);
        f->linesize[1] = uvPitch;
    } else {
        // The coder may still hold the last picture's buffer; this then gives the frame a new one
        // instead of overwriting it.
        if (av_frame_make_writable(f) < 0) {
            error_ = "frame not writable";
            return false;
        }
        libyuv::CopyPlane(y, yPitch, f->data[0], f->linesize[0], w, h);
        // NV12 interleaves U and V in one plane, while the MJPEG format wants them apart, w / 2 by
        // h / 2 each.
        libyuv::SplitUVPlane(uv, uvPitch, f->data[1], f->linesize[1], f->data[2], f->linesize[2], w / 2, h / 2);
        f->quality = m.ctx->global_quality;
    }
    // The number is used up even if sending fails, so no two pictures share a pts.
    f->pts = m.pts++;
    // NONE leaves the picture type to the coder.
    f->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    int r = avcodec_send_frame(m.ctx, f);
    // Comes before the error check so that a failed send lets go of the planes too.
    if (cfg_.codec == VideoCodec::H264)
        av_frame_unref(f);  // the caller's planes are not held past this call
    if (r < 0) {
        error_ = "send failed";
        return false;
    }
    for (;;) {
        r = avcodec_receive_packet(m.ctx, m.pkt);
        // EAGAIN is the normal end: the coder wants the next picture. If it gave no packet, the
        // call still succeeds with out empty.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
            break;
        if (r < 0) {
            error_ = "receive failed";
            return false;
        }
        out->insert(out->end(), m.pkt->data, m.pkt->data + m.pkt->size);
        if (m.pkt->flags & AV_PKT_FLAG_KEY)
            *isKey = true;
        av_packet_unref(m.pkt);
    }
    return true;
}

}  // namespace cores
