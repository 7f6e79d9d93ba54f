// The memory manager: pool, MDLs, contiguous host memory in chunks,
// mappings into the kernel and into the caller's process, I/O space and
// register access.
#include "memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "host.h"

namespace kcap::kmdf {

// Closing and unlinking come before create, so the new memory gets a file of its own; a process
// that still maps the old file keeps the old pages and shares nothing with this boot. The chunk
// table starts all free only once the file exists.
bool MemoryManager::boot(const std::string& root) {
  physmem.close();
  ::unlink(pcie::hostMemoryPath(root).c_str());
  if (!physmem.create(pcie::hostMemoryPath(root), pcie::kHostChunks * pcie::kHostChunkSize)) return false;
  chunkUsed.assign(pcie::kHostChunks, false);
  return true;
}

// Frees the page MDLs the driver never gave back. MmFreePagesFromMdl takes an MDL off this list,
// so those stay with their owner.
MemoryManager::~MemoryManager() {
  for (PMDL m : pageMdls) std::free(m);
}

// Drops the old system's memory state without a driver call. The mmio entries hold plain pointers
// to device nodes, so they must not outlive the nodes. Mappings in client processes are not
// recorded here and are not touched.
void MemoryManager::reset() {
  std::lock_guard<std::mutex> lock(mu);
  for (PMDL m : pageMdls) std::free(m);
  pageMdls.clear();
  for (auto& m : kernelMappings) munmap(m.first, m.second.size);
  kernelMappings.clear();
  for (auto& m : mmio) munmap(m.base, m.size);
  mmio.clear();
  // The contents of the chunks stay as they are; MmAllocatePagesForMdlEx zeroes them when it hands
  // them out again.
  chunkUsed.assign(pcie::kHostChunks, false);
}

// Turns a page frame into a file descriptor and an offset that mmap can use. Host memory is tried
// first, then each device's BARs: BAR 0 lies in the register file, the others in device memory at
// their inbound target. For example, 0x3000 bytes into BAR 2 gives inboundTarget(2) + 0x3000.
bool MemoryManager::resolvePfn(uint64_t pfn, int* fd, uint64_t* offset) {
  uint64_t phys = pfn << PAGE_SHIFT;
  if (pcie::hostPhysToOffset(phys, offset)) {
    *fd = physmem.fd();
    return true;
  }
  for (auto& n : g_host->pnp.nodes) {
    pcie::Function* f = n->fn;
    for (unsigned b = 0; b < pcie::kMaxBars; ++b) {
      uint64_t bus = f->barBus(b), size = f->barSize(b);
      if (!size || phys < bus || phys >= bus + size) continue;
      if (b == 0) {
        *fd = f->regsFd();
        *offset = phys - bus;
      } else {
        *fd = f->memoryFd();
        *offset = f->inboundTarget(b) + (phys - bus);
      }
      return true;
    }
  }
  return false;
}

// Takes no lock itself. The result points at the entry in mmio and is good only while that entry
// stays there.
MmioMapping* MemoryManager::findMmio(const volatile void* addr) {
  auto p = reinterpret_cast<const uint8_t*>(const_cast<const void*>(addr));
  for (auto& m : mmio)
    if (p >= m.base && p < m.base + m.size) return &m;
  return nullptr;
}

}  // namespace kcap::kmdf

using namespace kcap::kmdf;
namespace pcie = kcap::pcie;
namespace sim = kcap::sim;

namespace {

// The PFN array follows the header in one zeroed block, so a single free releases both. With 4 KiB
// pages, va 0x1FF0 and length 0x20 give two pages, StartVa 0x1000 and ByteOffset 0xFF0.
PMDL allocMdl(PVOID va, size_t length) {
  ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, length);
  size_t bytes = sizeof(MDL) + pages * sizeof(PFN_NUMBER);
  PMDL m = static_cast<PMDL>(std::calloc(1, bytes));
  if (!m) return nullptr;
  // Size is a 16-bit field and is capped: 4096 PFNs of 8 bytes already take 32768 bytes, one more
  // than 0x7FFF. Work out page counts from ByteOffset and ByteCount, as the routines below do, not
  // from Size.
  m->Size = static_cast<CSHORT>(std::min<size_t>(bytes, 0x7FFF));
  m->StartVa = reinterpret_cast<PVOID>(reinterpret_cast<uintptr_t>(va) & ~static_cast<uintptr_t>(PAGE_SIZE - 1));
  m->ByteOffset = static_cast<ULONG>(reinterpret_cast<uintptr_t>(va) & (PAGE_SIZE - 1));
  m->ByteCount = static_cast<ULONG>(length);
  return m;
}

