/*
 * Codes 16-bit samples as 4-bit IMA ADPCM and back. Both directions share the predictor and the
 * step index, and encoding ends each sample by decoding its own code, so the two ends stay in
 * step. The buffer forms start at a bit offset and take the low nibble of a byte first.
 */
#include <cstdlib>

#include "media/AudioCodecs.h"

namespace {
const int16_t kStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Indexed by the code without its sign: small codes shrink the step slowly, large ones raise it
// fast.
const int kIndexAdjust[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
}  // namespace

// From predictor 0 and index 0, code 7 adds 7 + 3 + 1 = 11 and moves the index to 8, where the
// step is 16.
int IMA_ADPCM::Decode(unsigned code) {
  if (stepIndex > kMaxStepIndex) stepIndex = kMaxStepIndex;
  const int step = kStepTable[stepIndex];
  int diff = step >> 3;
  if (code & 4) diff += step;
  if (code & 2) diff += step >> 1;
  if (code & 1) diff += step >> 2;
  int p = predictor;
  p = (code & 8) ? p - diff : p + diff;
  predictor = int16_t(Clamp(p, -32768, 32767));
  stepIndex = uint8_t(Clamp(int(stepIndex) + kIndexAdjust[code & 7], 0, kMaxStepIndex));
  return predictor;
}

// bitOffset must be a multiple of 4: 12 means the high nibble of byte 1. Returns bytes written,
// and bits beyond the last whole code are ignored.
unsigned IMA_ADPCM::Decode(short* dst, const unsigned char* src, int bitOffset, unsigned bitCount) {
  const unsigned codes = bitCount / 4;
  const unsigned char* p = src + bitOffset / 8;
  bool high = (bitOffset & 4) != 0;
  for (unsigned i = 0; i < codes; ++i) {
    const unsigned code = high ? (*p >> 4) & 0x0F : *p & 0x0F;
    dst[i] = short(Decode(code));
    if (high) ++p;
    high = !high;
  }
  return codes * 2;
}

// Subtracts step, half and quarter in turn. From the zero state, sample 10 gives code 5, which
// decodes to 8.
unsigned IMA_ADPCM::Encode(short sample) {
  if (stepIndex > kMaxStepIndex) stepIndex = kMaxStepIndex;
  int step = kStepTable[stepIndex];
  int diff = int(sample) - predictor;
  unsigned code = 0;
  if (diff < 0) {
    code = 8;
    diff = -diff;
  }
  if (diff > step) {
    code |= 4;
    diff -= step;
  }
  step >>= 1;
  if (diff > step) {
    code |= 2;
    diff -= step;
  }
  step >>= 1;
  if (diff > step) code |= 1;
  Decode(code);  // predictor and index exactly as the decoder sees them
  return code;
}

// Returns bits, not bytes. The other nibble of a shared byte is kept, so output can be appended in
// mid-byte.
unsigned IMA_ADPCM::Encode(unsigned char* dst, int bitOffset, const short* src, size_t srcBytes) {
  const size_t samples = (srcBytes & ~size_t(1)) / 2;
  unsigned char* p = dst + bitOffset / 8;
  bool high = (bitOffset & 4) != 0;
  for (size_t i = 0; i < samples; ++i) {
    const unsigned code = Encode(src[i]);
    if (high) {
      *p = uint8_t((*p & 0x0F) | (code << 4));
      ++p;
    } else {
      *p = uint8_t((*p & 0xF0) | code);
    }
    high = !high;
  }
  return unsigned(samples * 4);
}

// Picks the first step that covers the jump between the two samples: a difference of 100 gives
// index 28, step 107.
void IMA_ADPCM::EncodeInit(short first, short second) {
  predictor = first;
  int diff = std::abs(int(second) - int(first));
  if (diff > 32767) diff = 32767;
  if (diff < 8) {
    stepIndex = 0;
    return;
  }
  int idx = 1;
  while (idx < kMaxStepIndex && kStepTable[idx] < diff) ++idx;
  stepIndex = uint8_t(idx);
}
