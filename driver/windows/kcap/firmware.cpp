// Firmware download into board memory and the boot-loader handshake.
#include "kcap.h"

// A negative interval is relative and counts units of 100 ns, so 5 ms becomes -50000. The thread
// sleeps, so this must not be called at DISPATCH_LEVEL or with a spin lock held.
VOID kcapDelayMs(ULONG ms) {
  LARGE_INTEGER interval;
  interval.QuadPart = -(LONGLONG)ms * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Firmware counts as running only if it has reached the running stage and its tick counter moves.
// The stage alone is not enough, since a halted board could still show an old value.
BOOLEAN kcapIsFirmwareRunning(PDEVICE_CONTEXT ctx) {
  KCAP_ENTRY("kcapIsFirmwareRunning");
  LONG dev = (LONG)ctx->deviceIndex;
  ULONG stage = kcapReadReg(ctx, FIRMWARE_STAGE_REG);
  kcapTrace(KCAP_INFO, dev, "FIRMWARE_STAGE_REG = 0x%lX\n", stage);
  ULONG tick1 = kcapReadReg(ctx, FIRMWARE_TICK_REG);
  kcapTrace(KCAP_INFO, dev, "FIRMWARE_TICK_REG = 0x%lX\n", tick1);
  // The two tick readings need time between them. Without the pause a running board could show the
  // same tick twice and be taken for stopped.
  kcapDelayMs(KCAP_TICK_WAIT_MS);
  ULONG tick2 = kcapReadReg(ctx, FIRMWARE_TICK_REG);
  kcapTrace(KCAP_INFO, dev, "FIRMWARE_TICK_REG = 0x%lX\n", tick2);
  KCAP_EXIT("kcapIsFirmwareRunning");
  // The stage is compared as a signed number, so a reading with the top bit set, such as
  // 0xFFFFFFFF, is negative. If every read returns that value, the ticks are equal too and the
  // answer is FALSE.
  return (LONG)stage >= (LONG)KCAP_STAGE_RUNNING && tick1 != tick2;
}

// Moves the shared window to the EEPROM and copies its content into the context. The caller holds
// windowLock and puts the window back afterwards.
NTSTATUS kcapCacheEeprom(PDEVICE_CONTEXT ctx) {
  // Index 0 means that no region serves as the window. The size check keeps the single copy below
  // from running past the mapping.
  if (!ctx->windowIndex || ctx->pciRegions[ctx->windowIndex].size < KCAP_EEPROM_SIZE)
    return STATUS_DEVICE_CONFIGURATION_ERROR;
  PHOST_REGION window = kcapMapPciRegion(ctx, KCAP_EEPROM_ADDRESS);
  kcapTrace(KCAP_INFO, (LONG)ctx->deviceIndex, "Caching eeprom data: %lu bytes\n", (ULONG)KCAP_EEPROM_SIZE);
  READ_REGISTER_BUFFER_UCHAR((volatile UCHAR*)window->kaddr, ctx->eepromCache, KCAP_EEPROM_SIZE);
  const KCAP_EEPROM_IMAGE* image = (const KCAP_EEPROM_IMAGE*)ctx->eepromCache;
  // The serial field need not end in a zero, so it is copied into a buffer one byte longer and
  // terminated there before it is printed.
  CHAR serial[sizeof image->serial + 1];
  RtlCopyMemory(serial, image->serial, sizeof image->serial);
  serial[sizeof image->serial] = 0;
  kcapTrace(KCAP_INFO, (LONG)ctx->deviceIndex, "VendorId=0x%04lX  ProductId=0x%04lX  BusNumber=%lu  SerialNum=%-16s\n",
            ctx->vendorId, ctx->productId, ctx->busNumber, serial);
  return STATUS_SUCCESS;
}

// Reads the switch and three file paths from the driver's Parameters key, loads the files into
// their slots and then tells the boot loader to start. Expects windowLock to be held and the
// window to exist, as kcapEvtDevicePrepareHardware arranges.
NTSTATUS kcapLoadFirmware(PDEVICE_CONTEXT ctx) {
  KCAP_ENTRY("kcapLoadFirmware");
  LONG dev = (LONG)ctx->deviceIndex;
  NTSTATUS status;
  // The registry and file calls below are allowed only at PASSIVE_LEVEL.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    kcapTrace(KCAP_ERROR, dev, "ERROR incorrect IRQL for file operations\n");
    KCAP_EXIT("kcapLoadFirmware");
    return STATUS_INVALID_DEVICE_STATE;
  }
  WDFKEY key;
  status = WdfDriverOpenParametersRegistryKey(WdfGetDriver(), KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key);
  if (!NT_SUCCESS(status)) {
    kcapTrace(KCAP_ERROR, dev, "ERROR (0x%lX) %!STATUS!\n", status);
    KCAP_EXIT("kcapLoadFirmware");
    return status;
  }
  kcapTrace(KCAP_INFO, dev, "Opened Parameters registry key\n");

  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  // The strings are children of the key, so closing the key frees them too and each early exit
  // needs only that one call.
  attributes.ParentObject = (WDFOBJECT)key;
  WDFSTRING envscr = NULL, kernel = NULL, filesys = NULL;
  NTSTATUS s1 = WdfStringCreate(NULL, &attributes, &envscr);
  NTSTATUS s2 = WdfStringCreate(NULL, &attributes, &kernel);
  NTSTATUS s3 = WdfStringCreate(NULL, &attributes, &filesys);
  if (!NT_SUCCESS(s1) || !NT_SUCCESS(s2) || !NT_SUCCESS(s3)) {
    // The severity bits survive the OR, so one failure is enough to make the result a failure. If
    // several calls fail, the code may be a mix of theirs and match none of them.
    status = s1 | s2 | s3;
    kcapTrace(KCAP_ERROR, dev, "WdfStringCreate (0x%lX) %!STATUS!\n", status);
    WdfRegistryClose(key);
    KCAP_EXIT("kcapLoadFirmware");
    return status;
  }
  DECLARE_CONST_UNICODE_STRING(enableName, L"FwEnableLoad");
  DECLARE_CONST_UNICODE_STRING(envscrName, L"FwEnvscr");
  DECLARE_CONST_UNICODE_STRING(kernelName, L"FwKernel");
  DECLARE_CONST_UNICODE_STRING(filesysName, L"FwFilesys");
  ULONG enable = 0;
  NTSTATUS q1 = WdfRegistryQueryULong(key, &enableName, &enable);
  NTSTATUS q2 = WdfRegistryQueryString(key, &envscrName, envscr);
  NTSTATUS q3 = WdfRegistryQueryString(key, &kernelName, kernel);
  NTSTATUS q4 = WdfRegistryQueryString(key, &filesysName, filesys);
  if (!NT_SUCCESS(q1) || !NT_SUCCESS(q2) || !NT_SUCCESS(q3) || !NT_SUCCESS(q4)) {
    // All four values must be present, even the paths when loading is switched off, because this
    // test comes before the one on the switch.
    status = q1 | q2 | q3 | q4;
    kcapTrace(KCAP_ERROR, dev, "WdfRegistryQuery (0x%lX) %!STATUS!\n", status);
    WdfRegistryClose(key);
    KCAP_EXIT("kcapLoadFirmware");
    return status;
  }
  kcapTrace(KCAP_INFO, dev, "Firmware Loading is %s in the registry\n", enable ? "ENABLED" : "DISABLED");
  // Switched off in the registry is not an error: the device starts without a firmware download.
  if (!enable) {
    WdfRegistryClose(key);
    KCAP_EXIT("kcapLoadFirmware");
    return STATUS_SUCCESS;
  }
  UNICODE_STRING path;
  WdfStringGetUnicodeString(envscr, &path);
  // Each image's slot ends where the next one begins, so the start of the next image is passed as
  // the limit.
  status = kcapLoadFirmwareFile(ctx, &path, KCAP_ENVSCR_ADDRESS, KCAP_KERNEL_ADDRESS);
  WdfStringGetUnicodeString(kernel, &path);
  // The OR keeps an earlier failure while the remaining files are still tried, so the trace shows
  // a result for each of them.
  status |= kcapLoadFirmwareFile(ctx, &path, KCAP_KERNEL_ADDRESS, KCAP_FILESYS_ADDRESS);
  WdfStringGetUnicodeString(filesys, &path);
  status |= kcapLoadFirmwareFile(ctx, &path, KCAP_FILESYS_ADDRESS, KCAP_FILESYS_END);
  // The board is told to boot only when all three images are in place.
  if (NT_SUCCESS(status)) status = kcapWaitForBoot(ctx);
  kcapTrace(KCAP_INFO, dev, "Kernel and Filesystem load status: (0x%lX) %!STATUS!\n", status);
  // Not earlier: path points into a string object that goes away with the key.
  WdfRegistryClose(key);
  if (!NT_SUCCESS(status)) kcapTrace(KCAP_ERROR, dev, "ERROR (0x%lX) %!STATUS!\n", status);
  KCAP_EXIT("kcapLoadFirmware");
  return status;
}

