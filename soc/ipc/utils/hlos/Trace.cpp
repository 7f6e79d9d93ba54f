/*
 * Formats trace and failure messages and drops those that the mask does not enable. The mask is
 * read by hex digits: the lowest switches tracing on, the second covers function entry and exit,
 * the third failure reports, and the fifth sets the highest level printed.
 */
#include "ipc/Drv.h"
#include "ipc/Osal.h"

#include "ipc/abi.h"

#include <cstdio>
#include <cstring>

// Zero keeps tracing off, since the lowest digit must be 1.
uint32_t Trace_mask = 0;

int Osal_printf(const char* format, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // Text beyond 511 characters is cut off. Printing through a fixed format keeps percent signs
    // in the finished text from being interpreted again.
    return printf("%s", buf);
}

// Returns a pointer into the argument, starting at the source root; a path without that root comes
// back whole, and null stays null.
const char* Trace_srcPath(const char* file)
{
    const char* p = file ? std::strstr(file, "soc/ipc/") : nullptr;
    return p ? p : file;
}

namespace {

// With mask 0x20011, entry and exit are printed, and so are level classes up to 0x20000.
bool enabledFor(uint32_t mask, uint32_t cls)
{
    if ((mask & 0xF) != 1)
        return false;
    if (cls == Trace_ENTER_CLASS || cls == Trace_LEAVE_CLASS)
        return (mask & 0xF0) == 0x10;
    return cls <= (mask & 0xF0000);
}

}  // namespace

void Trace_print(uint32_t mask, uint32_t cls, const char* format, ...)
{
    if (!enabledFor(mask, cls))
        return;
    char buf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    Osal_printf("%s", buf);
}

void Trace_enterv(const char* func, int n, const char* const* names, const uintptr_t* values)
{
    if (!enabledFor(Trace_mask, Trace_ENTER_CLASS))
        return;
    Osal_printf("Entered %s", func);
    for (int i = 0; i < n; ++i)
        Osal_printf("\n\t%s\t[0x%x]", names[i], static_cast<unsigned>(values[i]));
    Osal_printf("\n");
}

void Trace_leave(const char* func, bool hasResult, uintptr_t result)
{
    if (!enabledFor(Trace_mask, Trace_LEAVE_CLASS))
        return;
    if (hasResult)
        Osal_printf("Leaving %s\n\t%s\t[0x%x]\n", func, "result", static_cast<unsigned>(result));
    else
        Osal_printf("Leaving %s\n", func);
}

void Trace_setFailureReason(uint32_t mask, const char* func, const char* file, int line, int32_t status, const char* text)
{
    // This digit alone decides, so failures can be reported while ordinary tracing is off.
    if ((mask & 0xF00) != 0x100)
        return;
    Osal_printf("*** %s: %s\tError [0x%x] at Line no: %d in file %s\n", func, text, static_cast<unsigned>(status), line, file);
}

uint32_t Trace_set(uint32_t mask, uint32_t selector)
{
    Trace_print(Trace_mask, Trace_LEVEL1, "Setting Trace to: [0x%x]\n\n", mask);
    coreipc::TraceCmd args{};
    args.newMask = mask;
    args.selector = selector;
    TraceDrv_ioctl(coreipc::kCmdTrace, &args);
    return args.prevMask;
}
