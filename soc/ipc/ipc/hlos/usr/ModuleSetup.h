// Front-end plumbing shared by the modules: set-up counting, the one-record
// requests to a module's driver, and the argument checks of the operations.
#pragma once

#include "coreipc/abi.h"
#include "coreipc/addr.h"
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
};

// A failure reason reported from the module's own source.
void fail(const Module& m, const char* func, int32_t status, const char* text);

// The assertion line of a failed check, from the module's own source.
void failedCheck(const Module& m, const char* cond);

// The shared-region pointer of a local address; invalid for null or an
// address outside every region.
uint32_t srptrOf(const void* addr);

// Sends one of the module's 0xF3 records (the size is in the number).
template <class Cmd>
int32_t send(const Module& m, uint32_t nr, Cmd* rec)
{
    return m.ioctl(coreipc::iowr(coreipc::kTypeModule, nr, sizeof(Cmd)), rec);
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

// A request whose word `word` points at `size` bytes the driver fills: the
// module's no-memory status when the buffer cannot be passed, else as request.
template <class Cmd>
int32_t fetch(const Module& m, const char* func, uint32_t nr, Cmd rec, uint32_t word, void* out, size_t size)
{
    coreipc::LowArg arg(out, size, false, true);
    rec.args[word] = arg.addr();
    return arg.ok() ? request(m, func, nr, &rec) : m.noMemory;
}

int32_t send(Module& m, uint32_t nr, uint32_t configAddr);
int32_t getConfig(Module& m, void* cfg, size_t size, const char* nullText);
// *first (when given) tells whether the call was the first user's.
int32_t setup(Module& m, const void* cfg, size_t size, const char* againText, bool systemGate, bool* first = nullptr);
int32_t destroy(Module& m, const char* againText, int32_t notSetUpResult, bool systemGate);

// The counting half of destroy: true when the caller was the last user and
// tears the module down; otherwise *result is the answer (notSetUpResult
// with `goneText` before any set-up, 1 with `againText` while users remain).
bool lastUser(Module& m, const char* goneText, const char* againText, int32_t notSetUpResult, bool systemGate,
              int32_t* result);

}  // namespace ipcmod
