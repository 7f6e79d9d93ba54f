// Driver object, device creation and the device lifecycle.
#include "kcap.h"

namespace {
// Set once in kcapDriverEntry. kcapDriverContext goes through it, so that function may be called
// only after WdfDriverCreate has succeeded.
WDFDRIVER g_driver;

NTSTATUS kcapInitPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit);
NTSTATUS kcapCreateDevice(PWDFDEVICE_INIT DeviceInit, ULONG index);
NTSTATUS kcapPciConfigAccess(WDFDEVICE device, BOOLEAN write, PVOID buffer, ULONG offset, ULONG length);
VOID kcapEvtDriverContextCleanup(WDFOBJECT DriverObject);
VOID kcapEvtDriverUnload(WDFDRIVER Driver);
VOID kcapEvtDeviceContextCleanup(WDFOBJECT Device);
}  // namespace

// Puts a tag before the message that tells the boards apart: index 3 gives "[kcap3] ". An index
// that is neither KCAP_NO_DEVICE nor a valid slot leaves the tag empty, for messages that bring
// their own.
VOID kcapTrace(ULONG level, LONG deviceIndex, PCSTR format, ...) {
  char prefix[16] = "";
  if (deviceIndex == KCAP_NO_DEVICE) {
    // Nine bytes are the eight visible characters and the terminating zero.
    memcpy(prefix, "[kcap ] ", 9);
  } else if (deviceIndex >= 0 && deviceIndex < KCAP_MAX_DEVICES) {
    memcpy(prefix, "[kcap0] ", 9);
    // Position 5 is the digit in "[kcap0] ". There is room for one digit only, so this works for
    // indices 0 to 9.
    prefix[5] = (char)('0' + deviceIndex);
  }
  va_list ap;
  va_start(ap, format);
  vDbgPrintExWithPrefix(prefix, DPFLTR_IHVDRIVER_ID, level, format, ap);
  va_end(ap);
}

PDRIVER_CONTEXT kcapDriverContext(void) { return kcapGetDriverContext(g_driver); }

// vendorId is filled from PCI configuration space in kcapCreateDevice, so the answer means nothing
// before that has run.
BOOLEAN kcapIsMakerDevice(PDEVICE_CONTEXT ctx) { return ctx->vendorId == KCAP_PCI_VENDOR_ID; }

// Creates the framework driver object, then opens the Region key below the service key and either
// restores the host regions of an earlier load or starts with a zeroed table.
// kcapEvtDriverContextCleanup is the counterpart that saves them again.
extern "C" NTSTATUS kcapDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  kcapTrace(KCAP_INFO, KCAP_NO_DEVICE, "DriverEntry for '%wZ'\n", &DriverObject->DriverName);
  kcapTrace(KCAP_INFO, KCAP_NO_DEVICE, "RegistryPath: %wZ\n", RegistryPath);

  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DRIVER_CONTEXT);
  // Cleanup hangs on the context rather than on the unload callback, so it also runs when the
  // driver object is deleted after a failure further down.
  attributes.EvtCleanupCallback = kcapEvtDriverContextCleanup;
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, kcapEvtDeviceAdd);
  config.EvtDriverUnload = kcapEvtDriverUnload;
  config.DriverPoolTag = KCAP_POOL_TAG;
  WDFDRIVER driver;
  NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, &driver);
  if (!NT_SUCCESS(status)) {
    kcapTrace(KCAP_ERROR, KCAP_NO_DEVICE, "WdfDriverCreate failed (0x%lX) %!STATUS!\n", status);
    return status;
  }
  g_driver = driver;
  PDRIVER_CONTEXT dc = kcapGetDriverContext(driver);
  RtlZeroMemory(dc, sizeof(*dc));

  DECLARE_UNICODE_STRING_SIZE(keyPath, 512);
  RtlUnicodeStringCopy(&keyPath, RegistryPath);
  RtlUnicodeStringCatString(&keyPath, L"\\Region");
  kcapTrace(KCAP_ERROR, KCAP_NO_DEVICE, "Creating regionKey=%wZ\n", &keyPath);

  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &keyPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
  ULONG disposition = 0;
  // A volatile key lives in memory until the system restarts. Entries therefore survive unloading
  // and reloading the driver, but not a reboot.
  status = ZwCreateKey(&dc->hKeyRegion, KEY_READ | KEY_WRITE, &oa, 0, NULL, REG_OPTION_VOLATILE, &disposition);
  if (!NT_SUCCESS(status)) {
    kcapTrace(KCAP_ERROR, KCAP_NO_DEVICE, "ZwCreateKey FAILED error 0x%lX\n", status);
    return status;
  }
  // An existing key means the driver was loaded before since the last boot. A newly created one
  // has nothing to restore, and the zeroed hostRegions stand as they are.
  if (disposition == REG_OPENED_EXISTING_KEY) {
    kcapTrace(KCAP_INFO, KCAP_NO_DEVICE, "Restoring previously allocated HostRegions\n");
    for (ULONG i = 0; i < KCAP_MAX_DEVICES; ++i) kcapRestoreRegion(i, &dc->hostRegions[i]);
  } else {
    kcapTrace(KCAP_INFO, KCAP_NO_DEVICE, "Creating new HostRegions\n");
  }
  return STATUS_SUCCESS;
}