// Extents of an MDL's pages in the platform's files.
bool mdlExtents(PMDL m, std::vector<sim::MapExtent>* ext, std::vector<int>* fds) {
  ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(m->ByteOffset, m->ByteCount);
  PPFN_NUMBER pfn = MmGetMdlPfnArray(m);
  // Only the last extent may grow, so extents keep the order of the MDL's pages. Pages of one file
  // at 0x5000, 0x6000 and 0x9000 become two extents, 0x5000 with length 0x2000 and 0x9000 with
  // length 0x1000.
  for (ULONG i = 0; i < pages; ++i) {
    int fd;
    uint64_t off;
    if (!g_host->memory.resolvePfn(pfn[i], &fd, &off)) return false;
    auto it = std::find(fds->begin(), fds->end(), fd);
    uint32_t idx = static_cast<uint32_t>(it - fds->begin());
    if (it == fds->end()) fds->push_back(fd);
    if (!ext->empty() && ext->back().fdIndex == idx && ext->back().offset + ext->back().length == off) {
      ext->back().length += PAGE_SIZE;
    } else {
      ext->push_back(sim::MapExtent{idx, 0, off, PAGE_SIZE});
    }
  }
  // The protocol's descriptor limit applies to kernel mappings too, although they send no message.
  return fds->size() <= static_cast<size_t>(sim::kMaxFds);
}

// Maps the extents in one reserved range of the host's address space.
PVOID mapIntoKernel(PMDL m, const std::vector<sim::MapExtent>& ext, const std::vector<int>& fds) {
  size_t total = 0;
  for (auto& e : ext) total += e.length;
  // Reserving the whole range first makes the extents adjacent, and lets MAP_FIXED below replace
  // nothing but pages of this reservation.
  void* p = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* base = static_cast<uint8_t*>(p);
  size_t at = 0;
  for (auto& e : ext) {
    if (mmap(base + at, e.length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fds[e.fdIndex],
             static_cast<off_t>(e.offset)) == MAP_FAILED) {
      // One munmap over the full length removes the extents already placed and the rest of the
      // reservation.
      munmap(base, total);
      return nullptr;
    }
    at += e.length;
  }
  KernelMapping km;
  km.size = total;
  ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(m->ByteOffset, m->ByteCount);
  // The PFNs are copied so that MmGetPhysicalAddress can translate this range without the MDL. The
  // map's key is the page-aligned base, while the driver gets base plus ByteOffset;
  // MmUnmapLockedPages rounds down to find the entry.
  km.pfns.assign(MmGetMdlPfnArray(m), MmGetMdlPfnArray(m) + pages);
  std::lock_guard<std::mutex> lock(g_host->memory.mu);
  g_host->memory.kernelMappings[base] = std::move(km);
  return base + m->ByteOffset;
}

// The caller's process maps the same pages.
PVOID mapIntoCaller(PMDL m, const std::vector<sim::MapExtent>& ext, const std::vector<int>& fds) {
  sim::MsgHeader h{};
  h.type = sim::kMsgMap;
  h.length = ext.size() * sizeof(sim::MapExtent);
  sim::MsgHeader answer{};
  // The two failures differ for the driver: a call that does not get through raises an exception,
  // while a zero address in the answer comes back as a plain null.
  if (!callCaller(h, ext.data(), fds, &answer, nullptr)) {
    raiseException(STATUS_ACCESS_VIOLATION);
    return nullptr;
  }
  if (!answer.a) return nullptr;
  return reinterpret_cast<PVOID>(answer.a + m->ByteOffset);
}

// Copies user pages from the caller's process into buffer.
bool readFromCaller(uintptr_t va, size_t len, void* buffer) {
  // The first test catches a sum that wraps round, which would otherwise pass the limit check.
  // Without a current caller there is no process to read from. The range is checked even when len
  // is zero.
  if (va + len < va || va + len > MM_USER_PROBE_ADDRESS || !currentCaller()) return false;
  if (!len) return true;
  sim::MsgHeader h{};
  h.type = sim::kMsgRead;
  h.a = va;
  h.b = len;
  sim::MsgHeader answer{};
  std::vector<uint8_t> data;
  // An answer of any other length counts as a failure, so buffer is either filled completely or
  // left untouched.
  if (!callCaller(h, nullptr, {}, &answer, &data) || answer.status != 0 || data.size() != len) return false;
  std::memcpy(buffer, data.data(), len);
  return true;
}

}  // namespace

