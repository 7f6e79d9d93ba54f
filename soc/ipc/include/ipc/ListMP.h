// Shared-memory lists: elements in shared regions, linked by the kernel side
// under the list's gate, reachable from every core.
#pragma once

#include "ipc/abi.h"
#include "ipc/GateMP.h"

#include <cstdint>

using ListMP_Config = coreipc::ListMPConfigWire;

struct ListMP_Params {
    GateMP_Handle gate;
    void* sharedAddr;
    const char* name;
    uint16_t regionId;
};
// Links are 32-bit values, not pointers, which keeps the element at 8 bytes whatever the pointer
// width of a core. Do not dereference them as local addresses.
struct ListMP_Elem {
    uint32_t next;
    uint32_t prev;
};
// Only the driver's value is kept in this process, so walking or changing the list goes through
// the functions below.
struct ListMP_Object {
    uint32_t knlObject;
};
using ListMP_Handle = ListMP_Object*;

void ListMP_getConfig(ListMP_Config* cfg);
int32_t ListMP_setup(const ListMP_Config* cfg);
int32_t ListMP_destroy();
void ListMP_Params_init(ListMP_Params* params);
ListMP_Handle ListMP_create(const ListMP_Params* params);
int32_t ListMP_delete(ListMP_Handle* handlePtr);
int32_t ListMP_open(const char* name, ListMP_Handle* handlePtr);
int32_t ListMP_openByAddr(void* sharedAddr, ListMP_Handle* handlePtr);
int32_t ListMP_close(ListMP_Handle* handlePtr);
bool ListMP_empty(ListMP_Handle handle);
void* ListMP_getHead(ListMP_Handle handle);
void* ListMP_getTail(ListMP_Handle handle);
int32_t ListMP_putHead(ListMP_Handle handle, void* elem);
int32_t ListMP_putTail(ListMP_Handle handle, void* elem);
int32_t ListMP_insert(ListMP_Handle handle, void* newElem, void* curElem);
int32_t ListMP_remove(ListMP_Handle handle, void* elem);
// Another core can change the list between two calls, so a walk is consistent only while other
// users are kept out for its whole length.
void* ListMP_next(ListMP_Handle handle, void* elem);
void* ListMP_prev(ListMP_Handle handle, void* elem);
uint32_t ListMP_sharedMemReq(const ListMP_Params* params);
