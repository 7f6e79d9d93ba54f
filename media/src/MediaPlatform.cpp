/*
 * Maps Windows-style module and debug-output calls onto dlopen and stderr, with debug text going
 * first to a registered listener that shares one lock with its registration.
 */
#include "media/MediaPlatform.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace mediaos {
namespace {
std::mutex g_listenerLock;
DebugListener g_listener = nullptr;
void* g_listenerContext = nullptr;
}  // namespace

void OutputDebugString(const char* text) {
  {
    // The listener runs with the lock held, so it must not call OutputDebugString or
    // SetDebugListener itself; that would deadlock.
    std::lock_guard<std::mutex> lock(g_listenerLock);
    if (g_listener) {
      g_listener(text, g_listenerContext);
      return;
    }
  }
  if (std::getenv("KCAP_MEDIA_DEBUG")) std::fputs(text, stderr);
}

void SetDebugListener(DebugListener listener, void* context) {
  std::lock_guard<std::mutex> lock(g_listenerLock);
  g_listener = listener;
  g_listenerContext = context;
}

ModuleHandle LoadLibrary(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

void* GetProcAddress(ModuleHandle module, const char* name) {
  return module ? dlsym(module, name) : nullptr;
}

void FreeLibrary(ModuleHandle module) {
  if (module) dlclose(module);
}

}  // namespace mediaos
