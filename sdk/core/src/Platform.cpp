#include "kcap/Platform.h"

#if defined(KCAP_HAVE_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#endif

namespace kcap {
namespace platform {

#if defined(KCAP_HAVE_WIN32)

bool DebuggerPresent() { return IsDebuggerPresent() != FALSE; }
void DebugOutput(const char* text) { OutputDebugStringA(text); }
void NameCurrentThread(const char* name) {
  wchar_t wide[64];
  size_t i = 0;
  for (; name[i] != '\0' && i + 1 < sizeof wide / sizeof wide[0]; ++i) wide[i] = static_cast<wchar_t>(name[i]);
  wide[i] = L'\0';
  SetThreadDescription(GetCurrentThread(), wide);
}
int64_t MonotonicNs() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return static_cast<int64_t>(static_cast<long double>(c.QuadPart) * 1e9L / f.QuadPart);
}

#else

// Stand-in until the Win32 layer is linked: a debugger is a tracer of this process, or the
// environment says one is attached (KCAP_DEBUGGER=1); debug output goes to standard error.
bool DebuggerPresent() {
  const char* env = std::getenv("KCAP_DEBUGGER");
  if (env && std::strcmp(env, "1") == 0) return true;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
  }
  return false;
}

void DebugOutput(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

void NameCurrentThread(const char* name) {
  char shortName[16];
  std::snprintf(shortName, sizeof shortName, "%s", name);
  pthread_setname_np(pthread_self(), shortName);
}

int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

#endif

}  // namespace platform
}  // namespace kcap
