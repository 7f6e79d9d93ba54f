/*
 * Provides the platform's base services: one-time initialisation, status texts, version and CPU
 * reports, and in-place image mirroring. CPU queries look at a process-wide override first and
 * fall back to the build target or the real processor when none is active. The three mirror entry
 * points differ just in channel count and share one template.
 */
#include "ipp/Ipp.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace ipp {
namespace {

std::atomic<bool> g_initDone{false};

struct CpuOverride {
  bool active = false;
  int type = 0;
  uint64_t features = 0;
  Status status = kStsOk;
};
CpuOverride g_cpu;

// Builds the mask from compiler builtins on x86 and returns 0 elsewhere. MOVBE, AES and CLMUL are
// not probed, so a clear bit for them says nothing about the processor.
uint64_t DetectFeatures() {
  uint64_t mask = 0;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("mmx")) mask |= kCpuMMX;
  if (__builtin_cpu_supports("sse")) mask |= kCpuSSE;
  if (__builtin_cpu_supports("sse2")) mask |= kCpuSSE2;
  if (__builtin_cpu_supports("sse3")) mask |= kCpuSSE3;
  if (__builtin_cpu_supports("ssse3")) mask |= kCpuSSSE3;
  if (__builtin_cpu_supports("sse4.1")) mask |= kCpuSSE41;
  if (__builtin_cpu_supports("sse4.2")) mask |= kCpuSSE42;
  if (__builtin_cpu_supports("avx")) mask |= kCpuAVX;
#endif
  return mask;
}

template <int Channels>
Status Mirror(uint8_t* data, int step, int width, int height, int axis) {
  if (!data) return kErrNullPtr;
  // step may exceed the packed row, and the padding is then left alone; a row of 10 pixels with 3
  // channels needs a step of at least 30.
  if (width <= 0 || height <= 0 || step < width * Channels) return kErrInvalidParams;
  if (axis < 0 || axis > 2) return kErrInvalidParams;
  const size_t rowBytes = static_cast<size_t>(width) * Channels;
  if (axis == 0 || axis == 2) {
    std::vector<uint8_t> tmp(rowBytes);
    // Rows are swapped from the outside in through one row of scratch memory. With height 5 the
    // pairs are 0-4 and 1-3, and the middle row stays put.
    for (int top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
      uint8_t* a = data + static_cast<ptrdiff_t>(top) * step;
      uint8_t* b = data + static_cast<ptrdiff_t>(bottom) * step;
      std::memcpy(tmp.data(), a, rowBytes);
      std::memcpy(a, b, rowBytes);
      std::memcpy(b, tmp.data(), rowBytes);
    }
  }
  if (axis == 1 || axis == 2) {
    for (int y = 0; y < height; ++y) {
      uint8_t* row = data + static_cast<ptrdiff_t>(y) * step;
      for (int l = 0, r = width - 1; l < r; ++l, --r) {
        // Whole pixels trade places while the channel order inside each is kept, so B, G, R does
        // not turn into R, G, B.
        for (int c = 0; c < Channels; ++c) std::swap(row[l * Channels + c], row[r * Channels + c]);
      }
    }
  }
  return kStsOk;
}

}  // namespace

const char* GetStatusString(Status status) {
  switch (status) {
    case kStsOk: return "ippStsNoErr: No error, it's OK";
    case kStsNoOperation: return "ippStsNoOperation: No operation has been executed";
    case kErrFailed: return "Operation failed";
    case kErrNotInitialized: return "Object is not initialized";
    case kErrInvalidParams: return "Invalid parameters";
    case kErrNotEnoughData: return "Not enough input data";
    case kErrUnsupported: return "Unsupported";
    case kErrNotEnoughBuffer: return "Not enough buffer";
    case kErrNullPtr: return "Null pointer";
    case kErrEndOfStream: return "End of stream";
    default: return "Unknown status";
  }
}

Status StaticInit() {
  bool expected = false;
  // The compare-and-exchange lets exactly one caller see kStsOk, even when several threads arrive
  // together.
  return g_initDone.compare_exchange_strong(expected, true) ? kStsOk : kStsNoOperation;
}

const LibraryVersion* GetLibVersion() {
  static const LibraryVersion v{6, 1, 2, "kcap_ipp", "6.1 build 2 (stand-in)", __DATE__};
  return &v;
}

int GetCpuType() {
  if (g_cpu.active) return g_cpu.type;
#if defined(__x86_64__)
  return 96;  // x86-64
#else
  return 0;
#endif
}

Status GetCpuFeatures(uint64_t* mask) {
  if (!mask) return kErrNullPtr;
  if (g_cpu.active) {
    *mask = g_cpu.features;
    // The mask has been filled even if this status is an error, so callers must look at the
    // status.
    return g_cpu.status;
  }
  *mask = DetectFeatures();
  return kStsOk;
}

void OverrideCpuForTesting(int cpuType, uint64_t features, Status featureStatus) {
  g_cpu.active = true;
  g_cpu.type = cpuType;
  g_cpu.features = features;
  g_cpu.status = featureStatus;
}

void ResetCpuOverride() { g_cpu = CpuOverride{}; }

Status MirrorInPlace_C1(uint8_t* d, int s, int w, int h, int axis) { return Mirror<1>(d, s, w, h, axis); }
Status MirrorInPlace_C3(uint8_t* d, int s, int w, int h, int axis) { return Mirror<3>(d, s, w, h, axis); }
Status MirrorInPlace_C4(uint8_t* d, int s, int w, int h, int axis) { return Mirror<4>(d, s, w, h, axis); }

}  // namespace ipp
