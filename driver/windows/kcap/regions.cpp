// Memory BARs, the device and host regions, address translation and the
// mapping of the regions into user processes.
#include "kcap.h"

namespace {

NTSTATUS kcapAllocateDeviceRegion(PDEVICE_CONTEXT ctx);
NTSTATUS kcapAllocateHostRegion(PDEVICE_CONTEXT ctx);
NTSTATUS kcapGetRegistryValue(HANDLE key, PUNICODE_STRING name, ULONG maxSize, PVOID buffer, PULONG returned);

// The offset is in bytes, hence the PUCHAR cast before the addition. No check is made here; the
// callers test kaddr first.
volatile ULONG* regAddress(PDEVICE_CONTEXT ctx, ULONG offset) {
  return (volatile ULONG*)((PUCHAR)ctx->pciRegions[0].kaddr + offset);
}

}  // namespace

// Without a mapped register BAR the result is all ones, which is also what a PCI read yields when
// no device answers. Callers cannot tell either case from a register that really holds that value.
ULONG kcapReadReg(PDEVICE_CONTEXT ctx, ULONG offset) {
  if (!ctx->pciRegions[0].kaddr) return 0xFFFFFFFF;
  return READ_REGISTER_ULONG(regAddress(ctx, offset));
}

// A write without a mapped register BAR is dropped silently, so callers that need to know must
// test pciRegions[0].kaddr themselves.
VOID kcapWriteReg(PDEVICE_CONTEXT ctx, ULONG offset, ULONG value) {
  if (ctx->pciRegions[0].kaddr) WRITE_REGISTER_ULONG(regAddress(ctx, offset), value);
}

PHOST_REGION kcapHostRegionOf(PDEVICE_CONTEXT ctx) { return &kcapDriverContext()->hostRegions[ctx->deviceIndex]; }

VOID kcapDumpMdl(LONG deviceIndex, PMDL mdl) {
  if (!mdl) {
    kcapTrace(KCAP_INFO, deviceIndex, "MDL details: ptr=NULL\n");
    return;
  }
  PPFN_NUMBER pfn = MmGetMdlPfnArray(mdl);
  // The page count guards the three PFN reads below. For example, 0x1000 bytes starting at offset
  // 0x800 touch two 4 KiB pages, so pfn[2] is printed as 0 instead of being read past the array.
  ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlByteOffset(mdl), MmGetMdlByteCount(mdl));
  kcapTrace(KCAP_INFO, deviceIndex,
            "MDL details: ptr=0x%p  sz=%hu  ByteCount=%lu  ByteOffset=%lu  MapSysVa=0x%p  StartVa=0x%p  Process=0x%p  "
            "MdlFlags=0x%hX  Next=0x%p pfn[0]=0x%llX pfn[1]=0x%llX  pfn[2]=0x%llX \n",
            mdl, mdl->Size, mdl->ByteCount, mdl->ByteOffset, mdl->MappedSystemVa, mdl->StartVa, mdl->Process,
            mdl->MdlFlags, mdl->Next, pages > 0 ? pfn[0] : 0ull, pages > 1 ? pfn[1] : 0ull, pages > 2 ? pfn[2] : 0ull);
}

