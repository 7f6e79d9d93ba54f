// Kernel-Mode Driver Framework objects and calls the kcap driver uses,
// served by the kernel host (kcapsim).
#pragma once

#include "ntddk.h"

// Declares the framework side of the driver: opaque handles, configuration blocks with inline
// initialisers, and the calls that consume them. Control starts with WdfDriverCreate, which
// registers the device-add callback; that callback shapes a PWDFDEVICE_INIT, turns it into a
// device, and attaches queues and interrupts. Device-control requests then arrive through the
// queue callback and end in a completion call, while interrupts pass from an ISR to a DPC.
// Initialise a configuration block first and set optional fields afterwards, because the
// initialisers zero the whole block. Distinct pointer types keep one handle from passing for
// another at compile time.
typedef struct WDFOBJECT__* WDFOBJECT;
typedef struct WDFDRIVER__* WDFDRIVER;
typedef struct WDFDEVICE__* WDFDEVICE;
typedef struct WDFQUEUE__* WDFQUEUE;
typedef struct WDFREQUEST__* WDFREQUEST;
typedef struct WDFINTERRUPT__* WDFINTERRUPT;
typedef struct WDFSTRING__* WDFSTRING;
typedef struct WDFKEY__* WDFKEY;
typedef struct WDFCMRESLIST__* WDFCMRESLIST;
typedef struct WDFFILEOBJECT__* WDFFILEOBJECT;
typedef struct WDFDEVICE_INIT* PWDFDEVICE_INIT;

#define WDF_NO_OBJECT_ATTRIBUTES NULL
#define WDF_NO_HANDLE NULL
#define WDF_NO_EVENT_CALLBACK NULL

// Zero is reserved for Invalid, so a block that was just zeroed differs from one set up by
// WDF_OBJECT_ATTRIBUTES_INIT, which selects inheritance from the parent.
typedef enum _WDF_EXECUTION_LEVEL { WdfExecutionLevelInvalid = 0, WdfExecutionLevelInheritFromParent, WdfExecutionLevelPassive, WdfExecutionLevelDispatch } WDF_EXECUTION_LEVEL;
typedef enum _WDF_SYNCHRONIZATION_SCOPE { WdfSynchronizationScopeInvalid = 0, WdfSynchronizationScopeInheritFromParent, WdfSynchronizationScopeDevice, WdfSynchronizationScopeQueue, WdfSynchronizationScopeNone } WDF_SYNCHRONIZATION_SCOPE;
typedef enum _WDF_TRI_STATE { WdfFalse = 0, WdfTrue = 1, WdfUseDefault = 2 } WDF_TRI_STATE;

typedef struct _WDF_OBJECT_CONTEXT_TYPE_INFO {
  ULONG Size;
  PCSTR ContextName;
  size_t ContextSize;
} WDF_OBJECT_CONTEXT_TYPE_INFO, *PWDF_OBJECT_CONTEXT_TYPE_INFO;
typedef const WDF_OBJECT_CONTEXT_TYPE_INFO* PCWDF_OBJECT_CONTEXT_TYPE_INFO;

// Cleanup runs when deletion starts, while the context can still be used. Destroy comes last,
// after the remaining references are gone.
typedef VOID (*PFN_WDF_OBJECT_CONTEXT_CLEANUP)(WDFOBJECT Object);
typedef VOID (*PFN_WDF_OBJECT_CONTEXT_DESTROY)(WDFOBJECT Object);

typedef struct _WDF_OBJECT_ATTRIBUTES {
  ULONG Size;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
  PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
  WDF_EXECUTION_LEVEL ExecutionLevel;
  WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
  // The object is deleted along with this parent, so choose one that does not outlive the
  // resources the object uses.
  WDFOBJECT ParentObject;
  // Zero keeps the size from ContextTypeInfo; a larger value leaves room for variable data behind
  // the context struct.
  size_t ContextSizeOverride;
  PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextTypeInfo;
} WDF_OBJECT_ATTRIBUTES, *PWDF_OBJECT_ATTRIBUTES;

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo);

