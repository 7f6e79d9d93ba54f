// ITU-T G.726 ADPCM at 2, 3, 4 and 5 bits per code.
#include <cstdlib>
#include <cstring>

#include "media/AudioCodecs.h"

namespace {

// One set per bit rate. The per-code tables are symmetric: a code and its bitwise complement share
// an entry, as 3 and 12 do at 4 bits, because the sign is handled apart from the magnitude.
struct Tables {
  const int* quant;   // decision levels of the quantiser (log domain)
  int quantSize;
  const int* dqln;    // inverse quantiser output per code
  const int* w;       // scale-factor multipliers per code (already x32)
  const int* f;       // transition weights per code
  bool zeroCode;      // the lowest interval maps to the "zero" code
};

// 16 kbit/s
const int kQ16[1] = {261};
const int kDqln16[4] = {116, 365, 365, 116};
const int kW16[4] = {-704, 14048, 14048, -704};
const int kF16[4] = {0, 0xE00, 0xE00, 0};
// 24 kbit/s
const int kQ24[3] = {8, 218, 331};
const int kDqln24[8] = {-2048, 135, 273, 373, 373, 273, 135, -2048};
const int kW24[8] = {-128, 960, 4384, 18624, 18624, 4384, 960, -128};
const int kF24[8] = {0, 0x200, 0x400, 0xE00, 0xE00, 0x400, 0x200, 0};
// 32 kbit/s
const int kQ32[7] = {-124, 80, 178, 246, 300, 349, 400};
const int kDqln32[16] = {-2048, 4, 135, 213, 273, 323, 373, 425,
                         425,   373, 323, 273, 213, 135, 4,   -2048};
const int kW32[16] = {-384, 576, 1312, 2048, 3584, 6336, 11360, 35904,
                      35904, 11360, 6336, 3584, 2048, 1312, 576, -384};
const int kF32[16] = {0, 0, 0, 0x200, 0x200, 0x200, 0x600, 0xE00,
                      0xE00, 0x600, 0x200, 0x200, 0x200, 0, 0, 0};
// 40 kbit/s
const int kQ40[15] = {-122, -16, 68, 139, 198, 250, 298, 339, 378, 413, 445, 475, 502, 528, 553};
const int kDqln40[32] = {-2048, -66, 28,  104, 169, 224, 274, 318, 358, 395, 429,
                         459,   488, 514, 539, 566, 566, 539, 514, 488, 459, 429,
                         395,   358, 318, 274, 224, 169, 104, 28,  -66, -2048};
const int kW40[32] = {448,   448,   768,   1248,  1280,  1312,  1856,  3200,  4512,  5728,  7008,
                      8960,  11456, 14080, 16928, 22272, 22272, 16928, 14080, 11456, 8960,  7008,
                      5728,  4512,  3200,  1856,  1312,  1280,  1248,  768,   448,   448};
const int kF40[32] = {0,     0,     0,     0,     0,     0x200, 0x200, 0x200, 0x200, 0x200, 0x400,
                      0x600, 0x800, 0xA00, 0xC00, 0xC00, 0xC00, 0xC00, 0xA00, 0x800, 0x600, 0x400,
                      0x200, 0x200, 0x200, 0x200, 0x200, 0,     0,     0,     0,     0};

// Any bit count other than 2, 3 or 5 gets the 4-bit tables.
const Tables& TablesFor(int bits) {
  static const Tables t16{kQ16, 1, kDqln16, kW16, kF16, false};
  static const Tables t24{kQ24, 3, kDqln24, kW24, kF24, true};
  static const Tables t32{kQ32, 7, kDqln32, kW32, kF32, true};
  static const Tables t40{kQ40, 15, kDqln40, kW40, kF40, true};
  switch (bits) {
    case 2: return t16;
    case 3: return t24;
    case 5: return t40;
    default: return t32;
  }
}

// Number of significant bits of a non-negative value (0 for 0), up to 15.
int BitLength(int v) {
  // 255 gives 8 and 256 gives 9. The cap keeps the result within a 4-bit exponent.
  int n = 0;
  while (n < 15 && v >= (1 << n)) ++n;
  return n;
}

// Index of the first table entry above val.
int Quan(int val, const int* table, int size) {
  // A value at or above every entry returns size, the outermost interval.
  int i = 0;
  while (i < size && val >= table[i]) ++i;
  return i;
}

// Multiplies a predictor coefficient by a value in the floating format.
int FMult(int an, int srn) {
  // srn holds a 4-bit exponent above a 6-bit mantissa, with the sign carried by the int itself.
  // The coefficient is brought to the same shape here, so the product needs just a small multiply
  // and a shift.
  const int anmag = an > 0 ? an : ((-an) & 0x1FFF);
  const int anexp = BitLength(anmag) - 6;
  // Scales the coefficient to a mantissa of 32 to 63; zero takes 32, as there is no leading bit to
  // align.
  const int anmant = anmag == 0 ? 32 : anexp >= 0 ? anmag >> anexp : anmag << -anexp;
  const int wanexp = anexp + ((srn >> 6) & 0xF) - 13;
  const int wanmant = (anmant * (srn & 077) + 0x30) >> 4;
  const int r = wanexp >= 0 ? ((wanmant << wanexp) & 0x7FFF) : (wanmant >> -wanexp);
  // The XOR is negative exactly when the two signs differ.
  return ((an ^ srn) < 0) ? -r : r;
}

// Sums the six products of b and the past differences. The result is not halved yet: callers need
// it whole to add the pole part and halved for dqsez.
int PredictorZero(const G726State* s) {
  int sezi = 0;
  for (int i = 0; i < 6; ++i) sezi += FMult(s->b[i] >> 2, s->dq[i]);
  return sezi;
}

int PredictorPole(const G726State* s) {
  return FMult(s->a[1] >> 2, s->sr[1]) + FMult(s->a[0] >> 2, s->sr[0]);
}

int StepSize(const G726State* s) {
  // From 256 up the fast factor yu is used alone. Below that, y is a blend that moves from the
  // slow factor yl towards yu as ap grows.
  if (s->ap >= 256) return s->yu;
  int y = s->yl >> 6;
  const int dif = s->yu - y;
  const int al = s->ap >> 2;
  // The two branches round the correction towards zero; a plain right shift of a negative product
  // would round it away from zero.
  if (dif > 0)
    y += (dif * al) >> 6;
  else if (dif < 0)
    y += (dif * al + 0x3F) >> 6;
  return y;
}

// Works on the base-2 logarithm of |d| in units of 1/128, so dividing by the step size becomes a
// subtraction. With d = 100 and y = 544, dl is 840 and dln is 704, above every 4-bit level, so i
// is 7. For d = -100 the code is 15 - 7 = 8.
int Quantize(int d, int y, const Tables& t) {
  const int dqm = std::abs(d);
  const int exp = BitLength(dqm >> 1);
  const int mant = ((dqm << 7) >> exp) & 0x7F;
  const int dl = (exp << 7) + mant;
  const int dln = dl - (y >> 2);
  const int i = Quan(dln, t.quant, t.quantSize);
  const int top = (t.quantSize << 1) + 1;
  if (d < 0) return top - i;
  // With zeroCode set, a non-negative d in the lowest interval takes the all-ones code, so code 0
  // is not produced at those rates.
  if (i == 0 && t.zeroCode) return top;
  return i;
}

// Reconstructed difference in sign-magnitude form (negative: value - 0x8000).
int Reconstruct(bool sign, int dqln, int y) {
  // Adds back the scale that Quantize subtracted, still in the log domain.
  const int dql = dqln + (y >> 2);
  // Below one unit the magnitude is zero but the sign is kept: -0x8000 is negative zero, and
  // Update tells it from 0.
  if (dql < 0) return sign ? -0x8000 : 0;
  const int dex = (dql >> 7) & 15;
  const int dqt = 128 + (dql & 127);
  // Turns the logarithm back into a linear magnitude. Code 7 at 4 bits with y = 544 has dql 561,
  // so dex is 4, dqt is 177 and dq is 22.
  const int dq = (dqt << 7) >> (14 - dex);
  return sign ? dq - 0x8000 : dq;
}

// 16-bit two's complement sums of the sign-magnitude difference and an
// estimate, as the recommendation forms them.
int Wrap16(int v) { return int16_t(uint16_t(v & 0xFFFF)); }
// For a negative dq the low 15 bits are the magnitude, so masking replaces negation.
int AddSr(int dq, int se) { return Wrap16(dq < 0 ? se - (dq & 0x7FFF) : se + dq); }
int AddDqSez(int dq, int sez) { return Wrap16(dq < 0 ? sez - (dq & 0x7FFF) : sez + dq); }

// Builds the format FMult reads. 100 has exponent 7 and mantissa 50, giving 448 + 50 = 498.
// Subtracting 0x400 for negatives leaves the low ten bits as they were.
int ToFloat(int mag, bool negative) {
  const int exp = BitLength(mag);
  const int v = (exp << 6) + ((mag << 6) >> exp);
  return negative ? v - 0x400 : v;
}

// Adapts all predictor and scale state after one code. Encoder and decoder must call it with the
// same values, or their predictions drift apart. The y passed in, and the estimates behind sr and
// dqsez, must come from the state before this call.
void Update(G726State* s, int y, int wi, int fi, int dq, int sr, int dqsez) {
  const int pk0 = dqsez < 0 ? 1 : 0;
  const int mag = dq & 0x7FFF;

  // Transition detection.
  const int ylint = s->yl >> 15;
  const int ylfrac = (s->yl >> 10) & 0x1F;
  const int thr1 = (32 + ylfrac) << ylint;
  // The threshold follows the slow scale factor and stops growing once ylint passes 9. The next
  // line takes three quarters of it.
  const int thr2 = ylint > 9 ? 31 << 10 : thr1;
  const int dqthr = (thr2 + (thr2 >> 1)) >> 1;
  const int tr = (s->td != 0 && mag > dqthr) ? 1 : 0;

  // Scale factor adaptation.
  int yu = y + ((wi - y) >> 5);
  // The limits bound the step size that both sides use for the next sample.
  if (yu < 544) yu = 544;
  if (yu > 5120) yu = 5120;
  s->yu = yu;
  // yl is a slow average of yu at 64 times its scale, so for a constant yu it settles near 64 *
  // yu.
  s->yl += yu + ((-s->yl) >> 6);

  // Stays 0 on a transition, which also clears the tone flag below.
  int a2p = 0;
  if (tr == 1) {
    s->a[0] = s->a[1] = 0;
    for (int& b : s->b) b = 0;
  } else {
    const int pks1 = pk0 ^ s->pk[0];
    // Leaks 1/128 of a[1]. The correction after it reads the old a[0], so a[0] must not be changed
    // before a2p is finished.
    a2p = s->a[1] - (s->a[1] >> 7);
    // A zero sum carries no sign to learn from, so in that case the coefficients just leak.
    if (dqsez != 0) {
      const int fa1 = pks1 ? s->a[0] : -s->a[0];
      if (fa1 < -8191)
        a2p -= 0x100;
      else if (fa1 > 8191)
        a2p += 0xFF;
      else
        a2p += fa1 >> 5;
      if (pk0 ^ s->pk[1]) {
        if (a2p <= -12160)
          a2p = -12288;
        else if (a2p >= 12416)
          a2p = 12288;
        else
          a2p -= 0x80;
      } else if (a2p <= -12416) {
        a2p = -12288;
      } else if (a2p >= 12160) {
        a2p = 12288;
      } else {
        a2p += 0x80;
      }
    }
    s->a[1] = a2p;

    s->a[0] -= s->a[0] >> 8;
    if (dqsez != 0) s->a[0] += pks1 == 0 ? 192 : -192;
    // The limit on a[0] depends on the new a2p: the larger a2p is, the less a[0] may be. This
    // keeps the pole predictor stable.
    const int a1ul = 15360 - a2p;
    if (s->a[0] < -a1ul)
      s->a[0] = -a1ul;
    else if (s->a[0] > a1ul)
      s->a[0] = a1ul;

    for (int i = 0; i < 6; ++i) {
      s->b[i] -= s->b[i] >> 8;  // the same leak at every rate, as FFmpeg decodes 40 kbit/s
      // Compares signs with the past differences, so it has to run before the history is shifted
      // below.
      if (mag) s->b[i] += ((dq ^ s->dq[i]) >= 0) ? 128 : -128;
    }
  }

  // Runs from the oldest entry down, so that no value is overwritten before it is moved.
  for (int i = 5; i > 0; --i) s->dq[i] = s->dq[i - 1];
  // ToFloat(0) would give mantissa 0; zero is stored as 0x20 instead, with its sign kept.
  if (mag == 0)
    s->dq[0] = dq >= 0 ? 0x20 : 0x20 - 0x400;
  else
    s->dq[0] = ToFloat(mag, dq < 0);

  s->sr[1] = s->sr[0];
  if (sr == 0)
    s->sr[0] = 0x20;
  else if (sr > 0)
    s->sr[0] = ToFloat(sr, false);
  else if (sr > -32768)
    s->sr[0] = ToFloat(-sr, true);
  else
    s->sr[0] = 0x20 - 0x400;

  s->pk[1] = s->pk[0];
  s->pk[0] = pk0;

  // Tone detection.
  s->td = (tr == 0 && a2p < -11776) ? 1 : 0;

  // Adaptation speed control.
  s->dms += (fi - s->dms) >> 5;
  // dml has four times the scale of dms, which is why dms is shifted by 2 when the two are
  // compared.
  s->dml += ((fi << 2) - s->dml) >> 7;
  // ap heads for 0x200 (fast) when the step is small, a tone is flagged or the short and long
  // averages differ by an eighth or more. Otherwise it decays towards 0 (slow).
  if (tr == 1)
    s->ap = 256;
  else if (y < 1536 || s->td == 1 || std::abs((s->dms << 2) - s->dml) >= (s->dml >> 3))
    s->ap += (0x200 - s->ap) >> 4;
  else
    s->ap += (-s->ap) >> 4;
}

int LawToLinear(int coding, int code) {
  return coding == G726Coding::ALaw ? G711::ALawDecode(uint8_t(code)) : G711::ULawDecode(uint8_t(code));
}

int LinearToLaw(int coding, int sample) {
  return coding == G726Coding::ALaw ? G711::ALawEncode(short(sample)) : G711::ULawEncode(short(sample));
}

// Synchronous tandem adjustment of the law output code.
int TandemAdjust(const G726State* s, int sr, int se, int y, int i, int bits, const Tables& t) {
  if (sr <= -32768) sr = -1;
  // sr is on the 14-bit scale. This multiplies it by 4 with its lowest bit dropped.
  const int sp = LinearToLaw(s->coding, (sr >> 1) << 3);
  const int dx = (LawToLinear(s->coding, sp) >> 2) - se;
  // Quantises the law output as a following encoder would. If that gives the same code, sp can
  // stand; otherwise it moves by one law step.
  const int id = Quantize(dx, y, t);
  if (id == i) return sp;
  const int sign = 1 << (bits - 1);
  // Flipping the sign bit puts codes in order of value: at 4 bits, 8 (most negative) becomes 0 and
  // 7 (most positive) becomes 15.
  const int im = i ^ sign;
  const int imx = id ^ sign;
  if (s->coding == G726Coding::ULaw) {
    // The re-encoded difference is too high, so step down: towards zero for positive codes, away
    // from it for negative ones. The special cases cross zero, as 0xFF to 0x7E does, or stop at
    // the end of the range.
    if (imx > im) {
      if (sp & 0x80) return sp == 0xFF ? 0x7E : sp + 1;
      return sp == 0 ? 0 : sp - 1;
    }
    if (sp & 0x80) return sp == 0x80 ? 0x80 : sp - 1;
    return sp == 0x7F ? 0xFE : sp + 1;
  }
  // The same moves for A-law. XOR with 0x55 undoes the bit inversion, so that adding or
  // subtracting 1 moves one step.
  if (imx > im) {
    if (sp & 0x80) return sp == 0xD5 ? 0x55 : (((sp ^ 0x55) - 1) ^ 0x55);
    return sp == 0x2A ? 0x2A : (((sp ^ 0x55) + 1) ^ 0x55);
  }
  if (sp & 0x80) return sp == 0xAA ? 0xAA : (((sp ^ 0x55) + 1) ^ 0x55);
  return sp == 0x55 ? 0xD5 : (((sp ^ 0x55) - 1) ^ 0x55);
}

}  // namespace

