/*
 * Converts between 16-bit linear samples and 8-bit mu-law and A-law codes. The one-code functions
 * hold the arithmetic and the buffer overloads loop over them, so a change to the former reaches
 * both. Going from one law to the other passes through a linear sample. No state is kept between
 * calls, and the buffer functions return the number of bytes written.
 */
#include "media/AudioCodecs.h"

namespace {
constexpr int kULawBias = 0x84;
constexpr int kULawClip = 0x7F00;
}  // namespace

int G711::ULawDecode(uint8_t code) {
  const int u = ~code & 0xFF;
  // The bias is the implied leading bit, 128, plus half a step, 4. Taking it off again after the
  // shift makes code 0xFF decode to exactly 0.
  int t = ((u & 0x0F) << 3) + kULawBias;
  t <<= (u & 0x70) >> 4;
  return (u & 0x80) ? (kULawBias - t) : (t - kULawBias);
}

int G711::ALawDecode(uint8_t code) {
  const int a = code ^ 0x55;
  int t = (a & 0x0F) << 4;
  const int seg = (a & 0x70) >> 4;
  // Segment 0 has no implied leading bit and adds just half a step. The others add 0x108, the
  // leading bit plus that half step.
  if (seg == 0)
    t += 8;
  else
    t = (t + 0x108) << (seg - 1);
  return (a & 0x80) ? t : -t;
}

uint8_t G711::ULawEncode(short sample) {
  int v = sample;
  int mask = 0xFF;
  if (v < 0) {
    // The extra -1 maps -32768 to 32767, so both signs cover the same magnitudes.
    v = -v - 1;
    mask = 0x7F;
  }
  v += kULawBias;
  if (v > kULawClip) v = kULawClip;
  int seg = 0;
  while (seg < 7 && v > ((0x100 << seg) - 1)) ++seg;
  // For sample 1000, v is 1132, seg is 3 and the low four bits are 1. 0x31 ^ 0xFF gives 0xCE,
  // which decodes to 988.
  const int code = (seg << 4) | ((v >> (seg + 3)) & 0x0F);
  return uint8_t(code ^ mask);
}

uint8_t G711::ALawEncode(short sample) {
  int v = sample;
  int mask = 0xD5;
  if (v < 0) {
    v = -v - 1;
    mask = 0x55;
  }
  v >>= 3;  // 13-bit magnitude
  int seg = 0;
  while (seg < 8 && v > ((0x20 << seg) - 1)) ++seg;
  if (seg >= 8) return uint8_t(0x7F ^ mask);
  int code = seg << 4;
  // Segments 0 and 1 have the same step size, hence the same shift.
  code |= seg < 2 ? (v >> 1) & 0x0F : (v >> seg) & 0x0F;
  return uint8_t(code ^ mask);
}

uint8_t G711::ALawToULaw(uint8_t code) { return ULawEncode(short(ALawDecode(code))); }
uint8_t G711::ULawToALaw(uint8_t code) { return ALawEncode(short(ULawDecode(code))); }

unsigned G711::ULawDecode(short* dst, const unsigned char* src, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = short(ULawDecode(src[i]));
  return unsigned(2 * n);
}

unsigned G711::ALawDecode(short* dst, const unsigned char* src, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = short(ALawDecode(src[i]));
  return unsigned(2 * n);
}

// The source length is in bytes, not samples; an odd last byte is ignored.
unsigned G711::ULawEncode(unsigned char* dst, const short* src, size_t srcBytes) {
  const size_t n = srcBytes / 2;
  for (size_t i = 0; i < n; ++i) dst[i] = ULawEncode(src[i]);
  return unsigned(n);
}

unsigned G711::ALawEncode(unsigned char* dst, const short* src, size_t srcBytes) {
  const size_t n = srcBytes / 2;
  for (size_t i = 0; i < n; ++i) dst[i] = ALawEncode(src[i]);
  return unsigned(n);
}

unsigned G711::ALawToULaw(unsigned char* dst, const unsigned char* src, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = ALawToULaw(src[i]);
  return unsigned(n);
}

unsigned G711::ULawToALaw(unsigned char* dst, const unsigned char* src, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = ULawToALaw(src[i]);
  return unsigned(n);
}
