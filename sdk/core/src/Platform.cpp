/*
 * Thin Windows wrappers for debugger detection, debug output, thread naming and a monotonic
 * nanosecond clock, independent of one another and without shared state.
 */
#include "kcap/Platform.h"

#include <windows.h>
// After windows.h.
#include <profileapi.h>

namespace kcap {
namespace platform {

bool DebuggerPresent() { return IsDebuggerPresent() != FALSE; }

void DebugOutput(const char* text) { OutputDebugStringA(text); }

void NameCurrentThread(const char* name) {
  wchar_t wide[64];
  size_t i = 0;
  // Stops at 63 characters, leaving room for the terminator.
  for (; name[i] != '\0' && i + 1 < sizeof wide / sizeof wide[0]; ++i) wide[i] = static_cast<wchar_t>(name[i]);
  wide[i] = L'\0';
  SetThreadDescription(GetCurrentThread(), wide);
}

int64_t MonotonicNs() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  // At 10 MHz, 25000003 ticks give 2 s and 5000003 left over, so 2500000300 ns.
  QueryPerformanceCounter(&c);
  // Whole seconds apart from the rest keeps the product small.
  const int64_t seconds = c.QuadPart / f.QuadPart;
  const int64_t rest = c.QuadPart % f.QuadPart;
  return seconds * 1000000000 + static_cast<int64_t>(static_cast<long double>(rest) * 1e9L / f.QuadPart);
}

}  // namespace platform
}  // namespace kcap
