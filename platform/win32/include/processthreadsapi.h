// The calling thread and its description. Here a description names the
// thread for the system's tools (at most its first 15 characters).
#pragma once

#include "windows.h"

// Pseudo-handle of the calling thread.
HANDLE GetCurrentThread(void);
// Only the calling thread's pseudo-handle can be described.
HRESULT SetThreadDescription(HANDLE hThread, PCWSTR lpThreadDescription);