// The pool is the process heap; type and tag have no effect. A request for zero bytes still gets a
// block, so null means that memory ran out.
PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T n, ULONG) { return std::malloc(n ? n : 1); }
VOID ExFreePoolWithTag(PVOID p, ULONG) { std::free(p); }
VOID ExFreePool(PVOID p) { std::free(p); }

// ---- I/O space ----

PVOID MmMapIoSpace(PHYSICAL_ADDRESS pa, SIZE_T n, MEMORY_CACHING_TYPE) {
  MemoryManager& mm = g_host->memory;
  std::lock_guard<std::mutex> lock(mm.mu);
  uint64_t bus = static_cast<uint64_t>(pa.QuadPart);
  for (auto& node : g_host->pnp.nodes) {
    for (unsigned b = 0; b < pcie::kMaxBars; ++b) {
      uint64_t start = node->fn->barBus(b), size = node->fn->barSize(b);
      // The range must lie within a single BAR; one that runs past the end matches nothing and
      // yields null. BARs of size zero are skipped.
      if (!size || bus < start || bus + n > start + size) continue;
      // Device memory is reached through the register routines only; the
      // range is reserved so that a stray plain access faults.
      void* p = mmap(nullptr, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED) return nullptr;
      mm.mmio.push_back(MmioMapping{static_cast<uint8_t*>(p), n, node.get(), b, bus});
      return p;
    }
  }
  return nullptr;
}

// Only the exact address MmMapIoSpace returned matches; anything else is ignored. The length comes
// from the caller and must be the one that was mapped.
VOID MmUnmapIoSpace(PVOID base, SIZE_T n) {
  MemoryManager& mm = g_host->memory;
  std::lock_guard<std::mutex> lock(mm.mu);
  for (auto it = mm.mmio.begin(); it != mm.mmio.end(); ++it) {
    if (it->base == base) {
      munmap(base, n);
      mm.mmio.erase(it);
      return;
    }
  }
}

// Looks in the kernel mappings first, then in I/O space, and returns 0 for any other address, such
// as pool memory. With 4 KiB pages, an address 0x1234 into a kernel mapping uses pfns[1] and adds
// 0x234.
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID va) {
  MemoryManager& mm = g_host->memory;
  PHYSICAL_ADDRESS r;
  r.QuadPart = 0;
  std::lock_guard<std::mutex> lock(mm.mu);
  auto p = static_cast<uint8_t*>(va);
  for (auto& m : mm.kernelMappings) {
    if (p >= m.first && p < m.first + m.second.size) {
      size_t off = static_cast<size_t>(p - m.first);
      r.QuadPart = static_cast<LONGLONG>((m.second.pfns[off >> PAGE_SHIFT] << PAGE_SHIFT) + (off & (PAGE_SIZE - 1)));
      return r;
    }
  }
  for (auto& m : mm.mmio)
    if (p >= m.base && p < m.base + m.size) r.QuadPart = static_cast<LONGLONG>(m.bus + (p - m.base));
  return r;
}

// ---- MDLs ----

PMDL IoAllocateMdl(PVOID va, ULONG length, BOOLEAN, BOOLEAN, PIRP) { return allocMdl(va, length); }

// Releases the header and its PFN array only. Mappings, locked buffers and allocated pages have
// their own release routines, which need the MDL and so must run first.
VOID IoFreeMdl(PMDL m) { std::free(m); }

// Each page's lookup takes the memory manager's lock, so this must not be called with that lock
// held.
VOID MmBuildMdlForNonPagedPool(PMDL m) {
  ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(m->ByteOffset, m->ByteCount);
  PPFN_NUMBER pfn = MmGetMdlPfnArray(m);
  auto* va = static_cast<uint8_t*>(m->StartVa);
  for (ULONG i = 0; i < pages; ++i) pfn[i] = static_cast<PFN_NUMBER>(MmGetPhysicalAddress(va + i * PAGE_SIZE).QuadPart) >> PAGE_SHIFT;
  m->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
  if (g_host->memory.findMmio(va)) m->MdlFlags |= MDL_IO_SPACE;
  // The buffer already has a kernel address, so MmGetSystemAddressForMdlSafe returns this one and
  // makes no new mapping.
  m->MappedSystemVa = MmGetMdlVirtualAddress(m);
}