// Must run before the first code. 32 is zero in the floating format, and yl starts at 64 * 544 to
// agree with yu.
void G726Reset(G726State* s, int coding, int bits) {
  std::memset(s, 0, sizeof *s);
  s->coding = coding;
  s->bits = bits;
  for (int& v : s->dq) v = 32;
  s->sr[0] = s->sr[1] = 32;
  s->yl = 34816;
  s->yu = 544;
}

// Predicts, dequantises and then adapts. se and y are taken before Update and reused by
// TandemAdjust, which has to see the values this code was made with.
int G726DecodeCode(G726State* s, int code) {
  const int bits = s->bits < 2 || s->bits > 5 ? 4 : s->bits;
  const Tables& t = TablesFor(bits);
  const int i = code & ((1 << bits) - 1);
  const int sign = 1 << (bits - 1);
  const int sezi = PredictorZero(s);
  const int sez = sezi >> 1;
  const int se = (sezi + PredictorPole(s)) >> 1;
  const int y = StepSize(s);
  const int dq = Reconstruct((i & sign) != 0, t.dqln[i], y);
  const int sr = AddSr(dq, se);
  const int dqsez = AddDqSez(dq, sez);
  Update(s, y, t.w[i], t.f[i], dq, sr, dqsez);
  if (s->coding == G726Coding::Linear) {
    // Scales 14-bit sr back to 16 bits; the product can go past the range, hence the clamp.
    int v = sr * 4;
    return v < -32768 ? -32768 : v > 32767 ? 32767 : v;
  }
  return TandemAdjust(s, sr, se, y, i, bits, t);
}