// Walks the resource list once, connecting interrupts and mapping BARs into pciRegions, then
// builds the device region and finally attaches a host region. Each stage runs only if the status
// is still good, because it relies on the results of the one before. On failure, what is already
// mapped stays in the context for kcapUnMapHWResources to release.
NTSTATUS kcapMapHWResources(PDEVICE_CONTEXT ctx, WDFCMRESLIST Raw, WDFCMRESLIST Translated) {
  KCAP_ENTRY("kcapMapHWResources");
  NTSTATUS status = STATUS_SUCCESS;
  ULONG count = WdfCmResourceListGetCount(Translated);
  ULONG k = 0;
  ULONGLONG largest = 0;
  for (ULONG i = 0; i < count; ++i) {
    PCM_PARTIAL_RESOURCE_DESCRIPTOR desc = WdfCmResourceListGetDescriptor(Translated, i);
    PCM_PARTIAL_RESOURCE_DESCRIPTOR raw = WdfCmResourceListGetDescriptor(Raw, i);
    if (!desc || !raw) {
      kcapTrace(KCAP_ERROR, (LONG)ctx->deviceIndex, "Unable to acquire resource descriptor %lu\n", i);
      status = STATUS_DEVICE_CONFIGURATION_ERROR;
      break;
    }
    switch (desc->Type) {
      case CmResourceTypeInterrupt:
        status = kcapConfigureInterrupts(ctx, raw, desc);
        break;
      case CmResourceTypeMemory:
      case CmResourceTypeMemoryLarge: {
        ULONGLONG start = 0;
        // Decodes both the plain and the large descriptor form, whose length is stored scaled and
        // cannot be read directly.
        ULONGLONG length = RtlCmDecodeMemIoResource(desc, &start);
        kcapTrace(KCAP_INFO, (LONG)ctx->deviceIndex, "TRANSLATED CmResourceTypeMemory(0x%llX) Size:(%llu)\n", start, length);
        // A BAR of exactly 0x1000000 bytes is still accepted. A skipped resource leaves status
        // unchanged and uses up no slot.
        if (length == 0 || length > KCAP_MAX_BAR_SIZE) {
          kcapTrace(KCAP_WARN, (LONG)ctx->deviceIndex,
                    "Skipping CmResourceTypeMemory(0x%llX) Size:(%llu) : Exceeds max size (%lu)\n", start, length,
                    KCAP_MAX_BAR_SIZE);
          break;
        }
        if (k >= KCAP_PCI_REGIONS) break;
        PHOST_REGION r = &ctx->pciRegions[k];
        r->phys = start;
        r->size = (ULONG)length;
        PHYSICAL_ADDRESS pa;
        pa.QuadPart = (LONGLONG)start;
        // Uncached, so that register and window accesses reach the board instead of being served
        // from the CPU cache.
        r->kaddr = MmMapIoSpace(pa, (SIZE_T)length, MmNonCached);
        if (!r->kaddr) {
          kcapTrace(KCAP_WARN, (LONG)ctx->deviceIndex, "MmMapIoSpace unable to map Region[%lu] size %lu\n", k, r->size);
          break;
        }
        r->mdl = IoAllocateMdl(r->kaddr, r->size, FALSE, FALSE, NULL);
        // Slot 0, the register BAR, is kept out of the device region and cannot become the movable
        // window.
        if (k > 0) {
          if (r->mdl) MmBuildMdlForNonPagedPool(r->mdl);
          ctx->deviceRegion.size += r->size;
          // The comparison is strict, so the first of equal BARs wins. With slots 1 to 3 of 4, 16
          // and 16 MiB, largest goes from 4 to 16 and windowIndex ends at 2.
          if (length > largest) {
            largest = length;
            ctx->windowIndex = k;
          }
        }
        // Reached only after a successful mapping; after a failed one the next BAR reuses the same
        // slot.
        ++k;
        break;
      }
      case CmResourceTypeDevicePrivate:
        break;
      default:
        kcapTrace(KCAP_WARN, (LONG)ctx->deviceIndex, "Unhandled resource descriptorType = %lu\n", (ULONG)desc->Type);
        break;
    }
    // A break inside the switch leaves only the switch, so a configuration error needs this second
    // test to end the loop.
    if (status == STATUS_DEVICE_CONFIGURATION_ERROR) break;
  }
  // Must follow the loop, since it needs the summed size and the MDLs of all memory BARs.
  if (NT_SUCCESS(status)) status = kcapAllocateDeviceRegion(ctx);
  if (NT_SUCCESS(status)) {
    PHOST_REGION host = kcapHostRegionOf(ctx);
    // Host memory survives kcapUnMapHWResources, so a restarted board may already own a region.
    // Its outbound registers still have to be programmed again.
    if (host->kaddr && host->mdl) {
      kcapTrace(KCAP_INFO, (LONG)ctx->deviceIndex, "Reusing previously allocated HostRegion\n");
      kcapDumpMdl((LONG)ctx->deviceIndex, host->mdl);
      status = kcapSetupOutboundAddressTranslation(ctx);
    } else {
      kcapTrace(KCAP_INFO, (LONG)ctx->deviceIndex, "Allocating new HostRegion for KCAP device %lu\n", ctx->deviceIndex);
      status = kcapAllocateHostRegion(ctx);
    }
  }
  if (!NT_SUCCESS(status)) {
    kcapTrace(KCAP_ERROR, (LONG)ctx->deviceIndex, "Failed: (0x%lX) %!STATUS!\n", status);
  } else {
    // The host region is offered at offset 0 and the device region at KCAP_DEVICE_REGION_OFFSET,
    // the same boundary by which kcapMapUnmapUserMemory chooses between them.
    ctx->regionInfo[0] = 0;
    ctx->regionInfo[1] = kcapHostRegionOf(ctx)->size;
    ctx->regionInfo[2] = KCAP_DEVICE_REGION_OFFSET;
    ctx->regionInfo[3] = ctx->deviceRegion.size;
  }
  KCAP_EXIT("kcapMapHWResources");
  return status;
}

