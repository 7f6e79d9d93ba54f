// Audio codecs and the audio decoder holder of the control centre.
#pragma once

#include <cstddef>
#include <cstdint>

#include "media/MediaTypes.h"

class G711 {
 public:
  static int ALawDecode(uint8_t code);
  // n counts one-byte codes, and each becomes a 16-bit sample: 160 codes need 320 bytes at dst.
  static unsigned ALawDecode(short* dst, const unsigned char* src, size_t n);
  static int ULawDecode(uint8_t code);
  static unsigned ULawDecode(short* dst, const unsigned char* src, size_t n);
  static uint8_t ALawEncode(short sample);
  // The size is in bytes, not samples: 320 bytes are 160 samples and give 160 codes.
  static unsigned ALawEncode(unsigned char* dst, const short* src, size_t srcBytes);
  static uint8_t ULawEncode(short sample);
  static unsigned ULawEncode(unsigned char* dst, const short* src, size_t srcBytes);
  static uint8_t ALawToULaw(uint8_t code);
  static unsigned ALawToULaw(unsigned char* dst, const unsigned char* src, size_t n);
  static uint8_t ULawToALaw(uint8_t code);
  static unsigned ULawToALaw(unsigned char* dst, const unsigned char* src, size_t n);
};

class IMA_ADPCM {
 public:
  // Together with stepIndex this is the whole codec state; a decoder that starts with other values
  // than the encoder had will drift from it.
  int16_t predictor = 0;
  uint8_t stepIndex = 0;  // 0-88

  int Decode(unsigned code);
  // Offset and length are in bits because a code takes four: a bitCount of 640 covers 160 codes in
  // 80 bytes.
  unsigned Decode(short* dst, const unsigned char* src, int bitOffset, unsigned bitCount);
  unsigned Encode(short sample);
  // Mixed units: the output position is in bits, the input length in bytes. 320 input bytes are
  // 160 samples and fill 640 bits.
  unsigned Encode(unsigned char* dst, int bitOffset, const short* src, size_t srcBytes);
  void EncodeInit(short first, short second);

  // The IMA step table has 89 entries, so an index above 88 would read past its end.
  static constexpr int kMaxStepIndex = 88;
};

// ITU-T G.726 state (coding: 0 u-law, 1 A-law, 2 linear 16-bit PCM).
struct G726State {
  int32_t coding;
  // Code width; at 8000 samples a second, 4 bits make 32 kbit/s.
  int32_t bits;
  int32_t a[2];
  int32_t ap;
  int32_t b[6];
  int32_t dml;
  int32_t dms;
  int32_t dq[6];
  int32_t pk[2];
  int32_t sr[2];
  int32_t td;
  int32_t yl;
  int32_t yu;
};
namespace G726Coding {
constexpr int ULaw = 0;
constexpr int ALaw = 1;
constexpr int Linear = 2;
}  // namespace G726Coding

// G726State has no default values, so this must run before the first code or sample of a stream.
void G726Reset(G726State* state, int coding, int bits);
// One code to one output value (a 16-bit sample, or a law byte).
int G726DecodeCode(G726State* state, int code);
// One input value (a 16-bit sample, or a law byte) to one code.
int G726EncodeSample(G726State* state, int sample);
// Decodes `codes` codes packed from bit 0 upward; returns the bytes written
// (2 per code for linear coding, 1 otherwise).
unsigned G726Decode(G726State* state, void* dst, const uint8_t* src, size_t codes);
// Encodes `samples` inputs into packed codes from bit 0; returns bits written.
unsigned G726Encode(G726State* state, uint8_t* dst, const void* src, size_t samples);

class IAudioDecoder {
 public:
  virtual ~IAudioDecoder() = default;
  virtual bool Init(MediaCodecType codec, uint32_t sampleRate, uint32_t bitRate) = 0;
  // dstBytes is the capacity in bytes although dst points to shorts: 1024 mono samples need 2048.
  virtual int Decode(short* dst, size_t dstBytes, const unsigned char* src, size_t srcBytes) = 0;
};

namespace ipp {
class AacDecoder;
}

class IPPAudioDecoder : public IAudioDecoder {
 public:
  IPPAudioDecoder();
  ~IPPAudioDecoder() override;
  bool Init(MediaCodecType codec, uint32_t sampleRate, uint32_t bitRate) override;
  int Decode(short* dst, size_t dstBytes, const unsigned char* src, size_t srcBytes) override;
  // Static, so a caller can test the codec before creating a decoder.
  static bool Accepts(MediaCodecType codec) { return codec == MediaCodec::AAC; }

 private:
  ipp::AacDecoder* decoder_ = nullptr;
};

// Forward declarations are enough for the pointers below and keep the FFmpeg headers out of this
// one.
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

class AVCodecAudioDecoder : public IAudioDecoder {
 public:
  AVCodecAudioDecoder() = default;
  // A copy would hold the same raw FFmpeg pointers, and both destructors would then release them.
  AVCodecAudioDecoder(const AVCodecAudioDecoder&) = delete;
  AVCodecAudioDecoder& operator=(const AVCodecAudioDecoder&) = delete;
  ~AVCodecAudioDecoder() override;
  bool Init(MediaCodecType codec, uint32_t sampleRate, uint32_t bitRate) override;
  int Decode(short* dst, size_t dstBytes, const unsigned char* src, size_t srcBytes) override;
  static bool Available(MediaCodecType codec);

 private:
  void Release();
  MediaCodecType codec_ = 0;
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* converted_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwrContext* resampler_ = nullptr;
};

// The 2-byte AAC-LC mono AudioSpecificConfig for a sample rate.
void AacConfigFor(uint32_t sampleRate, uint8_t config[2]);

class AudioDecompressor {
 public:
  void Clear();
  bool Init(MediaCodecType codec, uint32_t sampleRate, uint32_t bitRate);
  bool Reinit(MediaCodecType codec, uint32_t sampleRate, uint32_t bitRate);
  int Decode(short* dst, size_t dstBytes, const unsigned char* src, size_t srcBytes);
  void Reset();

  MediaCodecType Codec() const { return codec; }
  int G726Bits() const { return g726 ? g726->bits : 0; }
  bool HasDecoder() const { return decoder != nullptr; }

 private:
  IAudioDecoder* decoder = nullptr;
  // Zero is none of the MediaCodec codes, so it can stand for no codec chosen yet.
  MediaCodecType codec = 0;
  uint32_t sampleRate = 0;
  uint32_t bitRate = 0;
  G726State* g726 = nullptr;
};

class AudioCompressor {
 public:
  AudioCompressor() = default;
  AudioCompressor(const AudioCompressor&) = delete;
  AudioCompressor& operator=(const AudioCompressor&) = delete;
  ~AudioCompressor();
  bool Init(MediaCodecType codec);
  // There is no capacity argument, so the caller must provide room for the whole result; G.711
  // turns 320 source bytes into 160.
  int Encode(const short* src, size_t srcBytes, unsigned char* dst);

 private:
  MediaCodecType codec_ = MediaCodec::G711U;
  G726State* g726_ = nullptr;
};
