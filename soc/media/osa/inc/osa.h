// The media framework's operating-system layer: status codes, time-outs,
// the framework assertion, time, sleep and signals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#define OSA_SOK 0
#define OSA_EFAIL (-1)

#define OSA_TIMEOUT_NONE 0
#define OSA_TIMEOUT_FOREVER (-1)

#define OSA_ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))

// The framework assertion: a failed check prints
// " ASSERT (<source>|<function>|<line>) :: <condition> \r\n" to standard
// error and then, when standard input is a terminal and the wait is on, waits
// until 'q' is read from it. The code after a failed check runs on.
void OSA_assertReport(const char* file, const char* func, int line, const char* cond);
// The same report with the source named as given (a file name with its extension).
void OSA_assertReportUnit(const char* unit, const char* func, int line, const char* cond);
#define OSA_assert(cond)                                                          \
    do {                                                                          \
        if (!(cond))                                                              \
            OSA_assertReport(__FILE__, __func__, __LINE__, #cond);                \
    } while (0)
// The same with the report text given apart from the check.
#define OSA_assertText(cond, text)                                                \
    do {                                                                          \
        if (!(cond))                                                              \
            OSA_assertReport(__FILE__, __func__, __LINE__, text);                 \
    } while (0)

// Switches the wait for 'q' after an assertion report on (1, the default) or
// off (0); tests switch it off.
void OSA_setAssertWait(int enable);
// Number of assertion reports since the process started (or the last reset).
uint32_t OSA_getAssertCount();
void OSA_resetAssertCount();
// Called with each assertion report's parts, after the report is printed and
// before any wait; null stops the calls. It runs on the failing thread with
// the reports held back, so it must not report an assertion itself.
typedef void (*OSA_AssertObserver)(void* context, const char* unit, const char* func, int line, const char* cond);
void OSA_setAssertObserver(OSA_AssertObserver observer, void* context);

// " ERROR  (<source>|<function>|<line>): " on standard error, to be followed by
// the failing function's own line.
void OSA_errorPrefix(const char* file, const char* func, int line);
#define OSA_ERROR(...)                                                            \
    do {                                                                          \
        OSA_errorPrefix(__FILE__, __func__, __LINE__);                            \
        std::fprintf(stderr, __VA_ARGS__);                                        \
    } while (0)

// The name of a source unit as reports show it: no folder, no extension.
const char* OSA_unitName(const char* file, char* buf, size_t size);

// Milliseconds since the first call in the process (wall clock); 0 when the
// clock cannot be read.
uint32_t OSA_getCurTimeInMsec();
// Sleeps ms milliseconds.
void OSA_waitMsecs(uint32_t ms);
// Installs handler for sig (empty mask, no flags); 0.
int OSA_attachSignalHandler(int sig, void (*handler)(int));

// Physical memory through "/dev/mem": maps the whole pages that cover
// [physAddr, physAddr + size) and returns the address of physAddr in
// *virtAddr; 0 or -1. OSA_unmapMem takes back such a mapping.
int OSA_mapMem(uint32_t physAddr, uint32_t size, void** virtAddr);
int OSA_unmapMem(void* virtAddr, uint32_t size);
