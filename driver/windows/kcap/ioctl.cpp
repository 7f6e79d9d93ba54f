// The default queue and the device-control requests.
#include "kcap.h"

NTSTATUS kcapQueueInitialize(WDFDEVICE Device) {
  KCAP_ENTRY("kcapQueueInitialize");
  WDF_IO_QUEUE_CONFIG config;
  // Parallel dispatch: a request can arrive while others are still being handled, so handlers may
  // run at the same time on one device context. Request types without a callback here, such as
  // read and write, are failed by the framework.
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
  config.EvtIoDeviceControl = kcapEvtIoDeviceControl;
  config.EvtIoStop = kcapEvtIoStop;
  WDFQUEUE queue;
  NTSTATUS status = WdfIoQueueCreate(Device, &config, WDF_NO_OBJECT_ATTRIBUTES, &queue);
  if (!NT_SUCCESS(status))
    kcapTrace(KCAP_ERROR, KCAP_NO_DEVICE, "WdfIoQueueCreate failed (0x%lX) %!STATUS!\n", status);
  KCAP_EXIT("kcapQueueInitialize");
  return status;
}

// Runs when the last handle to the file object is closed, also when a process ends without
// unmapping. The map request passes the same file object to kcapMapUnmapUserMemory, which ties the
// mapping to the handle.
VOID kcapEvtFileCleanup(WDFFILEOBJECT FileObject) {
  // Mappings made through a handle go with it.
  WDFDEVICE device = WdfFileObjectGetDevice(FileObject);
  if (device) kcapUnmapFileMappings(kcapGetDeviceContext(device), FileObject);
}

