/*
 * Creates, reprioritises, joins and cancels pthreads through a handle, with real-time scheduling
 * switched on by a settings file. Creation passes a heap record to a start routine that frees it,
 * runs the entry and turns an escaped exception into a report. If real-time scheduling is refused
 * with EPERM, the thread runs with default scheduling and a process-wide flag records it. A zero
 * handle means there is no thread to join or cancel.
 */
#include "osa_thr.h"

#include "osa.h"

#include "boardsys/sys.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <limits.h>
#include <new>
#include <sched.h>
#include <unistd.h>

const char OSA_THR_SETTINGS_FILE[] = "/etc/mfw.conf";

namespace {

// Goes to 1 with the first refusal and is not cleared again.
std::atomic<int> gRtRefused{0};

struct ThrStart {
    OSA_ThrEntryFunc entry;
    void* arg;
};

// Runs the entry; an exception ends the thread with a report instead of the
// process. Cancellation unwinds through here untouched. (The undefined-behaviour
// checker takes the cancellation's exception object, which has none, for a null
// reference: the null check is off here.)
__attribute__((no_sanitize("null"))) void* thrStart(void* p)
{
    // Copying the record to the stack lets the heap one go before the entry runs, so a thread that
    // is cancelled or exits early leaves nothing behind.
    ThrStart start = *static_cast<ThrStart*>(p);
    delete static_cast<ThrStart*>(p);
    try {
        return start.entry(start.arg);
    } catch (abi::__forced_unwind&) {
        // glibc carries out cancellation and pthread_exit as a forced unwind; if the catch-all
        // below swallowed it, the process would abort.
        throw;
    } catch (const std::exception& e) {
        OSA_ERROR("OSA_thrCreate() - Exception in thread: %s\n", e.what());
    } catch (...) {
        OSA_ERROR("OSA_thrCreate() - Exception in thread\n");
    }
    return nullptr;
}

// Bounds pri to the system's SCHED_FIFO range. Linux has 1 to 99, so 0 becomes 1 and 200 becomes
// 99.
int clampFifo(uint32_t pri)
{
    const int lo = sched_get_priority_min(SCHED_FIFO);
    const int hi = sched_get_priority_max(SCHED_FIFO);
    if (pri < static_cast<uint32_t>(lo))
        return lo;
    if (pri > static_cast<uint32_t>(hi))
        return hi;
    return static_cast<int>(pri);
}

void noteRefused()
{
    int expected = 0;
    // Just one thread can change 0 to 1, so the message appears once even if several creations are
    // refused together.
    if (gRtRefused.compare_exchange_strong(expected, 1)) {
        std::printf(" %u: OSA: real-time scheduling refused, threads run with default scheduling !!!\n",
                    OSA_getCurTimeInMsec());
        std::fflush(stdout);
    }
}

bool settingOn(const char* v)
{
    return !std::strcmp(v, "1") || !std::strcmp(v, "yes") || !std::strcmp(v, "on") || !std::strcmp(v, "true");
}

size_t minStack()
{
    const long m = ::sysconf(_SC_THREAD_STACK_MIN);
    return m > 0 ? static_cast<size_t>(m) : static_cast<size_t>(PTHREAD_STACK_MIN);
}

}  // namespace

int OSA_thrRealTimeWanted()
{
    FILE* f = boardsys::fopen(OSA_THR_SETTINGS_FILE, "r");
    if (!f)
        return 0;
    int on = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        char key[64] = {};
        char value[64] = {};
        // Skips comment lines and lines lacking a key or a value. The width 63 leaves room for the
        // terminating zero, and "realtime = yes" splits into "realtime" and "yes".
        if (line[0] == '#' || std::sscanf(line, " %63[^= \t] = %63s", key, value) != 2)
            continue;
        // Reading goes on after a match, so the last "realtime" line decides.
        if (!std::strcmp(key, "realtime"))
            on = settingOn(value) ? 1 : 0;
    }
    boardsys::fclose(f);
    return on;
}

int OSA_thrRealTimeRefused() { return gRtRefused.load(); }

int OSA_thrCreate(OSA_ThrHndl* hndl, OSA_ThrEntryFunc entry, uint32_t pri, uint32_t stackSize, void* arg)
{
    if (!hndl || !entry)
        return EINVAL;
    auto* start = new (std::nothrow) ThrStart{entry, arg};
    if (!start)
        return ENOMEM;

    const bool rt = OSA_thrRealTimeWanted() != 0;
    pthread_attr_t attr;
    int status = pthread_attr_init(&attr);
    if (status != 0) {
        OSA_ERROR("OSA_thrCreate() - Could not initialize thread attributes\n");
        delete start;
        return status;
    }
    if (stackSize != 0) {
        // The system refuses stacks below its minimum; such a request gets the minimum.
        size_t size = stackSize;
        if (size < minStack())
            size = minStack();
        status |= pthread_attr_setstacksize(&attr, size);
    }
    if (rt) {
        struct sched_param param {};
        param.sched_priority = clampFifo(pri);
        // Without this the policy and priority set below are ignored and the creator's are
        // inherited.
        status |= pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        status |= pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
        status |= pthread_attr_setschedparam(&attr, &param);
    }
    if (status != 0) {
        OSA_ERROR("OSA_thrCreate() - Could not initialize thread attributes\n");
        pthread_attr_destroy(&attr);
        delete start;
        return status;
    }

    status = pthread_create(&hndl->hndl, &attr, thrStart, start);
    if (status == EPERM && rt) {
        // Real-time refused (no privilege, or no real-time budget): default scheduling.
        noteRefused();
        pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
        status = pthread_create(&hndl->hndl, &attr, thrStart, start);
    }
    pthread_attr_destroy(&attr);
    if (status != 0) {
        OSA_ERROR("OSA_thrCreate() - Could not create thread [%d]\n", status);
        hndl->hndl = 0;
        // thrStart did not run, so the record still belongs to this function.
        delete start;
    }
    return status;
}

int OSA_thrChangePri(OSA_ThrHndl* hndl, uint32_t pri)
{
    if (!hndl)
        return EINVAL;
    if (!OSA_thrRealTimeWanted())
        return OSA_SOK;
    struct sched_param param {};
    param.sched_priority = clampFifo(pri);
    int status = pthread_setschedparam(hndl->hndl, SCHED_FIFO, &param);
    if (status == EPERM) {
        noteRefused();
        status = OSA_SOK;
    }
    return status;
}

// A handle that holds no thread (never created, or joined already) is 0.
int OSA_thrJoin(OSA_ThrHndl* hndl)
{
    if (!hndl)
        return EINVAL;
    if (!hndl->hndl)
        return ESRCH;
    void* result = nullptr;
    const int status = pthread_join(hndl->hndl, &result);
    // Clearing the handle makes a second join return ESRCH instead of using a dead thread id.
    if (status == 0)
        hndl->hndl = 0;
    return status;
}

int OSA_thrDelete(OSA_ThrHndl* hndl)
{
    if (!hndl)
        return EINVAL;
    if (!hndl->hndl)
        return ESRCH;
    // Cancelling is just a request; the join then waits for the real end. A thread that disables
    // cancellation has to finish by itself.
    int status = pthread_cancel(hndl->hndl);
    status |= OSA_thrJoin(hndl);
    return status;
}

void OSA_thrExit(void* result) { pthread_exit(result); }