// Emits a static descriptor and a typed accessor, so use it at file scope after the struct is
// complete, as sizeof needs the full type. The accessor takes void*, which accepts any handle
// type; the compiler will not notice a handle whose object lacks this context.
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(_contexttype, _castingfunction)                                     \
  static const WDF_OBJECT_CONTEXT_TYPE_INFO WDF_##_contexttype##_TYPE_INFO = {sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), \
                                                                              #_contexttype, sizeof(_contexttype)}; \
  static inline _contexttype* _castingfunction(void* Handle) {                                                   \
    return (_contexttype*)WdfObjectGetTypedContextWorker((WDFOBJECT)Handle, &WDF_##_contexttype##_TYPE_INFO);       \
  }
// Builds the accessor name from the type name: a type FOO gets WdfObjectGet_FOO.
#define WDF_DECLARE_CONTEXT_TYPE(_contexttype) WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(_contexttype, WdfObjectGet_##_contexttype)
#define WDF_GET_CONTEXT_TYPE_INFO(_contexttype) (&WDF_##_contexttype##_TYPE_INFO)

// Leaves the parent, callbacks and context type NULL. Running it again on a filled block discards
// those settings.
static inline VOID WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES a) {
  memset(a, 0, sizeof *a);
  a->Size = sizeof *a;
  a->ExecutionLevel = WdfExecutionLevelInheritFromParent;
  a->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}
// Has no trailing semicolon and relies on the context type having been declared in the same source
// file.
#define WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(_attributes, _contexttype) \
  (_attributes)->ContextTypeInfo = WDF_GET_CONTEXT_TYPE_INFO(_contexttype)
// Initialises before it sets the type; the reverse order would wipe ContextTypeInfo. Assign a
// parent or cleanup callback after this macro for the same reason.
#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(_attributes, _contexttype) \
  do {                                                                   \
    WDF_OBJECT_ATTRIBUTES_INIT(_attributes);                             \
    WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(_attributes, _contexttype);   \
  } while (0)

// Child objects go too, so handles to them must not be used afterwards.
VOID WdfObjectDelete(WDFOBJECT Object);

// ---- driver ----
typedef NTSTATUS (*PFN_WDF_DRIVER_DEVICE_ADD)(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
typedef VOID (*PFN_WDF_DRIVER_UNLOAD)(WDFDRIVER Driver);
typedef struct _WDF_DRIVER_CONFIG {
  ULONG Size;
  PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
  PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
  ULONG DriverInitFlags;
  ULONG DriverPoolTag;
} WDF_DRIVER_CONFIG, *PWDF_DRIVER_CONFIG;
// Sets just the device-add callback. EvtDriverUnload stays NULL until the driver assigns it, which
// has to happen before WdfDriverCreate.
static inline VOID WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG c, PFN_WDF_DRIVER_DEVICE_ADD add) {
  memset(c, 0, sizeof *c);
  c->Size = sizeof *c;
  c->EvtDriverDeviceAdd = add;
}
NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver);
PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER Driver);
// The opened key belongs to the caller, who closes it with WdfRegistryClose on success.
NTSTATUS WdfDriverOpenParametersRegistryKey(WDFDRIVER Driver, ACCESS_MASK DesiredAccess,
                                            PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key);
WDFDRIVER WdfGetDriver(void);

// ---- device ----
typedef NTSTATUS (*PFN_WDF_DEVICE_PREPARE_HARDWARE)(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw,
                                                    WDFCMRESLIST ResourcesTranslated);
// Undoes the prepare callback. On Windows it also runs after a failed prepare, so it has to check
// which mappings exist before releasing them.
typedef NTSTATUS (*PFN_WDF_DEVICE_RELEASE_HARDWARE)(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated);
typedef struct _WDF_PNPPOWER_EVENT_CALLBACKS {
  ULONG Size;
  PFN_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
  PFN_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
} WDF_PNPPOWER_EVENT_CALLBACKS, *PWDF_PNPPOWER_EVENT_CALLBACKS;
// Leaves both callbacks NULL, so assign prepare and release before handing the block to
// WdfDeviceInitSetPnpPowerEventCallbacks.
static inline VOID WDF_PNPPOWER_EVENT_CALLBACKS_INIT(PWDF_PNPPOWER_EVENT_CALLBACKS c) {
  memset(c, 0, sizeof *c);
  c->Size = sizeof *c;
}
VOID WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit, PWDF_PNPPOWER_EVENT_CALLBACKS Callbacks);
VOID WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT DeviceInit, DEVICE_TYPE DeviceType);
VOID WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive);
// Like the other DeviceInit setters, this has to run before WdfDeviceCreate. A name that is
// already taken makes device creation fail, so drivers with several devices need distinct names.
NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceName);