// Undoes the mapping in an order that keeps the register BAR usable until the end: stop outbound
// access, drop the device region, reset the board, then unmap the BARs. The host region is left
// allocated for reuse.
NTSTATUS kcapUnMapHWResources(PDEVICE_CONTEXT ctx) {
  KCAP_ENTRY("kcapUnMapHWResources");
  kcapDisableOutboundAddressTranslation(ctx);
  if (ctx->deviceRegion.mdl) IoFreeMdl(ctx->deviceRegion.mdl);
  // Clearing the size matters as much as clearing the pointer, because kcapMapHWResources adds BAR
  // sizes onto it.
  RtlZeroMemory(&ctx->deviceRegion, sizeof(ctx->deviceRegion));
  // Marks user mappings of the old device region as stale, so that later unmapping does not use
  // the MDL just freed.
  ++ctx->deviceRegionGeneration;
  // The reset has to come before the loop, which unmaps the register BAR.
  if (ctx->pciRegions[0].kaddr) kcapSendReset(ctx);
  for (ULONG i = 0; i < KCAP_PCI_REGIONS; ++i) {
    PHOST_REGION r = &ctx->pciRegions[i];
    if (r->mdl) IoFreeMdl(r->mdl);
    if (r->kaddr) MmUnmapIoSpace(r->kaddr, r->size);
    RtlZeroMemory(r, sizeof(*r));
  }
  ctx->windowIndex = 0;
  // The device index stays taken until the device object goes.
  KCAP_EXIT("kcapUnMapHWResources");
  return STATUS_SUCCESS;
}

namespace {

// Joins the memory BARs into one MDL by copying their page numbers one after another, so that a
// single user mapping shows them as one contiguous range. Fails when no memory BAR was mapped.
NTSTATUS kcapAllocateDeviceRegion(PDEVICE_CONTEXT ctx) {
  KCAP_ENTRY("kcapAllocateDeviceRegion");
  NTSTATUS status = STATUS_SUCCESS;
  if (ctx->deviceRegion.size == 0) {
    status = STATUS_DEVICE_CONFIGURATION_ERROR;
  } else {
    // No buffer stands behind this MDL. The null address only gives it a page offset of 0 and room
    // for enough page numbers.
    PMDL mdl = IoAllocateMdl(NULL, ctx->deviceRegion.size, FALSE, FALSE, NULL);
    if (!mdl) {
      status = STATUS_NO_MEMORY;
    } else {
      PPFN_NUMBER dst = MmGetMdlPfnArray(mdl);
      ULONG at = 0;
      for (ULONG i = 1; i < KCAP_PCI_REGIONS; ++i) {
        PMDL src = ctx->pciRegions[i].mdl;
        if (!src || MmGetMdlByteCount(src) == 0) continue;
        ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlByteOffset(src), MmGetMdlByteCount(src));
        // at counts pages, not bytes. With 4 KiB pages, a page-aligned 4 MiB BAR fills entries 0
        // to 1023 and the next BAR starts at entry 1024.
        RtlCopyMemory(dst + at, MmGetMdlPfnArray(src), pages * sizeof(PFN_NUMBER));
        at += pages;
        // Takes over the flags that MmBuildMdlForNonPagedPool set on the sources, since the joined
        // MDL never went through that call itself.
        mdl->MdlFlags |= src->MdlFlags;
      }
      ctx->deviceRegion.mdl = mdl;
    }
  }
  KCAP_EXIT("kcapAllocateDeviceRegion");
  return status;
}