// Takes the lowest free bit of deviceMap as the device index, which then goes into the device
// name, the link and the trace tag. With deviceMap 0xB (slots 0, 1 and 3 taken), index 2 is chosen
// and the map becomes 0xF.
NTSTATUS kcapEvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
  KCAP_ENTRY("kcapEvtDeviceAdd");
  PDRIVER_CONTEXT dc = kcapGetDriverContext(Driver);
  ULONG index = KCAP_MAX_DEVICES;
  for (ULONG i = 0; i < KCAP_MAX_DEVICES; ++i) {
    if (!(dc->deviceMap & (1u << i))) {
      index = i;
      dc->deviceMap |= 1u << i;
      break;
    }
  }
  // The index still holds its starting value, so no bit was free. Nothing has been reserved and
  // nothing needs to be given back.
  if (index == KCAP_MAX_DEVICES) {
    kcapTrace(KCAP_ERROR, KCAP_NO_DEVICE, "All devices in use: deviceMap=0x%lX\n", dc->deviceMap);
    KCAP_EXIT("kcapEvtDeviceAdd");
    return STATUS_DRIVER_INTERNAL_ERROR;
  }
  // The callbacks go into DeviceInit, which can no longer be changed once WdfDeviceCreate has used
  // it, so this has to come before kcapCreateDevice.
  kcapInitPowerEventCallbacks(DeviceInit);
  kcapTrace(KCAP_INFO, KCAP_NO_PREFIX, "[kcap%lu] Creating new device ...\n", index);
  NTSTATUS status = kcapCreateDevice(DeviceInit, index);
  if (NT_SUCCESS(status)) {
    kcapTrace(KCAP_INFO, KCAP_NO_PREFIX, "[kcap%lu] kcapCreateDevice SUCCESS\n", index);
  } else {
    kcapTrace(KCAP_ERROR, KCAP_NO_PREFIX, "[kcap%lu] kcapCreateDevice failed (0x%lX) %!STATUS!\n", index, status);
    // kcapCreateDevice gave the index back if no device object exists; a
    // device object that the framework deletes gives it back in its cleanup.
  }
  KCAP_EXIT("kcapEvtDeviceAdd");
  return status;
}

namespace {

NTSTATUS kcapInitPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit) {
  KCAP_ENTRY("kcapInitPowerEventCallbacks");
  WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
  callbacks.EvtDevicePrepareHardware = kcapEvtDevicePrepareHardware;
  callbacks.EvtDeviceReleaseHardware = kcapEvtDeviceReleaseHardware;
  WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &callbacks);
  KCAP_EXIT("kcapInitPowerEventCallbacks");
  return STATUS_SUCCESS;
}