// Copies a file into board memory one window at a time. The window is moved for each piece, so the
// caller must hold windowLock and restore the setting later.
NTSTATUS kcapLoadFirmwareFile(PDEVICE_CONTEXT ctx, PUNICODE_STRING path, ULONG deviceMemOffset, ULONG slotEnd) {
  KCAP_ENTRY("kcapLoadFirmwareFile");
  LONG dev = (LONG)ctx->deviceIndex;
  NTSTATUS status = RtlUnicodeStringValidate(path);
  if (!NT_SUCCESS(status)) {
    kcapTrace(KCAP_ERROR, dev, "RtlUnicodeStringValidate (0x%lX) %!STATUS!\n", status);
    KCAP_EXIT("kcapLoadFirmwareFile");
    return status;
  }
  kcapTrace(KCAP_INFO, dev, "Loading file '%wZ' to deviceMemOffset 0x%lX\n", path, deviceMemOffset);
  // The registry holds an ordinary path such as C:\dir\file. The prefix turns it into the form
  // that the kernel's file calls expect.
  DECLARE_UNICODE_STRING_SIZE(fullPath, 1024);
  RtlUnicodeStringCatString(&fullPath, L"\\??\\");
  RtlUnicodeStringCat(&fullPath, path);

  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &fullPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
  IO_STATUS_BLOCK iosb;
  HANDLE file;
  // Synchronous access lets the reads below leave out an event and a byte offset: each call
  // returns when it is done, and the file position moves on by itself.
  status = ZwOpenFile(&file, GENERIC_READ | SYNCHRONIZE, &oa, &iosb, FILE_SHARE_READ,
                      FILE_SYNCHRONOUS_IO_NONALERT | FILE_SEQUENTIAL_ONLY | FILE_NON_DIRECTORY_FILE);
  if (!NT_SUCCESS(status)) {
    kcapTrace(KCAP_ERROR, dev, "ZwOpenFile (0x%lX) %!STATUS!\n", status);
    KCAP_EXIT("kcapLoadFirmwareFile");
    return status;
  }
  FILE_STANDARD_INFORMATION info;
  status = ZwQueryInformationFile(file, &iosb, &info, sizeof(info), FileStandardInformation);
  if (!NT_SUCCESS(status)) {
    ZwClose(file);
    KCAP_EXIT("kcapLoadFirmwareFile");
    return status;
  }
  ULONGLONG remaining = (ULONGLONG)info.EndOfFile.QuadPart;
  kcapTrace(KCAP_INFO, dev, "File size is %llu bytes\n", remaining);
  // An image may not run into the next image's slot.
  if (remaining > (ULONGLONG)(slotEnd - deviceMemOffset)) {
    // A file that fills its slot exactly is accepted. For a slot from 0x2000 to 0x3000, 0x1000
    // bytes fit and 0x1001 are refused before anything is written.
    kcapTrace(KCAP_ERROR, dev, "ERROR file of %llu bytes exceeds its %lu byte slot\n", remaining, slotEnd - deviceMemOffset);
    ZwClose(file);
    KCAP_EXIT("kcapLoadFirmwareFile");
    return STATUS_FILE_TOO_LARGE;
  }
  PHOST_REGION window = &ctx->pciRegions[ctx->windowIndex];
  // The file is read into ordinary memory first and copied to the board from there. One buffer of
  // window size serves for all pieces.
  PUCHAR chunk = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, window->size, KCAP_POOL_TAG);
  if (!chunk) {
    ZwClose(file);
    KCAP_EXIT("kcapLoadFirmwareFile");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ULONG address = deviceMemOffset;
  // A 2500 byte file and a 1000 byte window take three rounds of 1000, 1000 and 500 bytes, with
  // remaining going to 1500, 500 and 0. An empty file skips the loop and succeeds.
  while (NT_SUCCESS(iosb.Status) && remaining > 0) {
    window = kcapMapPciRegion(ctx, address);
    status = ZwReadFile(file, NULL, NULL, NULL, &iosb, chunk, window->size, NULL, NULL);
    if (!NT_SUCCESS(status)) break;
    // Device memory is written through the register routines.
    WRITE_REGISTER_BUFFER_UCHAR((volatile UCHAR*)window->kaddr, chunk, (ULONG)iosb.Information);
    kcapTrace(KCAP_INFO, dev, "..chunk transferred %llu bytes\n", (ULONGLONG)iosb.Information);
    // The step is a full window even after a short read, which does no harm on the last piece
    // because the loop then ends.
    address += window->size;
    // Subtracting at most what is left keeps the unsigned counter from wrapping if the file has
    // grown since its size was taken.
    remaining -= iosb.Information < remaining ? iosb.Information : remaining;
  }
  ExFreePoolWithTag(chunk, KCAP_POOL_TAG);
  ZwClose(file);
  KCAP_EXIT("kcapLoadFirmwareFile");
  return status;
}