// Allocates host memory in physically contiguous chunks, one per outbound window, and records it
// in the driver context only once it is complete and mapped. A failed allocation therefore leaves
// the slot unchanged.
NTSTATUS kcapAllocateHostRegion(PDEVICE_CONTEXT ctx) {
  KCAP_ENTRY("kcapAllocateHostRegion");
  NTSTATUS status = STATUS_SUCCESS;
  PHYSICAL_ADDRESS low, high, skip;
  low.QuadPart = 0;
  high.QuadPart = (LONGLONG)~0ull;
  // With the contiguous chunk flag this is the chunk size. Chunks may lie far apart, but each is
  // contiguous inside, which is what one outbound window needs.
  skip.QuadPart = KCAP_OB_WINDOW_SIZE;
  kcapTrace(KCAP_INFO, (LONG)ctx->deviceIndex, "Requesting %lu bytes, contiguous chunk alignment=0x%llX\n",
            KCAP_HOST_REGION_SIZE, (ULONGLONG)KCAP_OB_WINDOW_SIZE);
  PMDL mdl = MmAllocatePagesForMdlEx(low, high, skip, KCAP_HOST_REGION_SIZE, MmCached, MM_ALLOCATE_REQUIRE_CONTIGUOUS_CHUNKS);
  PVOID kaddr = NULL;
  if (!mdl) {
    kcapTrace(KCAP_ERROR, (LONG)ctx->deviceIndex, "MmAllocatePagesForMdlEx Failed: STATUS_INSUFFICIENT_RESOURCES\n");
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else if (MmGetMdlByteCount(mdl) != KCAP_HOST_REGION_SIZE) {
    // The allocator may return fewer pages than requested. A partial region is refused because
    // some outbound windows would have no memory behind them.
    kcapTrace(KCAP_ERROR, (LONG)ctx->deviceIndex, "MmAllocatePagesForMdlEx Requested %lu bytes but received %lu bytes\n",
              KCAP_HOST_REGION_SIZE, MmGetMdlByteCount(mdl));
    // MmFreePagesFromMdl releases the pages but not the MDL, which needs its own ExFreePool.
    MmFreePagesFromMdl(mdl);
    ExFreePool(mdl);
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else if (!(kaddr = MmGetSystemAddressForMdlSafe(mdl, HighPagePriority))) {
    kcapTrace(KCAP_ERROR, (LONG)ctx->deviceIndex, "MmGetSystemAddressForMdlSafe Failed: STATUS_INSUFFICIENT_RESOURCES\n");
    MmFreePagesFromMdl(mdl);
    ExFreePool(mdl);
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    PHOST_REGION host = kcapHostRegionOf(ctx);
    host->kaddr = kaddr;
    host->mdl = mdl;
    host->size = KCAP_HOST_REGION_SIZE;
    host->phys = 0;
    status = kcapSetupOutboundAddressTranslation(ctx);
  }
  KCAP_EXIT("kcapAllocateHostRegion");
  return status;
}

}  // namespace

// Points each outbound window at its chunk of the host region. The host region must have a kernel
// address already, because the physical addresses are looked up from it.
NTSTATUS kcapSetupOutboundAddressTranslation(PDEVICE_CONTEXT ctx) {
  KCAP_ENTRY("kcapSetupOutboundAddressTranslation");
  PHOST_REGION host = kcapHostRegionOf(ctx);
  // Translation is off while the table changes, so the board cannot reach host memory through a
  // half-written entry.
  kcapWriteReg(ctx, KCAP_REG_CMD_STATUS, kcapReadReg(ctx, KCAP_REG_CMD_STATUS) & ~KCAP_CMD_OB_XLT_EN);
  kcapWriteReg(ctx, KCAP_REG_OB_SIZE, 0);
  for (ULONG n = 0; n < KCAP_OB_WINDOWS; ++n) {
    // One lookup per window is enough, because each chunk is physically contiguous.
    PHYSICAL_ADDRESS pa = MmGetPhysicalAddress((PUCHAR)host->kaddr + (SIZE_T)n * KCAP_OB_WINDOW_SIZE);
    kcapWriteReg(ctx, KCAP_REG_OB_OFFSET_HI(n), (ULONG)((ULONGLONG)pa.QuadPart >> 32));
    // The low half carries the enable bit, so it is written after the high half. For physical
    // address 0x140000000 the high register gets 1 and this one gets 0x40000000 with the enable
    // bit set.
    kcapWriteReg(ctx, KCAP_REG_OB_OFFSET_INDEX(n), (ULONG)pa.QuadPart | KCAP_OB_ENABLE);
  }
  kcapWriteReg(ctx, KCAP_REG_CMD_STATUS, kcapReadReg(ctx, KCAP_REG_CMD_STATUS) | KCAP_CMD_OB_XLT_EN);
  KCAP_EXIT("kcapSetupOutboundAddressTranslation");
  return STATUS_SUCCESS;
}

// Stops translation as a whole before clearing the entries. It does nothing without a register
// BAR, so it can also run after a mapping that failed early.
NTSTATUS kcapDisableOutboundAddressTranslation(PDEVICE_CONTEXT ctx) {
  KCAP_ENTRY("kcapDisableOutboundAddressTranslation");
  if (ctx->pciRegions[0].kaddr) {
    kcapWriteReg(ctx, KCAP_REG_CMD_STATUS, kcapReadReg(ctx, KCAP_REG_CMD_STATUS) & ~KCAP_CMD_OB_XLT_EN);
    for (ULONG n = 0; n < KCAP_OB_WINDOWS; ++n) {
      // Clearing this register first takes away the enable bit before the upper address half
      // changes.
      kcapWriteReg(ctx, KCAP_REG_OB_OFFSET_INDEX(n), 0);
      kcapWriteReg(ctx, KCAP_REG_OB_OFFSET_HI(n), 0);
    }
  }
  KCAP_EXIT("kcapDisableOutboundAddressTranslation");
  return STATUS_SUCCESS;
}

// Moves the window so that the first byte of the returned region shows board memory at
// deviceMemOffset. Earlier contents of the window are no longer reachable through it. The function
// takes no lock itself; windowLock exists to serialise its users.
PHOST_REGION kcapMapPciRegion(PDEVICE_CONTEXT ctx, ULONG deviceMemOffset) {
  ULONG b = ctx->windowIndex;
  // Inbound entries count from 0 and memory BARs from 1, so BAR 1 uses entry 0. windowIndex must
  // not be 0, or the subtraction wraps to 0xFFFFFFFF.
  ULONG m = b - 1;
  kcapTrace(KCAP_INFO, (LONG)ctx->deviceIndex, "Mapping PciRegion[%lu] to deviceMemOffset 0x%lX\n", b, deviceMemOffset);
  kcapWriteReg(ctx, KCAP_REG_CMD_STATUS, kcapReadReg(ctx, KCAP_REG_CMD_STATUS) & ~KCAP_CMD_IB_XLT_EN);
  // Detaches the entry from its BAR while the addresses change; the BAR number goes back in last,
  // once the entry is complete.
  kcapWriteReg(ctx, KCAP_REG_IB_BAR(m), 0);
  kcapWriteReg(ctx, KCAP_REG_IB_START_HI(m), (ULONG)(ctx->pciRegions[b].phys >> 32));
  kcapWriteReg(ctx, KCAP_REG_IB_START_LO(m), (ULONG)ctx->pciRegions[b].phys);
  kcapWriteReg(ctx, KCAP_REG_IB_OFFSET(m), deviceMemOffset);
  kcapWriteReg(ctx, KCAP_REG_IB_BAR(m), b);
  kcapWriteReg(ctx, KCAP_REG_CMD_STATUS, kcapReadReg(ctx, KCAP_REG_CMD_STATUS) | KCAP_CMD_IB_XLT_EN);
  return &ctx->pciRegions[b];
}

// Reads the entry that kcapMapPciRegion overwrites, so it has to be called before the window is
// moved. It changes nothing on the board.
VOID kcapSaveInbound(PDEVICE_CONTEXT ctx, KCAP_INBOUND_SAVE* save) {
  ULONG m = ctx->windowIndex - 1;
  save->cmd = kcapReadReg(ctx, KCAP_REG_CMD_STATUS);
  save->bar = kcapReadReg(ctx, KCAP_REG_IB_BAR(m));
  save->lo = kcapReadReg(ctx, KCAP_REG_IB_START_LO(m));
  save->hi = kcapReadReg(ctx, KCAP_REG_IB_START_HI(m));
  save->offset = kcapReadReg(ctx, KCAP_REG_IB_OFFSET(m));
}

// Writes the saved entry back in the same order as kcapMapPciRegion: translation off, BAR
// detached, addresses, BAR attached.
VOID kcapRestoreInbound(PDEVICE_CONTEXT ctx, const KCAP_INBOUND_SAVE* save) {
  ULONG m = ctx->windowIndex - 1;
  kcapWriteReg(ctx, KCAP_REG_CMD_STATUS, kcapReadReg(ctx, KCAP_REG_CMD_STATUS) & ~KCAP_CMD_IB_XLT_EN);
  kcapWriteReg(ctx, KCAP_REG_IB_BAR(m), 0);
  kcapWriteReg(ctx, KCAP_REG_IB_START_HI(m), save->hi);
  kcapWriteReg(ctx, KCAP_REG_IB_START_LO(m), save->lo);
  kcapWriteReg(ctx, KCAP_REG_IB_OFFSET(m), save->offset);
  kcapWriteReg(ctx, KCAP_REG_IB_BAR(m), save->bar);
  // Only the inbound enable bit returns to its saved state. The other command bits keep their
  // current values, so changes made to them since the save are not lost.
  kcapWriteReg(ctx, KCAP_REG_CMD_STATUS,
               (kcapReadReg(ctx, KCAP_REG_CMD_STATUS) & ~KCAP_CMD_IB_XLT_EN) | (save->cmd & KCAP_CMD_IB_XLT_EN));
}

// Works in two directions: a null *pUserAddr asks for a new mapping and receives its address,
// while any other value asks for that mapping to be undone. pOffsetSize[0] only selects the
// region, which is mapped whole; pOffsetSize[1] is used just for tracing.
NTSTATUS kcapMapUnmapUserMemory(PDEVICE_CONTEXT ctx, WDFFILEOBJECT file, ULONG* pOffsetSize, PVOID* pUserAddr) {
  KCAP_ENTRY("kcapMapUnmapUserMemory");
  NTSTATUS status = STATUS_SUCCESS;
  LONG dev = (LONG)ctx->deviceIndex;
  // Waiting for the lock and mapping into user space both require an IRQL of APC_LEVEL or below.
  if (KeGetCurrentIrql() > APC_LEVEL) {
    kcapTrace(KCAP_ERROR, dev, "ERROR incorrect IRQL for user mapping operations\n");
    KCAP_EXIT("kcapMapUnmapUserMemory");
    return STATUS_INVALID_DEVICE_STATE;
  }
  BOOLEAN isDevice = pOffsetSize[0] >= KCAP_DEVICE_REGION_OFFSET;
  PHOST_REGION region = isDevice ? &ctx->deviceRegion : kcapHostRegionOf(ctx);
  PFILE_CONTEXT fc = kcapGetFileContext(file);
  WdfWaitLockAcquire(ctx->mapLock, NULL);
  if (*pUserAddr) {
    kcapTrace(KCAP_INFO, dev, "Unmapping previous user virtual address at pUserAddr=0x%p  size=%lu\n", *pUserAddr,
              pOffsetSize[1]);
    // Only a mapping made through this handle, of this region, is undone.
    ULONG i = 0;
    while (i < fc->count && !(fc->maps[i].address == *pUserAddr && fc->maps[i].deviceRegion == isDevice)) ++i;
    // An address that is not in this handle's table, or that belongs to the other region, is
    // refused without calling the memory manager.
    if (i == fc->count) {
      status = STATUS_ACCESS_VIOLATION;
      kcapTrace(KCAP_ERROR, dev, "ERROR MmUnmapLockedPages EXCEPTION code 0x%lX\n", status);
    } else {
      USER_MAPPING um = fc->maps[i];
      // The entry was copied first because this overwrites it. With count 3 and i 0, entry 2 moves
      // to slot 0 and count becomes 2.
      fc->maps[i] = fc->maps[--fc->count];
      // A device region mapping of an older generation is only dropped from the table, since its
      // MDL no longer exists. Host region mappings are not tied to the generation.
      if (!um.deviceRegion || um.generation == ctx->deviceRegionGeneration) {
        KCAP_TRY { MmUnmapLockedPages(um.address, um.mdl); }
        KCAP_EXCEPT {
          status = KCAP_EXCEPTION_CODE();
          kcapTrace(KCAP_ERROR, dev, "ERROR MmUnmapLockedPages EXCEPTION code 0x%lX\n", status);
        }
      }
    }
  } else {
    kcapTrace(KCAP_INFO, dev, "Requesting new user mapping address\n");
    if (!region->mdl) {
      status = STATUS_INVALID_DEVICE_STATE;
    } else if (fc->count >= KCAP_MAX_USER_MAPPINGS) {
      kcapTrace(KCAP_ERROR, dev, "MmMapLockedPagesSpecifyCache FAILED\n");
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      PVOID address = NULL;
      // For UserMode this call reports failure by raising an exception, so checking the result for
      // null is not enough.
      KCAP_TRY {
        address = MmMapLockedPagesSpecifyCache(region->mdl, UserMode, MmCached, NULL, FALSE, NormalPagePriority);
      }
      KCAP_EXCEPT {
        status = KCAP_EXCEPTION_CODE();
        *pUserAddr = NULL;
        kcapTrace(KCAP_ERROR, dev, "ERROR MmMapLockedPagesSpecifyCache EXCEPTION code 0x%lX\n", status);
        kcapDumpMdl(dev, region->mdl);
      }
      if (NT_SUCCESS(status)) {
        if (address) {
          *pUserAddr = address;
          // Recorded while mapLock is still held, so that kcapUnmapFileMappings cannot run between
          // the mapping and its entry.
          USER_MAPPING* um = &fc->maps[fc->count++];
          um->address = address;
          // Keeps the MDL used here, because unmapping needs the same one and the context may hold
          // another by then.
          um->mdl = region->mdl;
          um->deviceRegion = isDevice;
          um->generation = ctx->deviceRegionGeneration;
          kcapTrace(KCAP_INFO, dev, "MmMapLockedPagesSpecifyCache SUCCESS, pUserAddr=0x%p size=%lu\n", address,
                    MmGetMdlByteCount(region->mdl));
        } else {
          kcapTrace(KCAP_ERROR, dev, "MmMapLockedPagesSpecifyCache FAILED\n");
          kcapDumpMdl(dev, region->mdl);
          status = STATUS_NO_MEMORY;
        }
      }
    }
  }
  WdfWaitLockRelease(ctx->mapLock);
  KCAP_EXIT("kcapMapUnmapUserMemory");
  return status;
}

// Undoes what is left in a handle's table. An exception from one mapping is traced and the loop
// goes on with the rest.
VOID kcapUnmapFileMappings(PDEVICE_CONTEXT ctx, WDFFILEOBJECT file) {
  PFILE_CONTEXT fc = kcapGetFileContext(file);
  if (!fc) return;
  WdfWaitLockAcquire(ctx->mapLock, NULL);
  for (ULONG i = 0; i < fc->count; ++i) {
    USER_MAPPING* um = &fc->maps[i];
    // Has to come before the trace below, which already reads the MDL.
    if (um->deviceRegion && um->generation != ctx->deviceRegionGeneration) continue;
    kcapTrace(KCAP_INFO, (LONG)ctx->deviceIndex, "Unmapping previous user virtual address at pUserAddr=0x%p  size=%lu\n",
              um->address, MmGetMdlByteCount(um->mdl));
    KCAP_TRY { MmUnmapLockedPages(um->address, um->mdl); }
    KCAP_EXCEPT {
      kcapTrace(KCAP_ERROR, (LONG)ctx->deviceIndex, "ERROR MmUnmapLockedPages EXCEPTION code 0x%lX\n",
                KCAP_EXCEPTION_CODE());
    }
  }
  // Entries are dropped whether or not their unmapping succeeded, so a second call finds nothing
  // to do.
  fc->count = 0;
  WdfWaitLockRelease(ctx->mapLock);
}

// ---- saving the host regions across driver reloads ----

namespace {

// Reads a value and deletes it, so each saved region is handed out once. buffer must hold at least
// a HOST_REGION, because the trace reads it as one whatever the data length.
NTSTATUS kcapGetRegistryValue(HANDLE key, PUNICODE_STRING name, ULONG maxSize, PVOID buffer, PULONG returned) {
  KCAP_ENTRY("kcapGetRegistryValue");
  if (!key || !name) {
    KCAP_EXIT("kcapGetRegistryValue");
    return STATUS_INVALID_PARAMETER;
  }
  ULONG needed = 0;
  // The first query passes no buffer and only learns the size; the two buffer errors are the
  // expected answer.
  NTSTATUS status = ZwQueryValueKey(key, name, KeyValueFullInformation, NULL, 0, &needed);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
    kcapTrace(KCAP_INFO, KCAP_NO_DEVICE, "regName[%wZ] NAME_NOT_FOUND\n", name);
    KCAP_EXIT("kcapGetRegistryValue");
    return status;
  }
  if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) {
    KCAP_EXIT("kcapGetRegistryValue");
    return status;
  }
  PKEY_VALUE_FULL_INFORMATION info = (PKEY_VALUE_FULL_INFORMATION)ExAllocatePoolWithTag(NonPagedPoolNx, needed, KCAP_POOL_TAG);
  if (!info) {
    KCAP_EXIT("kcapGetRegistryValue");
    return STATUS_NO_MEMORY;
  }
  RtlZeroMemory(info, needed);
  status = ZwQueryValueKey(key, name, KeyValueFullInformation, info, needed, &needed);
  // Data larger than maxSize is neither copied nor deleted, yet the status stays successful and
  // *returned is untouched. Callers must therefore check the length as well.
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
    kcapTrace(KCAP_INFO, KCAP_NO_DEVICE, "regName[%wZ] NAME_NOT_FOUND\n", name);
  } else if (NT_SUCCESS(status) && info->DataLength <= maxSize) {
    RtlCopyMemory(buffer, (PUCHAR)info + info->DataOffset, info->DataLength);
    if (returned) *returned = info->DataLength;
    PHOST_REGION r = (PHOST_REGION)buffer;
    kcapTrace(KCAP_INFO, KCAP_NO_DEVICE,
              "regName[%wZ] retrieved %lu bytes, region.size=%lu, region.kaddr=0x%p, region.mdl=0x%p, region.phys=0x%llX\n",
              name, info->DataLength, r->size, r->kaddr, r->mdl, r->phys);
    kcapTrace(KCAP_INFO, KCAP_NO_DEVICE, "regName[%wZ] retrieved %lu bytes\n", name, info->DataLength);
    ZwDeleteValueKey(key, name);
  }
  ExFreePoolWithTag(info, KCAP_POOL_TAG);
  KCAP_EXIT("kcapGetRegistryValue");
  return status;
}

}  // namespace

