/*
 * Converts between packed audio packets and 16-bit PCM. AudioDecompressor picks a route by codec:
 * G.711 and IMA ADPCM are decoded directly, G.726 uses a state kept between packets, and AAC goes
 * to an ipp or FFmpeg decoder object. AudioCompressor does the reverse for the codecs other than
 * AAC. Init must succeed before data is passed. IMA packets carry their starting state in a
 * header, and their decoding state is one global object, so two threads must not decode them at
 * the same time.
 */
#include <cstring>
#include <vector>

#include "ipp/Ipp.h"
#include "media/AudioCodecs.h"
#include "media/LibWrapper.h"

namespace {

// The IMA state sits in the last four header bytes: predictor at 28 and 29, step index at 30.
// Those bytes match the preamble of a WAV IMA block, so FFmpeg's decoder is given the packet from
// byte 28 on, while the built-in decoder starts at the codes after byte 32.
constexpr size_t kImaHeaderBytes = 32;
constexpr size_t kImaPredictorOffset = 28;
constexpr size_t kImaStepIndexOffset = 30;
constexpr size_t kAuHeaderBytes = 4;
constexpr int kFfmpegImaHeaderSkip = 28;

// Decoding state shared by every IMA ADPCM packet; each packet reloads it.
IMA_ADPCM g_imaDecoder;

// At 8000 samples a second the bits per code are the rate divided by 8000, so 16000 gives 2, 24000
// gives 3 and 40000 gives 5. The result is 4 for 32000 to 39999 and also for rates below 16000,
// including 0.
int G726BitsForRate(uint32_t bitRate) {
  const int32_t r = int32_t(bitRate);
  if (r >= 40000) return 5;
  if (r >= 24000 && r <= 31999) return 3;
  if (r >= 16000 && r <= 23999) return 2;
  return 4;
}

// Checks the RFC 3640 AU-header section with one 16-bit AU header; gives the
// access unit's size.
bool ParseAuHeader(const unsigned char* src, size_t srcBytes, size_t* auSize) {
  // The first two bytes hold the length of the header section in bits, and 0x0010 is 16, meaning
  // exactly one header. Packets with several access units are refused.
  if (srcBytes < kAuHeaderBytes || src[0] != 0x00 || src[1] != 0x10) return false;
  // The size is the upper 13 bits of the header; the low 3 are an index and are dropped. Bytes
  // 0x0B 0x40 give 11 * 32 + 8 = 360.
  const size_t size = (size_t(src[2]) << 5) | (src[3] >> 3);
  // Bytes after the access unit are tolerated, but a unit that is cut short is not.
  if (srcBytes < size + kAuHeaderBytes) return false;
  *auSize = size;
  return true;
}

AVCodecID CodecIdFor(MediaCodecType codec) {
  switch (codec) {
    case MediaCodec::MJPEG: return AV_CODEC_ID_MJPEG;
    case MediaCodec::H263: return AV_CODEC_ID_H263;
    case MediaCodec::MPEG4: return AV_CODEC_ID_MPEG4;
    case MediaCodec::H264: return AV_CODEC_ID_H264;
    case MediaCodec::H265: return AV_CODEC_ID_HEVC;
    case MediaCodec::G711U: return AV_CODEC_ID_PCM_MULAW;
    case MediaCodec::IMA_ADPCM: return AV_CODEC_ID_ADPCM_IMA_WAV;
    case MediaCodec::AAC: return AV_CODEC_ID_AAC;
    case MediaCodec::G726: return AV_CODEC_ID_ADPCM_G726;
    default: return AV_CODEC_ID_NONE;
  }
}

}  // namespace

// Builds the two-byte AudioSpecificConfig that a raw AAC decoder needs, as the packets carry no
// such data. The 4-bit frequency index straddles both bytes: 44100 has index 4 and gives 0x12
// 0x08, while 48000 has index 3 and gives 0x11 0x88. Unlisted rates get index 11, which stands for
// 8000 Hz.
void AacConfigFor(uint32_t sampleRate, uint8_t config[2]) {
  int index;
  switch (sampleRate) {
    case 16000: index = 8; break;
    case 32000: index = 5; break;
    case 44100: index = 4; break;
    case 48000: index = 3; break;
    default: index = 11; break;
  }
  // AAC-LC (object type 2), frequency index, one channel.
  config[0] = uint8_t((2 << 3) | (index >> 1));
  config[1] = uint8_t(((index & 1) << 7) | (1 << 3));
}

// ---------------------------------------------------------------------------

IPPAudioDecoder::IPPAudioDecoder() = default;

IPPAudioDecoder::~IPPAudioDecoder() { delete decoder_; }

