/*
 * Registers callbacks for numbered events between processors, and sends, masks and queries those
 * events, through ioctls on a driver. Event operations run their arguments through one common
 * check, copy them into a command record and send it. gNotify holds the set-up count and the
 * configuration whose limits that check applies. Only Notify_getConfig stores that configuration,
 * so it must run before event ids can be judged against the driver's limits.
 */
#include "ipc/Notify.h"

#include "ipc/abi_addr.h"
#include "ipc/Drv.h"
#include "ipc/MultiProc.h"
#include "ipc/Osal.h"

namespace {

struct {
    uint32_t setupRefCount;
    Notify_Config cfg;
} gNotify{};

const char* const kIoctlFail = "API (through IOCTL) failed on kernel-side!\n";

// An event id has the event number in its low 16 bits and a key above them. With reservedEvents at
// 3, number 2 is reserved unless the key equals Notify_SYSTEMKEY, while number 3 is open to all
// callers.
bool isReserved(uint32_t eventId)
{
    return (eventId & 0xFFFF) < gNotify.cfg.reservedEvents && (eventId >> 16) != Notify_SYSTEMKEY;
}

// The argument checks shared by the operations, in their fixed order.
int32_t check(const char* func, uint16_t procId, const uint16_t* lineId, const uint32_t* eventId, bool needFn,
              Notify_FnNotifyCbck fn, bool reservedRule)
{
    // The first failing test decides the status, and 0 means that all passed. Line and event are
    // passed by pointer so that null can mean the operation has none, which skips their tests.
    if (procId >= MultiProc_getNumProcessors()) {
        IPC_ASSERT_T(false, "(procId < MultiProc_getNumProcessors ())");
        IPC_FAILURE(func, -2, "Invalid procId argument provided\n");
        return -2;
    }
    if (lineId && *lineId >= Notify_MAX_INTLINES) {
        IPC_ASSERT_T(false, "(lineId < Notify_MAX_INTLINES)");
        IPC_FAILURE(func, -2, "Invalid lineId argument provided\n");
        return -2;
    }
    if (needFn && !fn) {
        IPC_ASSERT_T(false, "(fnNotifyCbck != NULL)");
        IPC_FAILURE(func, -2, "Invalid NULL fnNotifyCbck provided.\n");
        return -2;
    }
    // The key is stripped before the comparison. With numEvents at 32, id 0x0001001F has number 31
    // and passes, while 0x00010020 has number 32 and gives -14.
    if (eventId && (*eventId & 0xFFFF) >= gNotify.cfg.numEvents) {
        IPC_ASSERT_T(false, "(strippedEventId < (Notify_state.cfg.numEvents))");
        IPC_FAILURE(func, -14, "Invalid eventId specified.\n");
        return -14;
    }
    if (eventId && reservedRule && isReserved(*eventId)) {
        IPC_ASSERT_T(false, "(ISRESERVED(eventId, Notify_state.cfg.reservedEvents))");
        IPC_FAILURE(func, -17, "Invalid usage of reserved event number\n");
        return -17;
    }
    return 0;
}

template <class Rec>
int32_t send(const char* func, uint32_t cmd, Rec* rec)
{
    const int32_t st = NotifyDrvUsr_ioctl(cmd, rec);
    if (st < 0)
        IPC_FAILURE(func, st, kIoctlFail);
    return st;
}

// Serves registering and unregistering alike, since both send the same record; the command number
// and needFn make the difference.
int32_t registerCmd(const char* func, uint32_t cmd, uint16_t procId, uint16_t lineId, uint32_t eventId,
                    Notify_FnNotifyCbck fn, void* arg, bool needFn)
{
    if (int32_t st = check(func, procId, &lineId, &eventId, needFn, fn, true))
        return st;
    coreipc::NotifyRegisterCmd rec{};
    rec.procId = procId;
    rec.lineId = lineId;
    rec.eventId = eventId;
    // Callback and argument travel as tokens of this process (32-bit words).
    rec.fnNotifyCbck = NotifyDrvUsr_token(reinterpret_cast<uintptr_t>(fn));
    rec.cbckArg = NotifyDrvUsr_token(reinterpret_cast<uintptr_t>(arg));
    // The tokens belong to this process, so its pid travels with them.
    rec.pid = Osal_getPid();
    return send(func, cmd, &rec);
}

}  // namespace

void Notify_getConfig(Notify_Config* cfg)
{
    if (!cfg) {
        IPC_FAILURE("Notify_getConfig", -2, "Argument of type (Notify_Config *) passed is null!\n");
        return;
    }
    int32_t st = NotifyDrvUsr_open(false);
    if (st < 0)
        IPC_FAILURE("Notify_getConfig", st, "Failed to open driver handle!\n");
    else {
        // The block ends this argument's lifetime before *cfg is read for the local copy below.
        coreipc::LowArg arg(cfg, sizeof *cfg, false, true);
        coreipc::NotifyAddrCmd rec{0, arg.addr()};
        if (arg.ok())
            send("Notify_getConfig", coreipc::kCmdNotifyGetConfig, &rec);
    }
    // This copy supplies numEvents and reservedEvents to the argument checks.
    gNotify.cfg = *cfg;
    NotifyDrvUsr_close(false);
}

