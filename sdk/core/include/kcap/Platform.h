#pragma once
// The few Windows user-mode services the SDK core calls besides device access
// (debugger, debug output, thread names, the performance counter).
#include <cstdint>

namespace kcap {
namespace platform {

bool DebuggerPresent();
void DebugOutput(const char* text);
void NameCurrentThread(const char* name);
int64_t MonotonicNs();

}  // namespace platform
}  // namespace kcap