// Everything set on DeviceInit must come before WdfDeviceCreate, and everything that needs a
// device object after it. From that point on a failure is simply returned: the framework deletes
// the device, and its cleanup callback frees the index.
NTSTATUS kcapCreateDevice(PWDFDEVICE_INIT DeviceInit, ULONG index) {
  KCAP_ENTRY("kcapCreateDevice");
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DEVICE_CONTEXT);
  attributes.EvtCleanupCallback = kcapEvtDeviceContextCleanup;

  WdfDeviceInitSetDeviceType(DeviceInit, KCAP_DEVICE_TYPE);
  // Exclusive means that a second open fails while one handle is still open.
  WdfDeviceInitSetExclusive(DeviceInit, TRUE);
  DECLARE_UNICODE_STRING_SIZE(deviceName, 64);
  RtlUnicodeStringPrintf(&deviceName, L"\\Device\\kcap%lu", index);
  WdfDeviceInitAssignName(DeviceInit, &deviceName);

  // Each handle keeps the user mappings made through it.
  WDF_FILEOBJECT_CONFIG fileConfig;
  WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, WDF_NO_EVENT_CALLBACK, WDF_NO_EVENT_CALLBACK, kcapEvtFileCleanup);
  WDF_OBJECT_ATTRIBUTES fileAttributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&fileAttributes, FILE_CONTEXT);
  WdfDeviceInitSetFileObjectConfig(DeviceInit, &fileConfig, &fileAttributes);

  WDFDEVICE device;
  NTSTATUS status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
  if (!NT_SUCCESS(status)) {
    // No device object: the index goes back at once.
    kcapDriverContext()->deviceMap &= ~(1u << index);
    KCAP_EXIT("kcapCreateDevice");
    return status;
  }
  PDEVICE_CONTEXT ctx = kcapGetDeviceContext(device);
  kcapTrace(KCAP_INFO, KCAP_NO_DEVICE, "PDO(0x%p) FDO(0x%p), Lower(0x%p) DevContext(0x%p)\n",
            WdfDeviceWdmGetPhysicalDevice(device), WdfDeviceWdmGetDeviceObject(device),
            WdfDeviceWdmGetAttachedDevice(device), ctx);
  // The context is zeroed before the first field is set. windowIndex therefore starts at 0, which
  // the firmware code takes to mean that there is no window.
  RtlZeroMemory(ctx, sizeof(*ctx));
  ctx->device = device;
  ctx->deviceIndex = index;
  WDF_OBJECT_ATTRIBUTES lockAttributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&lockAttributes);
  // With the device as parent, both locks are deleted together with it and need no cleanup of
  // their own.
  lockAttributes.ParentObject = (WDFOBJECT)device;
  WdfWaitLockCreate(&lockAttributes, &ctx->windowLock);
  WdfWaitLockCreate(&lockAttributes, &ctx->mapLock);

  ULONG resultLength = 0;
  WdfDeviceQueryProperty(device, DevicePropertyBusNumber, sizeof(ULONG), &ctx->busNumber, &resultLength);

  ULONG config = 0;
  NTSTATUS configStatus = kcapPciConfigAccess(device, FALSE, &config, 0, sizeof(config));
  if (NT_SUCCESS(configStatus)) {
    // The first double word of configuration space has the vendor in its low half and the device
    // in its high half: 0x12345678 gives vendor 0x5678 and product 0x1234.
    ctx->vendorId = config & 0xFFFF;
    ctx->productId = config >> 16;
    kcapTrace(KCAP_INFO, (LONG)index, "VendorId=0x%04lX  ProductId=0x%04lX  BusNumber=%lu\n", ctx->vendorId,
              ctx->productId, ctx->busNumber);
  }

  DECLARE_UNICODE_STRING_SIZE(reference, 64);
  RtlUnicodeStringPrintf(&reference, L"kcap%luBus%lu", index, ctx->busNumber);
  WdfDeviceCreateDeviceInterface(device, &KCAP_DEVICE_INTERFACE_GUID, &reference);
  DECLARE_UNICODE_STRING_SIZE(link, 64);
  RtlUnicodeStringPrintf(&link, L"\\DosDevices\\Global\\kcap%lu", index);
  WdfDeviceCreateSymbolicLink(device, &link);

  // A failed configuration read is reported only here and fails the device. The queue is set up
  // only when the vendor and product are known.
  status = NT_SUCCESS(configStatus) ? kcapQueueInitialize(device) : configStatus;
  KCAP_EXIT("kcapCreateDevice");
  return status;
}

// Sends a configuration read or write as a PnP request to the top of the device stack and waits
// for the result. Must be called at PASSIVE_LEVEL, since it may block.
NTSTATUS kcapPciConfigAccess(WDFDEVICE device, BOOLEAN write, PVOID buffer, ULONG offset, ULONG length) {
  // This takes a reference on the topmost device object, which the ObDereferenceObject at the end
  // returns on every path.
  PDEVICE_OBJECT target = IoGetAttachedDeviceReference(WdfDeviceWdmGetDeviceObject(device));
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, target, NULL, 0, NULL, &event, &iosb);
  NTSTATUS status;
  if (!irp) {
    kcapTrace(KCAP_ERROR, KCAP_NO_DEVICE, "IoBuildSynchronousFsdRequest FAILED, insufficient resources\n");
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    // PnP requests must start out as not supported. If no driver in the stack handles the request,
    // that status comes back instead of a false success.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = write ? IRP_MN_WRITE_CONFIG : IRP_MN_READ_CONFIG;
    stack->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
    stack->Parameters.ReadWriteConfig.Buffer = buffer;
    stack->Parameters.ReadWriteConfig.Offset = offset;
    stack->Parameters.ReadWriteConfig.Length = length;
    status = IoCallDriver(target, irp);
    // The event and iosb are on this stack, so the function must not return while the request is
    // pending. The I/O manager frees the request on completion, which is why it is not freed here.
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
      status = iosb.Status;
    }
  }
  ObDereferenceObject(target);
  return status;
}

