// Debugger presence, debug output, thread descriptions and the performance
// counter over Linux.
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "profileapi.h"
#include "windows.h"

namespace {
// Answers the debugger, thread-name and counter calls from the environment, /proc, pthreads and
// the steady clock, keeping no state between calls. The pseudo-handle is a marker that is only
// compared.
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));
}  // namespace

BOOL IsDebuggerPresent(void) {
  const char* env = std::getenv("KCAP_DEBUGGER");
  // Only "1" decides here; with another value, such as "0", the tracer check below still runs.
  if (env && std::strcmp(env, "1") == 0) return TRUE;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The 10 characters of "TracerPid:" are skipped; the number after them is 0 when nothing
    // traces the process.
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0 ? TRUE : FALSE;
  }
  return FALSE;
}

void OutputDebugStringA(LPCSTR text) {
  if (!text) return;
  std::fputs(text, stderr);
  std::fflush(stderr);
}

HANDLE GetCurrentThread(void) { return kCurrentThread; }

HRESULT SetThreadDescription(HANDLE thread, PCWSTR description) {
  if (!description) return E_INVALIDARG;
  if (thread != kCurrentThread) return E_NOTIMPL;
  // Linux keeps 15 characters; wider ones have no narrow form here.
  char name[16];
  size_t i = 0;
  // Stops at i = 15 at the latest, leaving name[15] for the terminator.
  for (; description[i] != L'\0' && i + 1 < sizeof name; ++i)
    name[i] = description[i] < 0x80 ? static_cast<char>(description[i]) : '?';
  name[i] = '\0';
  pthread_setname_np(pthread_self(), name);
  return S_OK;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) return FALSE;
  count->QuadPart = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) return FALSE;
  // Must match the nanosecond unit of QueryPerformanceCounter.
  frequency->QuadPart = 1000000000;
  return TRUE;
}