PMDL MmAllocatePagesForMdlEx(PHYSICAL_ADDRESS, PHYSICAL_ADDRESS, PHYSICAL_ADDRESS skip, SIZE_T total,
                             MEMORY_CACHING_TYPE, ULONG) {
  MemoryManager& mm = g_host->memory;
  std::lock_guard<std::mutex> lock(mm.mu);
  size_t chunk = skip.QuadPart > 0 ? static_cast<size_t>(skip.QuadPart) : pcie::kHostChunkSize;
  if (chunk != pcie::kHostChunkSize) chunk = pcie::kHostChunkSize;
  // Rounds up to whole chunks: one byte more than a chunk asks for two.
  size_t want = (total + chunk - 1) / chunk;
  std::vector<unsigned> got;
  // Taken from the top of physical memory down: a region's chunks are
  // neither adjacent in the file nor in physical address order.
  for (unsigned c = pcie::kHostChunks; c-- > 0 && got.size() < want;)
    if (!mm.chunkUsed[c]) got.push_back(c);
  // Fewer chunks than wanted is still a success. The MDL's ByteCount says how much was obtained,
  // and the driver has to compare it with its request.
  if (got.empty()) return nullptr;
  size_t bytes = got.size() * chunk;
  PMDL m = allocMdl(nullptr, bytes);
  if (!m) return nullptr;
  PPFN_NUMBER pfn = MmGetMdlPfnArray(m);
  size_t perChunk = chunk / PAGE_SIZE;
  // Chunks are marked used only after the MDL exists, so the early returns above have nothing to
  // undo.
  for (size_t i = 0; i < got.size(); ++i) {
    mm.chunkUsed[got[i]] = true;
    uint64_t phys = pcie::hostChunkPhys(got[i]);
    for (size_t p = 0; p < perChunk; ++p) pfn[i * perChunk + p] = (phys >> PAGE_SHIFT) + p;
  }
  // Zeroed pages.
  for (unsigned c : got) std::memset(mm.physmem.data() + c * pcie::kHostChunkSize, 0, pcie::kHostChunkSize);
  mm.pageMdls.push_back(m);
  return m;
}

// Gives back the chunks but neither the MDL nor its mappings. The chunks can be handed out again
// at once, so unmap them first. The MDL leaves pageMdls here and the caller must free it
// afterwards; freeing it while still listed would lead reset or the destructor to free it twice.
VOID MmFreePagesFromMdl(PMDL m) {
  MemoryManager& mm = g_host->memory;
  std::lock_guard<std::mutex> lock(mm.mu);
  ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(m->ByteOffset, m->ByteCount);
  PPFN_NUMBER pfn = MmGetMdlPfnArray(m);
  // Allocation hands out whole chunks, so the first page of each one is enough to find its slot.
  for (ULONG i = 0; i < pages; i += pcie::kHostChunkSize / PAGE_SIZE) {
    uint64_t off;
    if (pcie::hostPhysToOffset(pfn[i] << PAGE_SHIFT, &off)) mm.chunkUsed[off / pcie::kHostChunkSize] = false;
  }
  mm.pageMdls.erase(std::remove(mm.pageMdls.begin(), mm.pageMdls.end(), m), mm.pageMdls.end());
}

PVOID MmMapLockedPagesSpecifyCache(PMDL m, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE, PVOID, ULONG, ULONG) {
  std::vector<sim::MapExtent> ext;
  std::vector<int> fds;
  {
    // The lock ends with this block: mapIntoKernel takes the same lock again, and mapIntoCaller
    // waits for another process.
    std::lock_guard<std::mutex> lock(g_host->memory.mu);
    if (!mdlExtents(m, &ext, &fds)) {
      if (mode == UserMode) raiseException(STATUS_INVALID_PARAMETER);
      return nullptr;
    }
  }
  return mode == KernelMode ? mapIntoKernel(m, ext, fds) : mapIntoCaller(m, ext, fds);
}

VOID MmUnmapLockedPages(PVOID base, PMDL m) {
  {
    MemoryManager& mm = g_host->memory;
    std::lock_guard<std::mutex> lock(mm.mu);
    auto page = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(base) & ~static_cast<uintptr_t>(PAGE_SIZE - 1));
    // A base that is no kernel mapping is taken for an address in the current caller's process, so
    // a user mapping has to be undone while that process is the caller.
    auto it = mm.kernelMappings.find(page);
    if (it != mm.kernelMappings.end()) {
      munmap(it->first, it->second.size);
      mm.kernelMappings.erase(it);
      return;
    }
  }
  Connection* caller = currentCaller();
  if (!caller || !caller->alive) return;  // the process is gone, and its mappings with it
  sim::MsgHeader h{};
  h.type = sim::kMsgUnmap;
  h.a = reinterpret_cast<uintptr_t>(base) & ~static_cast<uintptr_t>(PAGE_SIZE - 1);
  // User mappings are not recorded, so the length is rebuilt from the MDL. With 4 KiB pages,
  // ByteOffset 0x800 and ByteCount 0x1000 span two pages, 0x2000 bytes.
  h.b = static_cast<uint64_t>(ADDRESS_AND_SIZE_TO_SPAN_PAGES(m->ByteOffset, m->ByteCount)) * PAGE_SIZE;
  sim::MsgHeader answer{};
  if (!callCaller(h, nullptr, {}, &answer, nullptr)) return;
  if (answer.status != 0) raiseException(STATUS_ACCESS_VIOLATION);
}

