// The memory manager: host physical memory (a shared file cut in chunks),
// the functions' BARs, kernel mappings of MDLs and mapped I/O space.
//
// Locking: mu guards the chunk map and both mapping tables and is a leaf.
// The register routines look up I/O mappings without it: the driver maps
// its BARs while preparing the hardware, before any register access, and
// unmaps them after the last. The BARs are found in the PnP manager's
// function list without its lock: functions are plugged at start, before
// the driver runs.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kcap/sim/shm.h"
#include "ntddk.h"

namespace kcap::kmdf {

struct DeviceNode;

struct KernelMapping {
  size_t size;
  std::vector<uint64_t> pfns;  // per page
};

struct MmioMapping {
  uint8_t* base;
  size_t size;
  DeviceNode* node;
  unsigned bar;
  uint64_t bus;
};

struct MemoryManager {
  std::mutex mu;
  sim::SharedFile physmem;
  std::vector<bool> chunkUsed;
  std::map<uint8_t*, KernelMapping> kernelMappings;
  std::vector<MmioMapping> mmio;
  // Page lists of allocated pages not given back (MmFreePagesFromMdl): a
  // driver may keep them for the life of the system, which frees them when
  // it restarts or ends.
  std::vector<PMDL> pageMdls;

  ~MemoryManager();
  // Fresh host memory at system start.
  bool boot(const std::string& root);
  // The host restarts: every mapping goes, all memory is free.
  void reset();
  // File and offset of a physical page: host memory or a BAR.
  bool resolvePfn(uint64_t pfn, int* fd, uint64_t* offset);
  MmioMapping* findMmio(const volatile void* addr);
};

}  // namespace kcap::kmdf