int32_t Notify_setup(const Notify_Config* cfg)
{
    const uint16_t self = MultiProc_self();
    // Opened on every call, repeat set-ups included; Notify_destroy likewise closes on every call,
    // so opens and closes pair up.
    int32_t st = NotifyDrvUsr_open(true);
    if (st < 0) {
        IPC_FAILURE("Notify_setup", st, "Failed to open driver handle!\n");
        return st;
    }
    // The test sees the count before it is raised. A second set-up finds 1, raises it to 2, notes
    // 1 and returns 1 without sending a request.
    if (gNotify.setupRefCount++ > 0) {
        IPC_NOTE1("    Notify_setup: Notify module has been already setup in this process.\n        RefCount: [%d]\n\n",
                  gNotify.setupRefCount - 1);
        return 1;
    }
    if (self == MultiProc_INVALIDID) {
        IPC_FAILURE("Notify_setup", -1, "Local Proc Id is not set to valid Id!\n");
        return -1;
    }
    Notify_Config copy{};
    if (cfg)
        copy = *cfg;
    // A null cfg is passed on as a null pointer, not as the zeroed copy, so the driver can tell
    // the two apart.
    coreipc::LowArg arg(cfg ? &copy : nullptr, sizeof copy);
    coreipc::NotifyAddrCmd rec{0, arg.addr()};
    return send("Notify_setup", coreipc::kCmdNotifySetup, &rec);
}

int32_t Notify_destroy()
{
    IPC_ASSERT_T(gNotify.setupRefCount > 0, "(Notify_state.setupRefCount > 0)");
    int32_t st;
    // Only the last user sends the destroy request; earlier callers get 1. The count is cleared
    // first, so it is zero even if the driver then fails.
    if (gNotify.setupRefCount == 1) {
        gNotify.setupRefCount = 0;
        coreipc::NotifyStatusCmd rec{0};
        st = send("Notify_destroy", coreipc::kCmdNotifyDestroy, &rec);
    } else {
        IPC_NOTE1("Notify module has been setup by other clients in this process.\n    RefCount: [%d]\n\n", gNotify.setupRefCount);
        // A count of zero also takes this branch, and the test stops the unsigned value from
        // wrapping.
        if (gNotify.setupRefCount > 0)
            --gNotify.setupRefCount;
        st = 1;
    }
    NotifyDrvUsr_close(true);
    return st;
}

int32_t Notify_attach(uint16_t procId, void* sharedAddr)
{
    IPC_ASSERT((procId < MultiProc_getNumProcessors ()));
    IPC_ASSERT_T(sharedAddr != nullptr, "(sharedAddr != NULL)");
    coreipc::NotifyAttachCmd rec{};
    rec.procId = procId;
    // The driver receives a physical address cut to 32 bits, so the shared memory must lie below 4
    // GB.
    rec.physAddr = static_cast<uint32_t>(Memory_translate(sharedAddr, Memory_XltFlags_Virt2Phys));
    return send("Notify_attach", coreipc::kCmdNotifyAttach, &rec);
}

int32_t Notify_detach(uint16_t procId)
{
    IPC_ASSERT((procId < MultiProc_getNumProcessors ()));
    coreipc::NotifyDetachCmd rec{};
    rec.procId = procId;
    return send("Notify_detach", coreipc::kCmdNotifyDetach, &rec);
}

uint32_t Notify_sharedMemReq(uint16_t procId, void* sharedAddr)
{
    IPC_ASSERT((procId < MultiProc_getNumProcessors ()));
    IPC_ASSERT_T(sharedAddr != nullptr, "(sharedAddr != NULL)");
    coreipc::NotifyShMemCmd rec{};
    rec.procId = procId;
    rec.physAddr = static_cast<uint32_t>(Memory_translate(sharedAddr, Memory_XltFlags_Virt2Phys));
    // The size is returned only on success; a failed request gives 0.
    return send("Notify_sharedMemReq", coreipc::kCmdNotifySharedMemReq, &rec) < 0 ? 0 : rec.bytes;
}

int32_t Notify_registerEvent(uint16_t procId, uint16_t lineId, uint32_t eventId, Notify_FnNotifyCbck fn, void* arg)
{
    return registerCmd("Notify_registerEvent", coreipc::kCmdNotifyRegister, procId, lineId, eventId, fn, arg, true);
}