// Locking here takes a copy of the bytes at this moment; later changes to the source do not show
// in it. The MDL is changed only on success, so after an exception MmUnlockPages finds no lock
// flag and frees nothing.
VOID MmProbeAndLockPages(PMDL m, KPROCESSOR_MODE mode, LOCK_OPERATION) {
  uintptr_t va = reinterpret_cast<uintptr_t>(MmGetMdlVirtualAddress(m));
  size_t len = m->ByteCount;
  void* buffer = std::malloc(len ? len : 1);
  if (!buffer) {
    raiseException(STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  if (mode == UserMode) {
    // The pages are fetched from the caller's process.
    if (!readFromCaller(va, len, buffer)) {
      std::free(buffer);
      raiseException(STATUS_ACCESS_VIOLATION);
      return;
    }
  } else {
    std::memcpy(buffer, reinterpret_cast<void*>(va), len);
  }
  m->MappedSystemVa = buffer;
  m->MdlFlags |= MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA;
}

VOID MmUnlockPages(PMDL m) {
  // Without the lock flag, MappedSystemVa may be a mapping or the driver's own buffer rather than
  // a heap block from MmProbeAndLockPages, and must not go to free.
  if (m->MdlFlags & MDL_PAGES_LOCKED) std::free(m->MappedSystemVa);
  m->MappedSystemVa = nullptr;
  m->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
}

PVOID MmGetSystemAddressForMdlSafe(PMDL m, ULONG priority) {
  if (m->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return m->MappedSystemVa;
  PVOID p = MmMapLockedPagesSpecifyCache(m, KernelMode, MmCached, nullptr, FALSE, priority);
  // A failed mapping leaves the flags alone, so a later call tries again; a successful one is kept
  // in the MDL and reused.
  if (p) {
    m->MappedSystemVa = p;
    m->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  }
  return p;
}

// ---- register access ----

ULONG READ_REGISTER_ULONG(volatile ULONG* reg) {
  MmioMapping* m = g_host->memory.findMmio(reg);
  // An address outside the I/O mappings is ordinary memory and is accessed directly. The same
  // holds for the other register routines.
  if (!m) return *reg;
  size_t off = reinterpret_cast<const volatile uint8_t*>(reg) - m->base;
  if (m->bar == 0) return m->node->fn->hostReadReg(static_cast<uint32_t>(off));
  // Preset to all ones, the value a PCI read gives when no device answers, in case the BAR read
  // does not fill it.
  ULONG v = 0xFFFFFFFF;
  m->node->fn->hostReadBar(m->bar, off, &v, sizeof v);
  return v;
}

VOID WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value) {
  MmioMapping* m = g_host->memory.findMmio(reg);
  if (!m) {
    *reg = value;
    return;
  }
  size_t off = reinterpret_cast<const volatile uint8_t*>(reg) - m->base;
  if (m->bar == 0)
    m->node->fn->hostWriteReg(static_cast<uint32_t>(off), value);
  else
    m->node->fn->hostWriteBar(m->bar, off, &value, sizeof value);
}

VOID READ_REGISTER_BUFFER_UCHAR(volatile UCHAR* reg, PUCHAR buffer, ULONG count) {
  MmioMapping* m = g_host->memory.findMmio(reg);
  if (!m) {
    std::memcpy(buffer, const_cast<UCHAR*>(reg), count);
    return;
  }
  size_t off = reg - m->base;
  // Registers in BAR 0 are not served by block reads; these, and reads that fail, give all ones.
  if (m->bar == 0 || !m->node->fn->hostReadBar(m->bar, off, buffer, count)) std::memset(buffer, 0xFF, count);
}

VOID WRITE_REGISTER_BUFFER_UCHAR(volatile UCHAR* reg, PUCHAR buffer, ULONG count) {
  MmioMapping* m = g_host->memory.findMmio(reg);
  if (!m) {
    std::memcpy(const_cast<UCHAR*>(reg), buffer, count);
    return;
  }
  size_t off = reg - m->base;
  // A block write to BAR 0 is dropped; registers there are written through WRITE_REGISTER_ULONG.
  if (m->bar != 0) m->node->fn->hostWriteBar(m->bar, off, buffer, count);
}
