// What the control centre's audio and recording tests judge media by: the PC's
// sound output as a paced WAV sink, the board's tone per input, the dominant
// frequency of samples, and G.711 mu-law decoded by libavcodec.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "boardaudio/audio.h"

namespace cctest {

// Gives this process an ALSA configuration whose default PCM is the board
// audio plugin's paced playback sink below dir (set before PortAudio starts).
// Returns the WAV file the sink writes. The plugin is the default PCM itself,
// not behind "plug": through "plug" a client writing by mmap (PortAudio does)
// sees the sink stop once its buffer was filled to the last frame.
inline std::string UseAlsaSink(const std::string& dir) {
  ::mkdir(dir.c_str(), 0755);
  const std::string conf = dir + "/asound.conf";
  std::ofstream(conf) << "pcm_type.kcap { lib \"" << KCAP_ALSA_PLUGIN << "\" }\n"
                      << "pcm.!default {\n\ttype kcap\n\troot \"" << dir << "\"\n\tcard 0\n\tdevice 1\n}\n";
  ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  return boardaudio::sinkPath(dir, 0);
}

// The samples the sink holds so far (mono).
inline std::vector<int16_t> SinkSamples(const std::string& wav) {
  boardaudio::Wav w;
  std::string error;
  if (!boardaudio::readWav(wav, w, &error) || w.channels != 1) return {};
  return w.samples;
}

// The tone of a board input: audio channel c of a processor reads slot
// (c + 1) mod 16 of the board's source, whose default tone is 250 + 187.5 x slot Hz.
inline double ToneOf(uint32_t boardChannel) { return boardaudio::defaultToneHz((boardChannel % 16 + 1) % 16); }

// The frequency of the largest DFT bin of n samples (bins rate / n Hz apart).
inline double PeakHz(const int16_t* s, size_t n, double rate) {
  std::vector<double> c(n), si(n);
  for (size_t i = 0; i < n; ++i) {
    c[i] = std::cos(2 * M_PI * double(i) / double(n));
    si[i] = std::sin(2 * M_PI * double(i) / double(n));
  }
  double best = 0;
  size_t bestK = 0;
  for (size_t k = 1; k < n / 2; ++k) {
    double re = 0, im = 0;
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
      re += s[i] * c[at];
      im -= s[i] * si[at];
      at += k;
      if (at >= n) at -= n;
    }
    const double p = re * re + im * im;
    if (p > best) best = p, bestK = k;
  }
  return double(bestK) * rate / double(n);
}

// The dominant frequency of the last n samples (0 when there are fewer).
inline double TailPeakHz(const std::vector<int16_t>& s, size_t n, double rate) {
  if (s.size() < n) return 0;
  return PeakHz(s.data() + (s.size() - n), n, rate);
}

// G.711 mu-law packets decoded by libavcodec, one after the other.
inline std::vector<int16_t> DecodeMulaw(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<int16_t> out;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PCM_MULAW);
  if (codec == nullptr) return out;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = 8000;
  av_channel_layout_default(&ctx->ch_layout, 1);
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return out;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (const std::vector<uint8_t>& p : packets) {
    if (p.empty() || av_new_packet(pkt, int(p.size())) < 0) continue;
    std::memcpy(pkt->data, p.data(), p.size());
    if (avcodec_send_packet(ctx, pkt) >= 0)
      while (avcodec_receive_frame(ctx, frame) >= 0) {
        const int16_t* samples = reinterpret_cast<const int16_t*>(frame->data[0]);
        out.insert(out.end(), samples, samples + frame->nb_samples);
      }
    av_packet_unref(pkt);
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

}  // namespace cctest
