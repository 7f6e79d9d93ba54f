/*
 * Provides the locks of the library in layers. One process-wide system gate guards short global
 * sections, OsalMutex wraps a pthread mutex, and GateMutex offers such a mutex through the enter
 * and leave slots that the IGateProvider calls use. Live GateMutex objects are kept on a list
 * under the system gate, which lets deletion refuse a handle it does not know.
 */
#include "ipc/Osal.h"

#include <cstdlib>
#include <pthread.h>

namespace {
// Statically initialized, so it works before any set-up call. It is not recursive: a thread that
// holds it must not enter it again.
pthread_mutex_t gSystemGate = PTHREAD_MUTEX_INITIALIZER;
GateMutex_Object* gLiveGates = nullptr;  // newest first, under the system gate
}  // namespace

IArg Gate_enterSystem()
{
    const int ret = pthread_mutex_lock(&gSystemGate);
    IPC_ASSERT((ret == 0));
    return 0;
}

void Gate_leaveSystem(IArg)
{
    const int ret = pthread_mutex_unlock(&gSystemGate);
    IPC_ASSERT((ret == 0));
}

IArg IGateProvider_enter(IGateProvider_Handle gate)
{
    IPC_ASSERT((gate != NULL));
    // IGateProvider_NULL means that no locking is wanted. Enter and leave both skip it, so callers
    // can keep their calls paired without testing for it.
    if (!gate || gate == IGateProvider_NULL)
        return 0;
    // The gate passes itself along because the slot has no other way to find its object.
    return gate->enter(gate);
}

void IGateProvider_leave(IGateProvider_Handle gate, IArg key)
{
    IPC_ASSERT((gate != NULL));
    if (!gate || gate == IGateProvider_NULL)
        return;
    gate->leave(gate, key);
}

struct OsalMutex_Object {
    pthread_mutex_t lock;
    uint32_t type;
};

// The type is checked and stored but does not change the lock, which gets default attributes for
// each accepted value.
OsalMutex_Handle OsalMutex_create(uint32_t type)
{
    IPC_ASSERT((type < OsalMutex_Type_EndValue));
    if (type >= OsalMutex_Type_EndValue) {
        IPC_FAILURE("OsalMutex_create", OsalMutex_E_INVALIDARG, "Invalid value provided for argument type.\n");
        return nullptr;
    }
    auto* obj = static_cast<OsalMutex_Object*>(Memory_calloc(nullptr, sizeof(OsalMutex_Object), 0, nullptr));
    if (!obj) {
        IPC_FAILURE("OsalMutex_create", OsalMutex_E_MEMORY, "Failed to allocate memory for Mutex object.\n");
        return nullptr;
    }
    pthread_mutex_init(&obj->lock, nullptr);
    obj->type = type;
    return obj;
}

// A null argument and a null handle give different error codes. No thread may hold or wait for the
// mutex at this point, as its memory is released.
int32_t OsalMutex_delete(OsalMutex_Handle* handle)
{
    if (!handle) {
        IPC_FAILURE("OsalMutex_delete", OsalMutex_E_INVALIDARG, "NULL provided for argument mutexHandle\n");
        return OsalMutex_E_INVALIDARG;
    }
    if (!*handle) {
        IPC_FAILURE("OsalMutex_delete", OsalMutex_E_HANDLE, "NULL Mutex handle provided.\n");
        return OsalMutex_E_HANDLE;
    }
    Memory_free(nullptr, *handle, sizeof(OsalMutex_Object));
    *handle = nullptr;
    return OsalMutex_S_SUCCESS;
}

IArg OsalMutex_enter(OsalMutex_Handle handle)
{
    if (!handle) {
        IPC_FAILURE("OsalMutex_enter", OsalMutex_E_HANDLE, "NULL Mutex handle provided.\n");
        return 0;
    }
    pthread_mutex_lock(&handle->lock);
    return 0;
}

void OsalMutex_leave(OsalMutex_Handle handle, IArg)
{
    if (!handle) {
        IPC_FAILURE("OsalMutex_leave", OsalMutex_E_HANDLE, "NULL Mutex handle provided.\n");
        return;
    }
    pthread_mutex_unlock(&handle->lock);
}

// These adapt the typed GateMutex calls to the void pointer signature of the slots.
static IArg gateMutexEnterSlot(void* gm) { return GateMutex_enter(static_cast<GateMutex_Handle>(gm)); }
static void gateMutexLeaveSlot(void* gm, IArg key) { GateMutex_leave(static_cast<GateMutex_Handle>(gm), key); }

GateMutex_Handle GateMutex_create(const void*, void*)
{
    auto* obj = static_cast<GateMutex_Object*>(Memory_calloc(nullptr, sizeof(GateMutex_Object), 0, nullptr));
    if (!obj)
        return nullptr;
    obj->enter = gateMutexEnterSlot;
    obj->leave = gateMutexLeaveSlot;
    obj->mutex = OsalMutex_create(OsalMutex_Type_Noninterruptible);
    if (!obj->mutex) {
        IPC_FAILURE("GateMutex_create", -4, "Unable to create Osal mutex object!\n");
        // The object is not on the live list yet, so it can be freed directly.
        Memory_free(nullptr, obj, sizeof(GateMutex_Object));
        return nullptr;
    }
    obj->status = 0;
    const IArg key = Gate_enterSystem();
    // The gate is published only once it is complete, so a thread walking the list never meets a
    // half-built one.
    obj->next = gLiveGates;
    gLiveGates = obj;
    Gate_leaveSystem(key);
    return obj;
}

IArg GateMutex_enter(GateMutex_Handle gm)
{
    if (!gm) {
        IPC_FAILURE("GateMutex_enter", -1, "Handle passed is invalid!\n");
        return 0;
    }
    return OsalMutex_enter(gm->mutex);
}

void GateMutex_leave(GateMutex_Handle gm, IArg key)
{
    if (!gm) {
        IPC_FAILURE("GateMutex_leave", -1, "Handle passed is invalid!\n");
        return;
    }
    OsalMutex_leave(gm->mutex, key);
}

int32_t GateMutex_delete(GateMutex_Handle* handle)
{
    if (!handle || !*handle) {
        IPC_FAILURE("GateMutex_delete", -1, "Handle passed is invalid!\n");
        return -1;
    }
    // The search compares addresses and does not read the object, so a handle missing from the
    // list is refused without being dereferenced.
    GateMutex_Object* obj = *handle;
    const IArg key = Gate_enterSystem();
    // Walking by the address of the link makes removal the same everywhere. With C, B, A on the
    // list, deleting B rewrites C's next, and deleting C rewrites gLiveGates itself.
    GateMutex_Object** link = &gLiveGates;
    while (*link && *link != obj)
        link = &(*link)->next;
    const bool found = *link != nullptr;
    if (found)
        *link = obj->next;
    Gate_leaveSystem(key);
    if (!found)
        return -1;
    if (obj->status == 0)
        OsalMutex_delete(&obj->mutex);
    // Once unlinked, the object can no longer be found through the list, so it is freed outside
    // the system gate.
    Memory_free(nullptr, obj, sizeof(GateMutex_Object));
    *handle = nullptr;
    return 0;
}