// Fills region from the registry, or leaves it as it was if no value of the right size exists. The
// stored pointers are only usable while the memory they describe is still allocated.
NTSTATUS kcapRestoreRegion(ULONG index, PHOST_REGION region) {
  KCAP_ENTRY("kcapRestoreRegion");
  // Room for 32 characters; "region." with the longest ULONG takes 17.
  DECLARE_UNICODE_STRING_SIZE(name, 32);
  RtlUnicodeStringPrintf(&name, L"region.%lu", index);
  ULONG got = 0;
  HOST_REGION scratch;
  RtlZeroMemory(&scratch, sizeof(scratch));
  NTSTATUS status = kcapGetRegistryValue(kcapDriverContext()->hKeyRegion, &name, sizeof(HOST_REGION), &scratch, &got);
  // got stays 0 when the value was too large and falls short when it was too small, so only a
  // complete structure is accepted.
  if (NT_SUCCESS(status) && got == sizeof(HOST_REGION)) *region = scratch;
  KCAP_EXIT("kcapRestoreRegion");
  return status;
}

NTSTATUS kcapSaveRegion(PHOST_REGION region, ULONG index) {
  KCAP_ENTRY("kcapSaveRegion");
  HANDLE key = kcapDriverContext()->hKeyRegion;
  DECLARE_UNICODE_STRING_SIZE(name, 32);
  RtlUnicodeStringPrintf(&name, L"region.%lu", index);
  HOST_REGION scratch;
  ULONG got = 0;
  NTSTATUS status = kcapGetRegistryValue(key, &name, sizeof(HOST_REGION), &scratch, &got);
  if (NT_SUCCESS(status)) {
    kcapTrace(KCAP_ERROR, KCAP_NO_DEVICE, "regName[%wZ] OBJECT_NAME_COLLISION\n", &name);
    KCAP_EXIT("kcapSaveRegion");
    return STATUS_OBJECT_NAME_COLLISION;
  }
  // Stores the structure byte for byte, pointers included; kcapRestoreRegion accepts exactly this
  // length.
  status = ZwSetValueKey(key, &name, 0, REG_BINARY, region, sizeof(HOST_REGION));
  kcapTrace(KCAP_INFO, KCAP_NO_DEVICE,
            "regName[%wZ] wrote %lu bytes, region.size=%lu, region.kaddr=0x%p, region.mdl=0x%p, region.phys=0x%llX\n",
            &name, (ULONG)sizeof(HOST_REGION), region->size, region->kaddr, region->mdl, region->phys);
  KCAP_EXIT("kcapSaveRegion");
  return status;
}
