// Debugger presence and debug output. Here a debugger is a tracer of the
// process, or the environment says one is attached (KCAP_DEBUGGER=1); debug
// output goes to standard error.
#pragma once

#include "windows.h"

BOOL IsDebuggerPresent(void);
void OutputDebugStringA(LPCSTR lpOutputString);
#define OutputDebugString OutputDebugStringA