// The open stays pending until this callback completes Request, so error paths have to complete it
// as well.
typedef VOID (*PFN_WDF_DEVICE_FILE_CREATE)(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT FileObject);
typedef VOID (*PFN_WDF_FILE_CLOSE)(WDFFILEOBJECT FileObject);
// Comes before the close callback, when the last handle goes away. Requests may still be
// outstanding here, whereas at close they are finished.
typedef VOID (*PFN_WDF_FILE_CLEANUP)(WDFFILEOBJECT FileObject);
typedef struct _WDF_FILEOBJECT_CONFIG {
  ULONG Size;
  PFN_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate;
  PFN_WDF_FILE_CLOSE EvtFileClose;
  PFN_WDF_FILE_CLEANUP EvtFileCleanup;
  WDF_TRI_STATE AutoForwardCleanupClose;
  ULONG FileObjectClass;
} WDF_FILEOBJECT_CONFIG, *PWDF_FILEOBJECT_CONFIG;
// The order is create, close, cleanup, although cleanup runs before close. The last two share a
// signature, so the compiler does not catch a swap.
static inline VOID WDF_FILEOBJECT_CONFIG_INIT(PWDF_FILEOBJECT_CONFIG c, PFN_WDF_DEVICE_FILE_CREATE create,
                                              PFN_WDF_FILE_CLOSE close, PFN_WDF_FILE_CLEANUP cleanup) {
  memset(c, 0, sizeof *c);
  c->Size = sizeof *c;
  c->EvtDeviceFileCreate = create;
  c->EvtFileClose = close;
  c->EvtFileCleanup = cleanup;
  c->AutoForwardCleanupClose = WdfUseDefault;
}
VOID WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit, PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                      PWDF_OBJECT_ATTRIBUTES FileObjectAttributes);
WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject);

// Takes the address of the init pointer because success consumes the structure and clears the
// pointer. Apply the setters beforehand and leave DeviceInit alone afterwards.
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE* Device);
PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device);
// The bus driver's device at the bottom of the stack, as opposed to the driver's own device object
// above and the next lower one below.
PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE Device);
PDEVICE_OBJECT WdfDeviceWdmGetAttachedDevice(WDFDEVICE Device);
NTSTATUS WdfDeviceQueryProperty(WDFDEVICE Device, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                PVOID PropertyBuffer, PULONG ResultLength);
NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID, PCUNICODE_STRING ReferenceString);
NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE Device, PCUNICODE_STRING SymbolicLinkName);

// ---- queue and requests ----
typedef enum _WDF_IO_QUEUE_DISPATCH_TYPE { WdfIoQueueDispatchInvalid = 0, WdfIoQueueDispatchSequential, WdfIoQueueDispatchParallel, WdfIoQueueDispatchManual } WDF_IO_QUEUE_DISPATCH_TYPE;
// OutputBufferLength comes before InputBufferLength. Both are size_t, so mixing them up compiles
// silently and checks the wrong size.
typedef VOID (*PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL)(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                                                   size_t InputBufferLength, ULONG IoControlCode);
// Called for a request the driver still owns while the queue stops. Leaving it unanswered can hold
// up the power-down or removal.
typedef VOID (*PFN_WDF_IO_QUEUE_IO_STOP)(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags);
typedef struct _WDF_IO_QUEUE_CONFIG {
  ULONG Size;
  WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
  WDF_TRI_STATE PowerManaged;
  BOOLEAN AllowZeroLengthRequests;
  BOOLEAN DefaultQueue;
  PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
  PFN_WDF_IO_QUEUE_IO_STOP EvtIoStop;
  struct {
    struct {
      ULONG NumberOfPresentedRequests;
    } Parallel;
  } Settings;
} WDF_IO_QUEUE_CONFIG, *PWDF_IO_QUEUE_CONFIG;
// Marks the queue as the default one, which receives requests not routed elsewhere. The callbacks
// stay NULL and have to be set before WdfIoQueueCreate.
static inline VOID WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(PWDF_IO_QUEUE_CONFIG c, WDF_IO_QUEUE_DISPATCH_TYPE t) {
  memset(c, 0, sizeof *c);
  c->Size = sizeof *c;
  c->DispatchType = t;
  c->PowerManaged = WdfUseDefault;
  c->DefaultQueue = TRUE;
  // The cast gives 0xFFFFFFFF, meaning no limit on parallel requests. A zero left by the memset
  // would not express that.
  c->Settings.Parallel.NumberOfPresentedRequests = (ULONG)-1;
}
NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config, PWDF_OBJECT_ATTRIBUTES QueueAttributes,
                          WDFQUEUE* Queue);
WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue);

typedef enum _WDF_REQUEST_TYPE { WdfRequestTypeDeviceControl = 0x0E } WDF_REQUEST_TYPE;
// Type tells whether DeviceIoControl is the valid union member, so check it before reading the
// lengths or the control code.
typedef struct _WDF_REQUEST_PARAMETERS {
  USHORT Size;
  UCHAR MinorFunction;
  WDF_REQUEST_TYPE Type;
  union {
    struct {
      size_t OutputBufferLength;
      size_t InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
  } Parameters;
} WDF_REQUEST_PARAMETERS, *PWDF_REQUEST_PARAMETERS;
// Size has to be filled in before WdfRequestGetParameters receives the block.
static inline VOID WDF_REQUEST_PARAMETERS_INIT(PWDF_REQUEST_PARAMETERS p) {
  memset(p, 0, sizeof *p);
  p->Size = sizeof *p;
}
VOID WdfRequestGetParameters(WDFREQUEST Request, PWDF_REQUEST_PARAMETERS Parameters);
// Fails when the input is shorter than MinimumRequiredLength, so passing the struct size replaces
// a separate length check.
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength, PVOID* Buffer, size_t* Length);
// For buffered control codes this is the same memory as the input buffer. Copy needed input fields
// out before writing the first output byte.
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize, PVOID* Buffer, size_t* Length);
// Records how many bytes go back to the caller; it does not complete the request.
VOID WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information);
// Gives up ownership: the request and its buffers must not be touched after this call, and a
// second completion is an error.
VOID WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status);
VOID WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information);
WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST Request);

// ---- resources ----
ULONG WdfCmResourceListGetCount(WDFCMRESLIST List);
// Raw and translated lists run in parallel, so one Index describes the same resource in both.
PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST List, ULONG Index);

