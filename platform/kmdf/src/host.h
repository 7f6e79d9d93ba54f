// The kernel host's modules and the one host whose kernel and framework
// calls the driver makes.
#pragma once

#include <string>

#include "kcap/kmdf/kernel_host.h"
#include "kcap/sim/registry.h"
#include "memory.h"
#include "objects.h"
#include "pnp.h"
#include "server.h"
#include "services.h"

namespace kcap::kmdf {

struct KernelHost::Impl {
  std::string root;
  DriverPackage package;
  DriverEntryFn entry;
  sim::Registry registry;
  Trace trace;
  ObjectManager objects;
  MemoryManager memory;
  PnpManager pnp;
  RequestServer server;

  Impl(std::string r, DriverPackage p, DriverEntryFn e)
      : root(std::move(r)), package(std::move(p)), entry(e), registry(root) {}

  std::string servicePath() const {
    return "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + package.service;
  }
};

// The running host; null before one is made and after it goes.
extern KernelHost::Impl* g_host;

}  // namespace kcap::kmdf