int32_t Notify_registerEventSingle(uint16_t procId, uint16_t lineId, uint32_t eventId, Notify_FnNotifyCbck fn, void* arg)
{
    return registerCmd("Notify_registerEventSingle", coreipc::kCmdNotifyRegisterSingle, procId, lineId, eventId, fn, arg, true);
}

// A null callback is allowed here, unlike when registering. The callback and argument are still
// sent, converted to tokens in the same way as at registration.
int32_t Notify_unregisterEvent(uint16_t procId, uint16_t lineId, uint32_t eventId, Notify_FnNotifyCbck fn, void* arg)
{
    return registerCmd("Notify_unregisterEvent", coreipc::kCmdNotifyUnregister, procId, lineId, eventId, fn, arg, false);
}

// Needs no callback, so null is sent for both the callback and its argument.
int32_t Notify_unregisterEventSingle(uint16_t procId, uint16_t lineId, uint32_t eventId)
{
    return registerCmd("Notify_unregisterEventSingle", coreipc::kCmdNotifyUnregisterSingle, procId, lineId, eventId, nullptr,
                       nullptr, false);
}

int32_t Notify_sendEvent(uint16_t procId, uint16_t lineId, uint32_t eventId, uint32_t payload, bool waitClear)
{
    if (int32_t st = check("Notify_sendEvent", procId, &lineId, &eventId, false, nullptr, true))
        return st;
    coreipc::NotifySendCmd rec{};
    rec.procId = procId;
    rec.lineId = lineId;
    rec.eventId = eventId;
    rec.payload = payload;
    rec.waitClear = waitClear;
    // Bypasses the local send so that an event nobody has registered for is returned to the caller
    // without a failure report.
    const int32_t st = NotifyDrvUsr_ioctl(coreipc::kCmdNotifySend, &rec);
    if (st < 0 && st != Notify_E_EVTNOTREGISTERED)
        IPC_FAILURE("Notify_sendEvent", st, kIoctlFail);
    return st;
}

uint32_t Notify_disable(uint16_t procId, uint16_t lineId)
{
    if (check("Notify_disable", procId, &lineId, nullptr, false, nullptr, false))
        return 0;
    coreipc::NotifyLineCmd rec{};
    rec.procId = procId;
    rec.lineId = lineId;
    // The value is the key to hand to Notify_restore. Rejected arguments and a failed request both
    // give 0.
    return send("Notify_disable", coreipc::kCmdNotifyDisable, &rec) < 0 ? 0 : rec.value;
}

void Notify_restore(uint16_t procId, uint16_t lineId, uint32_t key)
{
    if (check("Notify_restore", procId, &lineId, nullptr, false, nullptr, false))
        return;
    coreipc::NotifyRestoreCmd rec{};
    rec.key = key;
    rec.procId = procId;
    rec.lineId = lineId;
    send("Notify_restore", coreipc::kCmdNotifyRestore, &rec);
}

// The reserved-event rule applies here as in Notify_enableEvent, so masking a reserved event takes
// the system key. Neither returns a status; failures are only reported.
void Notify_disableEvent(uint16_t procId, uint16_t lineId, uint32_t eventId)
{
    if (check("Notify_disableEvent", procId, &lineId, &eventId, false, nullptr, true))
        return;
    coreipc::NotifyEventCmd rec{0, procId, lineId, eventId};
    send("Notify_disableEvent", coreipc::kCmdNotifyDisableEvent, &rec);
}

void Notify_enableEvent(uint16_t procId, uint16_t lineId, uint32_t eventId)
{
    if (check("Notify_enableEvent", procId, &lineId, &eventId, false, nullptr, true))
        return;
    coreipc::NotifyEventCmd rec{0, procId, lineId, eventId};
    send("Notify_enableEvent", coreipc::kCmdNotifyEnableEvent, &rec);
}

bool Notify_intLineRegistered(uint16_t procId, uint16_t lineId)
{
    if (check("Notify_intLineRegistered", procId, &lineId, nullptr, false, nullptr, false))
        return false;
    coreipc::NotifyLineCmd rec{};
    rec.procId = procId;
    rec.lineId = lineId;
    // Only the low 16 bits hold the answer, so a value of 0x00010000 counts as false.
    return send("Notify_intLineRegistered", coreipc::kCmdNotifyLineRegistered, &rec) < 0 ? false : (rec.value & 0xFFFF) != 0;
}

bool Notify_eventAvailable(uint16_t procId, uint16_t lineId, uint32_t eventId)
{
    // The reserved-event rule is switched off, so a reserved event can be queried without the
    // system key. A number beyond numEvents is still reported and gives false.
    if (check("Notify_eventAvailable", procId, &lineId, &eventId, false, nullptr, false))
        return false;
    coreipc::NotifyAvailCmd rec{};
    rec.procId = procId;
    rec.lineId = lineId;
    rec.eventId = eventId;
    return send("Notify_eventAvailable", coreipc::kCmdNotifyEventAvailable, &rec) < 0 ? false : rec.available != 0;
}