// May be called again, as the old decoder is deleted first. After a failure decoder_ is null,
// which makes Decode return -1.
bool IPPAudioDecoder::Init(MediaCodecType codec, uint32_t sampleRate, uint32_t) {
  delete decoder_;
  decoder_ = nullptr;
  if (codec != MediaCodec::AAC) return false;
  uint8_t config[2];
  AacConfigFor(sampleRate, config);
  ipp::AudioCodecParams params;
  params.initData = config;
  params.initSize = sizeof config;
  decoder_ = new ipp::AacDecoder();
  if (decoder_->Init(params) != ipp::kStsOk) {
    delete decoder_;
    decoder_ = nullptr;
    return false;
  }
  return true;
}

// Returns the number of PCM bytes written or a negative status. The decoder is told the room in
// dst through bufferSize.
int IPPAudioDecoder::Decode(short* dst, size_t dstBytes, const unsigned char* src,
                            size_t srcBytes) {
  if (!decoder_) return -1;
  size_t auSize = 0;
  if (!ParseAuHeader(src, srcBytes, &auSize)) return -1;
  ipp::MediaData in;
  in.data = src + kAuHeaderBytes;
  in.size = auSize;
  ipp::AudioOutput out;
  out.data = reinterpret_cast<uint8_t*>(dst);
  out.bufferSize = dstBytes;
  const ipp::Status st = decoder_->GetFrame(&in, &out);
  if (st < 0) return st;
  return int(out.dataSize);
}

// ---------------------------------------------------------------------------

bool AVCodecAudioDecoder::Available(MediaCodecType codec) {
  return codec == MediaCodec::AAC && AVCodecLibrary().IsLoadedAndUsable() &&
         SWResampleLibrary().IsLoadedAndUsable() && AVCodecLibrary().av_mallocz &&
         AVCodecLibrary().av_channel_layout_default_fn;
}

AVCodecAudioDecoder::~AVCodecAudioDecoder() { Release(); }

// The FFmpeg free functions also null the pointers, so calling this twice does no harm. The
// extradata is not freed separately because it belongs to the context.
void AVCodecAudioDecoder::Release() {
  DecompAVCodecLib& lib = AVCodecLibrary();
  if (!lib.IsLoadedAndUsable()) return;
  if (resampler_) SWResampleLibrary().swr_free(&resampler_);
  if (frame_) lib.av_frame_free(&frame_);
  if (converted_) lib.av_frame_free(&converted_);
  if (packet_) lib.av_packet_free(&packet_);
  if (context_) lib.avcodec_free_context(&context_);
}