VOID kcapEvtDeviceContextCleanup(WDFOBJECT Device) {
  // The index is given back when the device object goes, not at stop, so
  // that no other function takes it while this device keeps its names.
  PDEVICE_CONTEXT ctx = kcapGetDeviceContext(Device);
  PDRIVER_CONTEXT dc = kcapDriverContext();
  // The range check comes first because it keeps the shift in bounds. The bit test then makes sure
  // that only an index marked as taken is released.
  if (ctx->deviceIndex < KCAP_MAX_DEVICES && (dc->deviceMap & (1u << ctx->deviceIndex))) {
    dc->deviceMap &= ~(1u << ctx->deviceIndex);
  } else {
    kcapTrace(KCAP_ERROR, KCAP_NO_DEVICE, "Invalid device index %lu: deviceMap=0x%lX\n", ctx->deviceIndex, dc->deviceMap);
  }
}

VOID kcapEvtDriverContextCleanup(WDFOBJECT DriverObject) {
  PDRIVER_CONTEXT dc = kcapGetDriverContext(DriverObject);
  // Has to run before the context is zeroed, which wipes hostRegions. Mind the argument order:
  // region then index, the reverse of kcapRestoreRegion.
  for (ULONG i = 0; i < KCAP_MAX_DEVICES; ++i) kcapSaveRegion(&dc->hostRegions[i], i);
  if (dc->hKeyRegion) {
    kcapTrace(KCAP_INFO, KCAP_NO_DEVICE, "hKeyRegion is closed.\n");
    ZwClose(dc->hKeyRegion);
    dc->hKeyRegion = NULL;
  }
  kcapTrace(KCAP_WARN, KCAP_NO_DEVICE, "Driver context no longer in scope.");
  RtlZeroMemory(dc, sizeof(*dc));
}

VOID kcapEvtDriverUnload(WDFDRIVER Driver) {
  UNREFERENCED_PARAMETER(Driver);
  kcapTrace(KCAP_INFO, KCAP_NO_DEVICE, "Preparing for driver unload ...\n");
}

}  // namespace

// Maps the board's resources first, since the firmware check already reads registers. Firmware is
// loaded only if none is running and the vendor matches. A device of another vendor is left alone
// and still starts, because status keeps its success value.
NTSTATUS kcapEvtDevicePrepareHardware(WDFDEVICE Device, WDFCMRESLIST Raw, WDFCMRESLIST Translated) {
  KCAP_ENTRY("kcapEvtDevicePrepareHardware");
  PDEVICE_CONTEXT ctx = kcapGetDeviceContext(Device);
  NTSTATUS status = kcapMapHWResources(ctx, Raw, Translated);
  if (NT_SUCCESS(status)) {
    if (kcapIsFirmwareRunning(ctx)) {
      kcapTrace(KCAP_WARN, (LONG)ctx->deviceIndex, "Firmware is already running.\n");
    } else if (kcapIsMakerDevice(ctx)) {
      // The lock covers the whole stretch in which the window is moved, from saving its setting to
      // restoring it. kcapLoadFirmware does not take the lock itself and relies on this.
      WdfWaitLockAcquire(ctx->windowLock, NULL);
      KCAP_INBOUND_SAVE save;
      kcapSaveInbound(ctx, &save);
      // This also checks that a window exists and is large enough, so a board without one never
      // gets as far as the firmware load.
      status = kcapCacheEeprom(ctx);
      if (NT_SUCCESS(status)) {
        kcapTrace(KCAP_INFO, (LONG)ctx->deviceIndex, "Attempting firmware load ...\n");
        status = kcapLoadFirmware(ctx);
      }
      // Runs after a failure as well, so the window is put back however the load ended.
      kcapRestoreInbound(ctx, &save);
      WdfWaitLockRelease(ctx->windowLock);
    } else {
      kcapTrace(KCAP_WARN, (LONG)ctx->deviceIndex,
                "VID=0x%04lX: Firmware loading is not supported for non-Varnok devices.\n", ctx->vendorId);
    }
  }
  KCAP_EXIT("kcapEvtDevicePrepareHardware");
  return status;
}

NTSTATUS kcapEvtDeviceReleaseHardware(WDFDEVICE Device, WDFCMRESLIST Translated) {
  UNREFERENCED_PARAMETER(Translated);
  KCAP_ENTRY("kcapEvtDeviceReleaseHardware");
  NTSTATUS status = kcapUnMapHWResources(kcapGetDeviceContext(Device));
  KCAP_EXIT("kcapEvtDeviceReleaseHardware");
  return status;
}
