// Front-end plumbing shared by the modules: set-up counting, the one-record
// requests to a module's driver, and the argument checks of the operations.
#pragma once

#include "ipc/abi.h"
#include "ipc/abi_addr.h"
#include "ipc/Osal.h"

#include <cstddef>
#include <cstdint>

// Reports the failure reason and returns `status` from the calling function
// when `cond` does not hold (`IPC_REQUIRE_OR` returns `result` instead, for
// operations whose result is not a status).
#define IPC_REQUIRE_OR(cond, func, status, text, result) \
    do {                                                 \
        if (!(cond)) {                                   \
            IPC_FAILURE(func, status, text);             \
            return result;                               \
        }                                                \
    } while (0)
#define IPC_REQUIRE(cond, func, status, text) IPC_REQUIRE_OR(cond, func, status, text, status)

namespace ipcmod {

// How far a set-up or a one-off request got.
enum class Step { Counted, OpenFailed, Sent };

extern const char* const kIoctlFail;

struct Module {
    const char* name;
    uint32_t recordWords;  // argument words before the status
    uint32_t configWord;   // word carrying the configuration address
    int32_t (*open)();
    int32_t (*close)();
    int32_t (*ioctl)(uint32_t, void*);
    int32_t notSetUp;      // status of a use before set-up
    uint32_t refCount;
    uint8_t cfgCopy[16];
    const char* file = nullptr;  // source named in the failure reports
    int32_t noMemory = -3;       // status when an argument cannot be passed
    uint32_t type = coreipc::kTypeModule;  // type of the request numbers
};

// A failure reason reported from the module's own source.
void fail(const Module& m, const char* func, int32_t status, const char* text);

// The assertion line of a failed check, from the module's own source.
void failedCheck(const Module& m, const char* cond);

// The shared-region pointer of a local address; invalid for null or an
// address outside every region.
uint32_t srptrOf(const void* addr);

// Sends one of the module's records (the size is in the number).
template <class Cmd>
int32_t send(const Module& m, uint32_t nr, Cmd* rec)
{
    return m.ioctl(coreipc::iowr(m.type, nr, sizeof(Cmd)), rec);
}

// The same with a kernel failure reported for `func`.
template <class Cmd>
int32_t request(const Module& m, const char* func, uint32_t nr, Cmd* rec)
{
    const int32_t st = send(m, nr, rec);
    if (st < 0)
        fail(m, func, st, kIoctlFail);
    return st;
}

// A request whose word `word` points at `size` bytes the driver fills; a
// buffer that cannot be passed fails with the module's no-memory status.
template <class Cmd>
int32_t fetch(const Module& m, const char* func, uint32_t nr, Cmd rec, uint32_t word, void* out, size_t size)
{
    coreipc::LowArg arg(out, size, false, true);
    rec.args[word] = arg.addr();
    const int32_t st = arg.ok() ? send(m, nr, &rec) : m.noMemory;
    if (st < 0)
        fail(m, func, st, kIoctlFail);
    return st;
}

// getConfig of a module whose front end is not kept open: opens it for one
// fetch and closes it again. An open failure is reported with its status.
template <class Cmd>
int32_t fetchOnce(const Module& m, const char* func, uint32_t nr, uint32_t word, void* out, size_t size, Step* step = nullptr)
{
    const int32_t st = m.open();
    if (step)
        *step = st < 0 ? Step::OpenFailed : Step::Sent;
    if (st < 0) {
        fail(m, func, st, "Failed to open driver handle!\n");
        return st;
    }
    const int32_t result = fetch(m, func, nr, Cmd{}, word, out, size);
    m.close();
    return result;
}

int32_t send(Module& m, uint32_t nr, uint32_t configAddr);
int32_t getConfig(Module& m, void* cfg, size_t size, const char* nullText);
// *step (when given) tells how far the call got.
int32_t setup(Module& m, const void* cfg, size_t size, const char* againText, bool systemGate, Step* step = nullptr);
int32_t destroy(Module& m, const char* againText, int32_t notSetUpResult, bool systemGate);

// The counting half of destroy: true when the caller was the last user and
// tears the module down; otherwise *result is the answer (notSetUpResult
// with `goneText` before any set-up, 1 with `againText` while users remain).
bool lastUser(Module& m, const char* goneText, const char* againText, int32_t notSetUpResult, bool systemGate,
              int32_t* result);

}  // namespace ipcmod