// Does the same as the file loader for an image in a caller's buffer, and takes windowLock itself.
// It must not be called with the lock held, as wait locks are not recursive. The range check works
// in 64 bits: offset 0xFFFFF000 with size 0x1000 ends exactly at 4 GB and passes, one byte more is
// refused.
NTSTATUS kcapLoadBinary(PDEVICE_CONTEXT ctx, PVOID pBuffer, ULONG size, ULONG deviceMemOffset, UCHAR bootflag) {
  KCAP_ENTRY("kcapLoadBinary");
  LONG dev = (LONG)ctx->deviceIndex;
  NTSTATUS status = STATUS_SUCCESS;
  if (!pBuffer) {
    status = STATUS_INVALID_PARAMETER_1;
  } else if (size > KCAP_MAX_LOAD_SIZE) {
    status = STATUS_INVALID_PARAMETER_2;
  } else if ((ULONGLONG)deviceMemOffset + size > 0x100000000ull) {
    // The copy would wrap around the board's address space.
    status = STATUS_INVALID_PARAMETER_3;
  } else if (!ctx->windowIndex) {
    status = STATUS_DEVICE_CONFIGURATION_ERROR;
  }
  if (!NT_SUCCESS(status)) {
    KCAP_EXIT("kcapLoadBinary");
    return status;
  }
  kcapTrace(KCAP_INFO, dev, "Copying %lu bytes to deviceMemOffset 0x%lX (bootflag=%lu)\n", size, deviceMemOffset,
            (ULONG)bootflag);
  PMDL mdl = IoAllocateMdl(pBuffer, size, FALSE, FALSE, NULL);
  if (!mdl) {
    KCAP_EXIT("kcapLoadBinary");
    return STATUS_NO_MEMORY;
  }
  // The buffer must be the caller's own user memory.
  KCAP_TRY { MmProbeAndLockPages(mdl, UserMode, IoReadAccess); }
  // MmProbeAndLockPages reports a bad address by raising an exception, not through a status. No
  // pages are locked in that case, so only the MDL is freed.
  KCAP_EXCEPT {
    kcapTrace(KCAP_ERROR, dev, "ERROR MmProbeAndLockPages EXCEPTION code %lu\n", (ULONG)KCAP_EXCEPTION_CODE());
    IoFreeMdl(mdl);
    KCAP_EXIT("kcapLoadBinary");
    return STATUS_ACCESS_VIOLATION;
  }
  // The copy goes through a kernel mapping of the locked pages, so it still works if the caller
  // unmaps the buffer meanwhile. MmUnlockPages removes this mapping as well.
  PUCHAR source = (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute);
  if (!source) {
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    KCAP_EXIT("kcapLoadBinary");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  WdfWaitLockAcquire(ctx->windowLock, NULL);
  // The window normally shows the ring area; it is put back afterwards.
  KCAP_INBOUND_SAVE save;
  kcapSaveInbound(ctx, &save);
  ULONG copied = 0;
  ULONG address = deviceMemOffset;
  while (copied < size) {
    PHOST_REGION window = kcapMapPciRegion(ctx, address);
    // The last piece may be shorter than the window: 2500 bytes through a 1000 byte window go as
    // 1000, 1000 and 500.
    ULONG piece = size - copied < window->size ? size - copied : window->size;
    WRITE_REGISTER_BUFFER_UCHAR((volatile UCHAR*)window->kaddr, source + copied, piece);
    copied += piece;
    address += piece;
  }
  // The handshake moves the window too, so it belongs before the restore and inside the lock.
  if (bootflag) status = kcapWaitForBoot(ctx);
  kcapRestoreInbound(ctx, &save);
  WdfWaitLockRelease(ctx->windowLock);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  KCAP_EXIT("kcapLoadBinary");
  return status;
}

// Writes the go value to the boot flag and polls the same word until the boot loader replaces it
// with its acknowledgement. The window is left on the handshake area, so callers save and restore
// it around this call.
NTSTATUS kcapWaitForBoot(PDEVICE_CONTEXT ctx) {
  KCAP_ENTRY("kcapWaitForBoot");
  LONG dev = (LONG)ctx->deviceIndex;
  // The whole flag word has to lie inside the window, hence its offset plus four bytes.
  if (!ctx->windowIndex || ctx->pciRegions[ctx->windowIndex].size < KCAP_BOOTFLAG_OFFSET + sizeof(ULONG)) {
    kcapTrace(KCAP_ERROR, dev, "ERROR window too small for the boot handshake\n");
    KCAP_EXIT("kcapWaitForBoot");
    return STATUS_DEVICE_CONFIGURATION_ERROR;
  }
  PHOST_REGION window = kcapMapPciRegion(ctx, KCAP_HANDSHAKE_ADDRESS);
  // This pointer is good only while the window stays on the handshake address.
  volatile ULONG* bootflag = (volatile ULONG*)((PUCHAR)window->kaddr + KCAP_BOOTFLAG_OFFSET);
  kcapTrace(KCAP_INFO, dev, "Initial value of bootflag=0x%lX\n", READ_REGISTER_ULONG(bootflag));
  WRITE_REGISTER_ULONG(bootflag, KCAP_BOOT_GO);
  for (ULONG k = 0; k < KCAP_BOOT_READS; ++k) {
    ULONG value = READ_REGISTER_ULONG(bootflag);
    kcapTrace(KCAP_INFO, dev, "UBOOT readback bootflag=0x%lX\n", value);
    // Only the boot loader's own answer counts; a cleared word or a dead
    // link is no acknowledgement.
    if (value == KCAP_BOOT_ACK) {
      // The first read comes straight after the write and counts as 0 ms. An answer on the third
      // read has k = 2 and is reported as two intervals. The time taken by the reads themselves is
      // not included.
      kcapTrace(KCAP_INFO, dev, "UBOOT ACK SUCCESS: required %lu ms\n", k * KCAP_BOOT_READ_INTERVAL_MS);
      KCAP_EXIT("kcapWaitForBoot");
      return STATUS_SUCCESS;
    }
    // The pause follows each failed read, so a board that never answers holds the caller, and
    // windowLock, for about KCAP_BOOT_READS intervals.
    kcapDelayMs(KCAP_BOOT_READ_INTERVAL_MS);
  }
  kcapTrace(KCAP_ERROR, dev, "ERROR Timeout waiting for uboot ACK\n");
  KCAP_EXIT("kcapWaitForBoot");
  return STATUS_IO_TIMEOUT;
}

// Posts the reset request and sleeps for a fixed time. Success means only that the command was
// written, not that the board has come back, and the caller must be able to block.
NTSTATUS kcapSendReset(PDEVICE_CONTEXT ctx) {
  kcapTrace(KCAP_WARN, (LONG)ctx->deviceIndex, "Sending reset command to kcap board\n");
  kcapWriteReg(ctx, KCAP_REG_GP0, KCAP_MAILBOX_RESET);
  kcapDelayMs(KCAP_RESET_PAUSE_MS);
  return STATUS_SUCCESS;
}