// ---- interrupts ----
typedef BOOLEAN (*PFN_WDF_INTERRUPT_ISR)(WDFINTERRUPT Interrupt, ULONG MessageID);
// Runs at DISPATCH_LEVEL, where it must not block, and takes over the work that is too long for
// the ISR.
typedef VOID (*PFN_WDF_INTERRUPT_DPC)(WDFINTERRUPT Interrupt, WDFOBJECT AssociatedObject);
typedef NTSTATUS (*PFN_WDF_INTERRUPT_ENABLE)(WDFINTERRUPT Interrupt, WDFDEVICE AssociatedDevice);
typedef NTSTATUS (*PFN_WDF_INTERRUPT_DISABLE)(WDFINTERRUPT Interrupt, WDFDEVICE AssociatedDevice);
// Runs under the interrupt's lock, so it can share state with the ISR. Keep it short and free of
// waits.
typedef BOOLEAN (*PFN_WDF_INTERRUPT_SYNCHRONIZE)(WDFINTERRUPT Interrupt, WDFOBJECT Context);
typedef struct _WDF_INTERRUPT_CONFIG {
  ULONG Size;
  BOOLEAN ShareVector;
  BOOLEAN FloatingSave;
  BOOLEAN AutomaticSerialization;
  PFN_WDF_INTERRUPT_ISR EvtInterruptIsr;
  PFN_WDF_INTERRUPT_DPC EvtInterruptDpc;
  PFN_WDF_INTERRUPT_ENABLE EvtInterruptEnable;
  PFN_WDF_INTERRUPT_DISABLE EvtInterruptDisable;
  // Needed, together with the translated descriptor, when the interrupt is created during hardware
  // preparation; take both from the same index of their lists.
  PCM_PARTIAL_RESOURCE_DESCRIPTOR InterruptRaw;
  PCM_PARTIAL_RESOURCE_DESCRIPTOR InterruptTranslated;
  WDF_TRI_STATE ReportInactiveOnPowerDown;
} WDF_INTERRUPT_CONFIG, *PWDF_INTERRUPT_CONFIG;
static inline VOID WDF_INTERRUPT_CONFIG_INIT(PWDF_INTERRUPT_CONFIG c, PFN_WDF_INTERRUPT_ISR isr,
                                             PFN_WDF_INTERRUPT_DPC dpc) {
  memset(c, 0, sizeof *c);
  c->Size = sizeof *c;
  // The field is a BOOLEAN but carries a tri-state here, so the value 2 means use the default.
  // Testing it for nonzero would misread that as TRUE.
  c->ShareVector = (BOOLEAN)WdfUseDefault;
  c->EvtInterruptIsr = isr;
  c->EvtInterruptDpc = dpc;
  c->ReportInactiveOnPowerDown = WdfUseDefault;
}
typedef struct _WDF_INTERRUPT_INFO {
  ULONG Size;
  PHYSICAL_ADDRESS MessageAddress;
  KAFFINITY TargetProcessorSet;
  ULONG MessageData;
  ULONG MessageNumber;
  ULONG Vector;
  KIRQL Irql;
  BOOLEAN MessageSignaled;
} WDF_INTERRUPT_INFO, *PWDF_INTERRUPT_INFO;
// Stamps Size so that WdfInterruptGetInfo can be called with a valid block; the other fields are
// zero until then.
static inline VOID WDF_INTERRUPT_INFO_INIT(PWDF_INTERRUPT_INFO i) {
  memset(i, 0, sizeof *i);
  i->Size = sizeof *i;
}
NTSTATUS WdfInterruptCreate(WDFDEVICE Device, PWDF_INTERRUPT_CONFIG Configuration, PWDF_OBJECT_ATTRIBUTES Attributes,
                            WDFINTERRUPT* Interrupt);
// Returns FALSE when the DPC is already queued. Two quick interrupts can therefore share one DPC
// run, which has to handle all pending work and not one event per call.
BOOLEAN WdfInterruptQueueDpcForIsr(WDFINTERRUPT Interrupt);
// Runs Callback before returning and passes back its result. Use it to read or change fields the
// ISR also touches, since an ordinary lock does not keep the ISR out.
BOOLEAN WdfInterruptSynchronize(WDFINTERRUPT Interrupt, PFN_WDF_INTERRUPT_SYNCHRONIZE Callback, WDFOBJECT Context);
WDFDEVICE WdfInterruptGetDevice(WDFINTERRUPT Interrupt);
VOID WdfInterruptGetInfo(WDFINTERRUPT Interrupt, PWDF_INTERRUPT_INFO Info);

// ---- wait locks ----
typedef struct WDFWAITLOCK__* WDFWAITLOCK;
NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK* Lock);
// A NULL Timeout waits without limit. With a timeout, compare the result with STATUS_SUCCESS
// before entering the protected section, because an expired wait also passes NT_SUCCESS.
NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout);
VOID WdfWaitLockRelease(WDFWAITLOCK Lock);

// ---- strings and registry ----
NTSTATUS WdfStringCreate(PCUNICODE_STRING UnicodeString, PWDF_OBJECT_ATTRIBUTES StringAttributes, WDFSTRING* String);
// Fills in a view of the string object's own buffer, so the text is valid just while String exists
// and must not be freed separately.
VOID WdfStringGetUnicodeString(WDFSTRING String, PUNICODE_STRING UnicodeString);
// Leaves a default in effect when the call fails if the caller sets its variable first and assigns
// it from Value on success.
NTSTATUS WdfRegistryQueryULong(WDFKEY Key, PCUNICODE_STRING ValueName, PULONG Value);
NTSTATUS WdfRegistryQueryString(WDFKEY Key, PCUNICODE_STRING ValueName, WDFSTRING String);
// Ends the key handle's life, so finish the queries on it first.
VOID WdfRegistryClose(WDFKEY Key);
