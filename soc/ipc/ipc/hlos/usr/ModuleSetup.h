// Set-up counting shared by the modules whose front ends only pass their
// configuration to the driver at set-up.
#pragma once

#include "ipc/abi.h"
#include "ipc/abi_addr.h"
#include "ipc/Osal.h"

#include <cstddef>
#include <cstdint>

namespace ipcmod {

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
};

int32_t send(Module& m, uint32_t nr, uint32_t configAddr);
int32_t getConfig(Module& m, void* cfg, size_t size, const char* nullText);
int32_t setup(Module& m, const void* cfg, size_t size, const char* againText, bool systemGate);
int32_t destroy(Module& m, const char* againText, int32_t notSetUpResult, bool systemGate);

}  // namespace ipcmod