bool AVCodecAudioDecoder::Init(MediaCodecType codec, uint32_t sampleRate, uint32_t) {
  Release();
  if (!Available(codec)) return false;
  DecompAVCodecLib& lib = AVCodecLibrary();
  const AVCodec* decoder = lib.avcodec_find_decoder(CodecIdFor(codec));
  if (!decoder) return false;
  context_ = lib.avcodec_alloc_context3(decoder);
  if (!context_) return false;
  context_->sample_rate = int(sampleRate);
  lib.av_channel_layout_default_fn(&context_->ch_layout, 1);
  if (codec == MediaCodec::G726) context_->bits_per_coded_sample = 4;
  if (codec == MediaCodec::AAC) {
    uint8_t config[2];
    AacConfigFor(sampleRate, config);
    // Must come from FFmpeg's allocator because avcodec_free_context releases it. The zeroed
    // padding is required, as the config is read like a bitstream.
    context_->extradata =
        static_cast<uint8_t*>(lib.av_mallocz(sizeof config + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context_->extradata) return false;
    std::memcpy(context_->extradata, config, sizeof config);
    context_->extradata_size = sizeof config;
  }
  if (lib.avcodec_open2(context_, decoder, nullptr) < 0) {
    Release();
    return false;
  }
  frame_ = lib.av_frame_alloc();
  converted_ = lib.av_frame_alloc();
  packet_ = lib.av_packet_alloc();
  codec_ = codec;
  if (!frame_ || !converted_ || !packet_) {
    Release();
    return false;
  }
  return true;
}

int AVCodecAudioDecoder::Decode(short* dst, size_t dstBytes, const unsigned char* src,
                                size_t srcBytes) {
  if (!context_) return MediaError::NotReady;
  DecompAVCodecLib& lib = AVCodecLibrary();
  const unsigned char* data = src;
  size_t size = srcBytes;
  if (codec_ == MediaCodec::AAC) {
    size_t auSize = 0;
    if (!ParseAuHeader(src, srcBytes, &auSize)) return MediaError::NotReady;
    data = src + kAuHeaderBytes;
    size = auSize;
  } else if (codec_ == MediaCodec::IMA_ADPCM) {
    if (size < size_t(kFfmpegImaHeaderSkip)) return MediaError::NotReady;
    data += kFfmpegImaHeaderSkip;
    size -= kFfmpegImaHeaderSkip;
  }
  // The decoder reads a little past the end of its input: give it a padded copy.
  std::vector<uint8_t> padded(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  if (size) std::memcpy(padded.data(), data, size);
  // The packet only borrows this buffer. It is cleared again right after sending, before the
  // vector goes away.
  packet_->data = padded.data();
  packet_->size = int(size);
  int rc = lib.avcodec_send_packet(context_, packet_);
  packet_->data = nullptr;
  packet_->size = 0;
  if (rc < 0) return MediaError::NotReady;
  rc = lib.avcodec_receive_frame(context_, frame_);
  if (rc == AVERROR(EAGAIN)) return int(srcBytes);
  if (rc < 0) return MediaError::NotReady;

  const AVFrame* pcm = frame_;
  if (frame_->format != AV_SAMPLE_FMT_S16) {
    SWResampleDecompLib& swr = SWResampleLibrary();
    // Built at the first frame that is not already interleaved 16-bit and kept until Release, so
    // it is tied to the format, rate and layout of that first frame.
    if (!resampler_) {
      if (swr.swr_alloc_set_opts2(&resampler_, &context_->ch_layout, AV_SAMPLE_FMT_S16,
                                  context_->sample_rate, &frame_->ch_layout,
                                  AVSampleFormat(frame_->format), frame_->sample_rate, 0,
                                  nullptr) < 0 ||
          swr.swr_init(resampler_) < 0) {
        lib.av_frame_unref(frame_);
        return MediaError::NotReady;
      }
    }
    lib.av_frame_unref(converted_);
    converted_->format = AV_SAMPLE_FMT_S16;
    converted_->sample_rate = context_->sample_rate;
    // A plain struct copy that may share memory with the context's layout. It is blanked after the
    // conversion so that unreferencing converted_ cannot free what the context still uses.
    converted_->ch_layout = context_->ch_layout;
    rc = swr.swr_convert_frame(resampler_, converted_, frame_);
    converted_->ch_layout = AVChannelLayout{};  // borrowed from the context
    if (rc < 0) {
      lib.av_frame_unref(frame_);
      return MediaError::NotReady;
    }
    pcm = converted_;
  }
  // Two bytes per sample and channel: a 1024-sample mono frame needs 2048 bytes. If dst is
  // smaller, nothing is copied and the call fails, but the frames are still released below.
  const size_t bytes = size_t(pcm->nb_samples) * size_t(context_->ch_layout.nb_channels) * 2;
  int result = MediaError::NotReady;
  if (bytes <= dstBytes) {
    std::memcpy(dst, pcm->data[0], bytes);
    result = int(bytes);
  }
  lib.av_frame_unref(frame_);
  lib.av_frame_unref(converted_);
  return result;
}

// ---------------------------------------------------------------------------

void AudioDecompressor::Clear() {
  // Drops the pointers without deleting them, so it suits only an object that owns nothing yet.
  // Reset deletes first and then comes here.
  decoder = nullptr;
  g726 = nullptr;
  codec = 0;
  sampleRate = 0;
  bitRate = 0;
}

void AudioDecompressor::Reset() {
  delete decoder;
  delete g726;
  Clear();
}

// The three values are stored first because Reinit compares against them to decide whether
// anything changed.
bool AudioDecompressor::Init(MediaCodecType c, uint32_t rate, uint32_t bits) {
  codec = c;
  sampleRate = rate;
  bitRate = bits;
  switch (c) {
    case MediaCodec::G711U:
    case MediaCodec::IMA_ADPCM: return true;
    case MediaCodec::AAC: {
      delete decoder;
      decoder = nullptr;
      // The ipp decoder has priority and FFmpeg is tried only if ipp does not accept the codec. If
      // the chosen one fails to initialise, the other is not tried.
      if (IPPAudioDecoder::Accepts(c))
        decoder = new IPPAudioDecoder();
      else if (AVCodecAudioDecoder::Available(c))
        decoder = new AVCodecAudioDecoder();
      if (!decoder) return false;
      if (decoder->Init(c, rate, bits)) return true;
      // Also wipes the stored codec and rates, so a later Reinit with the same values tries again
      // instead of reporting success.
      Reset();
      return false;
    }
    case MediaCodec::G726:
      delete g726;
      g726 = new G726State;
      G726Reset(g726, G726Coding::Linear, G726BitsForRate(bits));
      return true;
    default: Reset(); return false;
  }
}

bool AudioDecompressor::Reinit(MediaCodecType c, uint32_t rate, uint32_t bits) {
  // With unchanged settings the decoder is left alone, which keeps the history that AAC and G.726
  // carry from packet to packet.
  if (c == codec && rate == sampleRate && bits == bitRate) return true;
  Reset();
  return Init(c, rate, bits);
}

int AudioDecompressor::Decode(short* dst, size_t dstBytes, const unsigned char* src,
                              size_t srcBytes) {
  if (!dst || !src || srcBytes < 4) return -1;
  switch (codec) {
    case MediaCodec::G711U:
      // Each byte expands to one 16-bit sample, so 160 bytes need room for 320.
      if (dstBytes < 2 * srcBytes) return -1;
      return int(G711::ULawDecode(dst, src, srcBytes));
    // Each code byte holds two samples and so becomes four bytes of PCM, giving 4 * (srcBytes -
    // 32). A 160-byte packet has 128 code bytes and needs 512.
    case MediaCodec::IMA_ADPCM: {
      // A packet shorter than its header always fails (unsigned arithmetic).
      if (dstBytes < 4 * srcBytes - 128) return -1;
      // The index comes from the packet and selects a quantiser step, so values above the maximum
      // are refused before they reach the decoder state.
      const uint8_t index = src[kImaStepIndexOffset];
      if (index > IMA_ADPCM::kMaxStepIndex) return -1;
      g_imaDecoder.predictor =
          int16_t(uint16_t(src[kImaPredictorOffset]) | uint16_t(src[kImaPredictorOffset + 1] << 8));
      g_imaDecoder.stepIndex = index;
      // Position and length are given in bits: decoding starts at bit 256, and a 160-byte packet
      // leaves 1280 - 256 = 1024 bits.
      return int(g_imaDecoder.Decode(dst, src, int(kImaHeaderBytes * 8),
                                     unsigned(8 * srcBytes - kImaHeaderBytes * 8)));
    }
    case MediaCodec::AAC:
      if (!decoder) return -1;
      return decoder->Decode(dst, dstBytes, src, srcBytes);
    case MediaCodec::G726: {
      if (!g726) return -1;
      // Rounds down, so leftover bits at the end are ignored: 100 bytes at 3 bits per code give
      // 266 codes and need 532 bytes of output.
      const size_t codes = 8 * srcBytes / size_t(g726->bits);
      if (dstBytes < 2 * codes) return -1;
      return int(G726Decode(g726, dst, src, codes));
    }
    default: return -1;
  }
}

// ---------------------------------------------------------------------------

AudioCompressor::~AudioCompressor() { delete g726_; }

// G.726 is fixed at 4 bits per code, so the receiving AudioDecompressor needs a bit rate that maps
// to 4, such as 32000. An unsupported codec returns false, and Encode then returns 0.
bool AudioCompressor::Init(MediaCodecType codec) {
  delete g726_;
  g726_ = nullptr;
  codec_ = codec;
  switch (codec) {
    case MediaCodec::G711U:
    case MediaCodec::IMA_ADPCM: return true;
    case MediaCodec::G726:
      g726_ = new G726State;
      G726Reset(g726_, G726Coding::Linear, 4);
      return true;
    default: return false;
  }
}

// Returns the bytes written. There is no size for dst, so the caller must provide enough: half of
// srcBytes for G.711, and 32 plus a quarter of srcBytes for IMA.
int AudioCompressor::Encode(const short* src, size_t srcBytes, unsigned char* dst) {
  switch (codec_) {
    case MediaCodec::G711U: return int(G711::ULawEncode(dst, src, srcBytes));
    case MediaCodec::IMA_ADPCM: {
      // The state is fresh for each packet and seeded from its first two samples, so a lost packet
      // does not disturb the next. With one sample it serves as both seeds, and with none both are
      // 0.
      IMA_ADPCM state;
      const size_t samples = srcBytes / 2;
      const short first = samples > 0 ? src[0] : 0;
      const short second = samples > 1 ? src[1] : first;
      state.EncodeInit(first, second);
      // Zeroes the whole header first, so the bytes not set below have a defined value.
      std::memset(dst, 0, kImaHeaderBytes);
      // Low byte first, the order in which AudioDecompressor::Decode puts the predictor together.
      dst[kImaPredictorOffset] = uint8_t(uint16_t(state.predictor) & 0xFF);
      dst[kImaPredictorOffset + 1] = uint8_t(uint16_t(state.predictor) >> 8);
      dst[kImaStepIndexOffset] = state.stepIndex;
      const unsigned bits = state.Encode(dst + kImaHeaderBytes, 0, src, srcBytes);
      // Rounds the bit count up to whole bytes. For 640 bytes of PCM, 320 samples make 1280 bits,
      // or 160 bytes, and the packet is 192 bytes long.
      return int(kImaHeaderBytes + (bits + 7) / 8);
    }
    case MediaCodec::G726:
      if (!g726_) return 0;
      // The encoder counts in bits, so 160 samples at 4 bits give 640 bits and a result of 80
      // bytes.
      return int((G726Encode(g726_, dst, src, srcBytes / 2) + 7) / 8);
    default: return 0;
  }
}