// Each case leaves its result in status and breaks to the common end, which completes the request
// exactly once. The retrieve calls fail when a buffer is shorter than the size asked for, so a
// case copies nothing to or from it before that check.
VOID kcapEvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength,
                            ULONG IoControlCode) {
  WDFDEVICE device = WdfIoQueueGetDevice(Queue);
  PDEVICE_CONTEXT ctx = kcapGetDeviceContext(device);
  LONG dev = (LONG)ctx->deviceIndex;
  kcapTrace(KCAP_INFO, dev,
            "Received new IOCTL Request Queue 0x%p, Request 0x%p OutputBufferLength %lu InputBufferLength %lu "
            "IoControlCode 0x%X  needThunk=%c\n",
            Queue, Request, (ULONG)OutputBufferLength, (ULONG)InputBufferLength, IoControlCode, 'N');
  WDF_REQUEST_PARAMETERS params;
  WDF_REQUEST_PARAMETERS_INIT(&params);
  WdfRequestGetParameters(Request, &params);

  NTSTATUS status = STATUS_SUCCESS;
  PVOID buffer = NULL;
  size_t length = 0;
  switch (KCAP_IOCTL_FUNCTION(IoControlCode)) {
    case KCAP_IOCTL_FUNCTION(KCAP_IOCTL_READ_GPREGISTERS): {
      status = WdfRequestRetrieveOutputBuffer(Request, sizeof(GpRegisters_t), &buffer, &length);
      if (!NT_SUCCESS(status)) break;
      // The registers are read one after the other, not as one snapshot: the tick in gp1 can move
      // before gp2 is read.
      GpRegisters_t gp;
      gp.gp0 = kcapReadReg(ctx, KCAP_REG_GP0);
      gp.gp1 = kcapReadReg(ctx, FIRMWARE_TICK_REG);
      gp.gp2 = kcapReadReg(ctx, FIRMWARE_STAGE_REG);
      gp.gp3 = kcapReadReg(ctx, KCAP_REG_GP3);
      kcapTrace(KCAP_INFO, dev, "IOCTL READ_GPREGISTERS (gp0=0x%lX  gp1=0x%lX  gp2=0x%lX  gp3=0x%lX)\n", gp.gp0, gp.gp1,
                gp.gp2, gp.gp3);
      RtlCopyMemory(buffer, &gp, sizeof(gp));
      WdfRequestSetInformation(Request, sizeof(gp));
      break;
    }
    case KCAP_IOCTL_FUNCTION(KCAP_IOCTL_GET_REGION_INFO): {
      kcapTrace(KCAP_INFO, dev, "IOCTL GET_REGION_INFO\n");
      status = WdfRequestRetrieveOutputBuffer(Request, sizeof(RegionInfo_t), &buffer, &length);
      if (!NT_SUCCESS(status)) break;
      // The named events must exist before the caller learns the device index that is part of
      // their names. The length check comes first, so a request with a short output buffer creates
      // none.
      status = kcapCreateInterruptEvents(ctx);
      if (!NT_SUCCESS(status)) break;
      RegionInfo_t info;
      info.deviceIndex = ctx->deviceIndex;
      info.vendorId = ctx->vendorId;
      info.productId = ctx->productId;
      info.hostOffset = ctx->regionInfo[0];
      info.hostSize = ctx->regionInfo[1];
      info.deviceOffset = ctx->regionInfo[2];
      info.deviceSize = ctx->regionInfo[3];
      RtlCopyMemory(buffer, &info, sizeof(info));
      WdfRequestSetInformation(Request, sizeof(info));
      break;
    }
    case KCAP_IOCTL_FUNCTION(KCAP_IOCTL_MAP_UNMAP_REGION): {
      status = WdfRequestRetrieveInputBuffer(Request, sizeof(MapRegionRequest_t), &buffer, &length);
      if (!NT_SUCCESS(status)) break;
      MapRegionRequest_t req;
      // Copied out first, because a buffered request has one system buffer for input and output,
      // and the reply overwrites it.
      RtlCopyMemory(&req, buffer, sizeof(req));
      kcapTrace(KCAP_INFO, dev, "IOCTL MAP_UNMAP_REGION(offset=0x%lX, size=%lu, pUserAddr=%p)\n", req.offset, req.size,
                req.pUserAddr);
      ULONG offsetSize[2] = {req.offset, req.size};
      // Kept because the call below can replace req.pUserAddr. Null here and non-null afterwards
      // means a new mapping was made; only that is undone if the reply has no room.
      PVOID requested = req.pUserAddr;
      WDFFILEOBJECT file = WdfRequestGetFileObject(Request);
      status = kcapMapUnmapUserMemory(ctx, file, offsetSize, &req.pUserAddr);
      if (!NT_SUCCESS(status)) break;
      status = WdfRequestRetrieveOutputBuffer(Request, sizeof(MapRegionRequest_t), &buffer, &length);
      if (!NT_SUCCESS(status)) {
        // The caller cannot learn the new address: the mapping is undone.
        if (!requested && req.pUserAddr) kcapMapUnmapUserMemory(ctx, file, offsetSize, &req.pUserAddr);
        break;
      }
      RtlCopyMemory(buffer, &req, sizeof(req));
      WdfRequestSetInformation(Request, sizeof(req));
      break;
    }
    case KCAP_IOCTL_FUNCTION(KCAP_IOCTL_LOAD_FIRMWARE): {
      kcapTrace(KCAP_INFO, dev, "IOCTL LOAD_FIRMWARE\n");
      status = WdfRequestRetrieveInputBuffer(Request, sizeof(LoadFirmwareRequest_t), &buffer, &length);
      if (!NT_SUCCESS(status)) break;
      LoadFirmwareRequest_t req;
      RtlCopyMemory(&req, buffer, sizeof(req));
      // Only the low byte of bootflag is passed on, so 0x0101 arrives as 0x01. There is no reply
      // record: success completes with zero bytes and the status alone tells the outcome.
      status = kcapLoadBinary(ctx, req.pBuffer, req.size, req.deviceMemOffset, (UCHAR)(req.bootflag & 0xFF));
      break;
    }
    case KCAP_IOCTL_FUNCTION(KCAP_IOCTL_SEND_INTERRUPT): {
      status = WdfRequestRetrieveInputBuffer(Request, sizeof(ULONG), &buffer, &length);
      if (!NT_SUCCESS(status)) break;
      ULONG number;
      RtlCopyMemory(&number, buffer, sizeof(number));
      kcapTrace(KCAP_INFO, dev, "IOCTL SEND_INTERRUPT(%lu)\n", number);
      // Numbers from KCAP_MAX_INTERRUPTS (16) up come back as STATUS_INVALID_PARAMETER_1, before
      // anything is written to the board.
      status = kcapSendInterrupt(ctx, number);
      break;
    }
    case KCAP_IOCTL_FUNCTION(KCAP_IOCTL_READ_EEPROM): {
      if (!kcapIsMakerDevice(ctx)) {
        kcapTrace(KCAP_WARN, dev, "IOCTL READ_EEPROM not supported for VID=0x%lX\n", ctx->vendorId);
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
      }
      status = WdfRequestRetrieveOutputBuffer(Request, KCAP_EEPROM_SIZE, &buffer, &length);
      if (!NT_SUCCESS(status)) break;
      kcapTrace(KCAP_INFO, dev, "IOCTL READ_EEPROM\n");
      // Answered from the copy in the device context, without a read from the board. The reply is
      // 256 bytes however large the caller's buffer is.
      RtlCopyMemory(buffer, ctx->eepromCache, KCAP_EEPROM_SIZE);
      WdfRequestSetInformation(Request, KCAP_EEPROM_SIZE);
      break;
    }
    case KCAP_IOCTL_FUNCTION(KCAP_IOCTL_DEBUG_OPCODE): {
      kcapTrace(KCAP_INFO, dev, "IOCTL DEBUG_OPCODE\n");
      status = WdfRequestRetrieveInputBuffer(Request, sizeof(ULONG), &buffer, &length);
      if (!NT_SUCCESS(status)) break;
      ULONG opcode;
      RtlCopyMemory(&opcode, buffer, sizeof(opcode));
      // The result is not used: an unknown opcode is only traced, and the request still succeeds.
      kcapDebug(device, opcode);
      status = STATUS_SUCCESS;
      break;
    }
    default:
      kcapTrace(KCAP_WARN, dev, "Unhandled IOCTL 0x%lX\n\n", KCAP_IOCTL_FUNCTION(IoControlCode));
      status = STATUS_INVALID_DEVICE_REQUEST;
      break;
  }
  if (!NT_SUCCESS(status)) {
    // For a buffered request this is the number of bytes copied back to the caller, so a failed
    // request returns none.
    WdfRequestSetInformation(Request, 0);
    kcapTrace(KCAP_ERROR, dev, "Failed (%lX) %!STATUS!\n", status, status);
  }
  // Gives the request back to the framework: neither it nor its buffers may be touched after this
  // line.
  WdfRequestComplete(Request, status);
  KCAP_EXIT("kcapEvtIoDeviceControl");
}