// Runs the decoder's own steps on the code it has just chosen, so that both ends adapt from the
// quantised difference and not from the true one, which the decoder can't know.
int G726EncodeSample(G726State* s, int sample) {
  const int bits = s->bits < 2 || s->bits > 5 ? 4 : s->bits;
  const Tables& t = TablesFor(bits);
  int sl = s->coding == G726Coding::Linear ? sample : LawToLinear(s->coding, sample);
  sl >>= 2;  // 14-bit range
  const int sezi = PredictorZero(s);
  const int sez = sezi >> 1;
  const int se = (sezi + PredictorPole(s)) >> 1;
  const int d = sl - se;
  const int y = StepSize(s);
  const int i = Quantize(d, y, t);
  const int sign = 1 << (bits - 1);
  const int dq = Reconstruct((i & sign) != 0, t.dqln[i], y);
  const int sr = AddSr(dq, se);
  const int dqsez = AddDqSez(dq, sez);
  Update(s, y, t.w[i], t.f[i], dq, sr, dqsez);
  return i;
}

// Codes are packed from the low bit up. At 3 bits the third code takes the top two bits of byte 0
// and the lowest bit of byte 1. dst needs two bytes per code for linear output and one otherwise.
unsigned G726Decode(G726State* s, void* dst, const uint8_t* src, size_t codes) {
  const int bits = s->bits;
  uint32_t acc = 0;
  int have = 0;
  size_t in = 0;
  for (size_t n = 0; n < codes; ++n) {
    // Reads a byte just when the next code needs it, so src isn't read past its last used byte.
    while (have < bits) {
      acc |= uint32_t(src[in++]) << have;
      have += 8;
    }
    const int code = int(acc & ((1u << bits) - 1));
    acc >>= bits;
    have -= bits;
    const int v = G726DecodeCode(s, code);
    if (s->coding == G726Coding::Linear)
      static_cast<int16_t*>(dst)[n] = int16_t(v);
    else
      static_cast<uint8_t*>(dst)[n] = uint8_t(v);
  }
  return unsigned(codes * (s->coding == G726Coding::Linear ? 2 : 1));
}

unsigned G726Encode(G726State* s, uint8_t* dst, const void* src, size_t samples) {
  const int bits = s->bits;
  uint32_t acc = 0;
  int have = 0;
  size_t out = 0;
  for (size_t n = 0; n < samples; ++n) {
    const int in = s->coding == G726Coding::Linear ? static_cast<const int16_t*>(src)[n]
                                                   : static_cast<const uint8_t*>(src)[n];
    acc |= uint32_t(G726EncodeSample(s, in)) << have;
    have += bits;
    while (have >= 8) {
      dst[out++] = uint8_t(acc);
      acc >>= 8;
      have -= 8;
    }
  }
  // A partial last byte is padded with zero bits and not carried into the next call. A stream
  // split over calls should therefore break where samples * bits is a multiple of 8.
  if (have > 0) dst[out] = uint8_t(acc);
  // The result is in bits: 10 samples at 3 bits return 30 and fill 4 bytes.
  return unsigned(samples * bits);
}
