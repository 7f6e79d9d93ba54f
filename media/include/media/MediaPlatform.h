// The few operating-system services the media layer uses: the debugger output
// stream and run-time loading of libraries.
#pragma once

#include <string>

namespace mediaos {

using ModuleHandle = void*;

// Text for the debugger. Without a listener nothing is written, unless the
// environment variable KCAP_MEDIA_DEBUG is set (then it goes to stderr).
void OutputDebugString(const char* text);

// A test may listen to the debugger output; null stops listening.
using DebugListener = void (*)(const char* text, void* context);
void SetDebugListener(DebugListener listener, void* context);

ModuleHandle LoadLibrary(const std::string& path);
void* GetProcAddress(ModuleHandle module, const char* name);
void FreeLibrary(ModuleHandle module);

}  // namespace mediaos