// Leaves the request as it is, so the framework goes on waiting for it during a stop. That wait
// ends because kcapEvtIoDeviceControl completes each request before it returns; a request kept
// pending beyond that would have to be dealt with here.
VOID kcapEvtIoStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags) {
  KCAP_ENTRY("kcapEvtIoStop");
  kcapTrace(KCAP_INFO, KCAP_NO_DEVICE, "Queue 0x%p, Request 0x%p ActionFlags %d\n", Queue, Request, ActionFlags);
  KCAP_EXIT("kcapEvtIoStop");
}

NTSTATUS kcapDebug(WDFDEVICE Device, ULONG opcode) {
  KCAP_ENTRY("kcapDebug");
  PDEVICE_CONTEXT ctx = kcapGetDeviceContext(Device);
  LONG dev = (LONG)ctx->deviceIndex;
  switch (opcode) {
    case KCAP_DEBUG_BREAK:
      // Only with a kernel debugger attached; otherwise the break would
      // stop the system.
      if (!KdRefreshDebuggerNotPresent()) DbgBreakPoint();
      break;
    case KCAP_DEBUG_PING:
      kcapTrace(KCAP_INFO, dev, "Sending PING request\n");
      // Only writes the command into the mailbox; no answer is awaited, so success says nothing
      // about the firmware.
      kcapWriteReg(ctx, KCAP_REG_GP0, KCAP_MAILBOX_PING);
      break;
    case KCAP_DEBUG_DUMP: {
      PHOST_REGION bar = &ctx->pciRegions[1];
      // A region without a kernel address is left out of the dump. This one is read with the
      // register macros, as device memory needs; the host region below is read with plain loads.
      if (bar->kaddr) {
        volatile ULONG* w = (volatile ULONG*)bar->kaddr;
        kcapTrace(KCAP_INFO, dev, "WriteAddr Dump %lX %lX %lX %lX\n", READ_REGISTER_ULONG(w), READ_REGISTER_ULONG(w + 1),
                  READ_REGISTER_ULONG(w + 2), READ_REGISTER_ULONG(w + 3));
      }
      PHOST_REGION host = kcapHostRegionOf(ctx);
      if (host->kaddr) {
        ULONG* r = (ULONG*)host->kaddr;
        kcapTrace(KCAP_INFO, dev, "ReadAddr Dump %lX %lX %lX %lX\n", r[0], r[1], r[2], r[3]);
      }
      break;
    }
    default:
      kcapTrace(KCAP_WARN, dev, "Unknown Debug Opcode %lu\n", opcode);
      break;
  }
  KCAP_EXIT("kcapDebug");
  return STATUS_SUCCESS;
}
