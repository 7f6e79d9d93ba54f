// What FrameQ and FrameQBufMgr share: a module state of set-up count, the
// instances open in this process and the module's name server; the name
// checks of create and open; and the steps that begin and end an instance
// handle's life. Handles start with the list element and carry `objType`,
// `knlObject`, the notification manager and the gate of their instance.
#pragma once

#include "ModuleSetup.h"
#include "ipc/FrameQ.h"
#include "ipc/List.h"
#include "ipc/NameServer.h"

#include <cstddef>
#include <cstdint>

namespace framemod {

constexpr uint32_t kCreated = 4, kOpened = 32;  // objType of created and opened handles

struct InstanceModule {
    ipcmod::Module drv;         // drv.notSetUp: the status of a use before set-up
    const char* nameServerName;
    const char* listLockCheck;  // the assertion printed when the list lock cannot be made
    List_Object instList;
    GateMutex_Handle listLock;
    NameServer_Handle nameServer;
};

// Set-up: count, open the driver and pass the configuration on the first
// use, then the name server, the instance list and its lock.
int32_t setup(InstanceModule& m, const void* cfg, size_t size, const char* againText);
// Destroy: 2 with `goneText` before set-up, 1 with `againText` while users
// remain; the last user sends destroy and takes everything down again.
int32_t destroy(InstanceModule& m, const char* goneText, const char* againText);

// False, with `text` reported, before set-up.
bool up(const InstanceModule& m, const char* func, const char* text);

void listAdd(InstanceModule& m, List_Elem* e);
void listRemove(InstanceModule& m, List_Elem* e);

// A zeroed handle of `size` bytes; null with the module's no-memory status reported.
void* newHandle(const InstanceModule& m, const char* func, size_t size);

// Create's name check: 0 when the name is not taken (or there is no name or
// name server); -4 when an instance has it, -1 on another name-server error.
int32_t nameFree(const InstanceModule& m, const char* func, const char* name, uint32_t infoSize);

// Open's checks of its arguments: 0, or -2 reported.
int32_t openArgs(const InstanceModule& m, const char* func, const void* handlePtr, const char* name, const void* sharedAddr);

// Open's instance information: from the name server for a name of 1 to 31
// characters (-3 when unknown), else read from the shared address (-2 when
// there is none or it lies in no region).
int32_t instanceInfo(const InstanceModule& m, const char* func, const char* name, void* sharedAddr, void* info, uint32_t size);

// Closes the notification manager of a handle being deleted or closed (a
// failure reported), then its gate when that succeeded.
void releaseNotify(const InstanceModule& m, const char* func, bool created, ClientNotifyMgr_Handle* mgr, GateMP_Handle* gate);

// The end of create: on failure the reason is reported, the handle freed and
// null returned; else the handle joins the instance list.
template <class H>
H* finishCreate(InstanceModule& m, const char* func, H* h, int32_t st)
{
    if (st < 0) {
        ipcmod::fail(m.drv, func, st, "Failed to create instance !\n");
        Memory_free(nullptr, h, sizeof *h);
        return nullptr;
    }
    listAdd(m, &h->elem);
    return h;
}

// The fields that open both modules' shared-memory parameters, copied
// between the caller's form and the kernel's.
template <class From, class To>
void copyCommonParams(const From& f, To& t)
{
    t.cpuAccessFlags = f.cpuAccessFlags;
    t.interfaceType = f.interfaceType;
    t.localProtect = f.localProtect;
    t.remoteProtect = f.remoteProtect;
    t.sharedAddrSize = f.sharedAddrSize;
    t.regionId = f.regionId;
}

// Parameter defaults from the kernel (`word0` and the address of the wire
// form `w`); false, reported, when there are none. The common fields are
// filled in, the rest is the caller's.
template <class Cmd, class P, class W>
bool fetchDefaults(InstanceModule& m, const char* func, uint32_t nr, uint32_t word0, P* params, const char* nullText,
                   const char* upText, W* w)
{
    if (!params) {
        ipcmod::failedCheck(m.drv, "params != NULL");
        ipcmod::fail(m.drv, func, -2, nullText);
        return false;
    }
    if (!up(m, func, upText))
        return false;
    Cmd rec{};
    rec.args[0] = word0;
    if (ipcmod::fetch(m.drv, func, nr, rec, 1, w, sizeof *w) < 0)
        return false;
    *params = P{};
    copyCommonParams(*w, *params);
    return true;
}

// Kernel side of an instance handle that goes again: delete for a created
// one, close for an opened one.
template <class Cmd>
int32_t dropInKernel(const InstanceModule& m, uint32_t knlObject, bool created)
{
    Cmd rec{};
    rec.args[0] = knlObject;
    return ipcmod::send(m.drv, created ? coreipc::kNrDelete : coreipc::kNrClose, &rec);
}

}  // namespace framemod
