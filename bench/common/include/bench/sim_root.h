// A sim root of the benchmark's own, removed with the object. Should the
// benchmark be ended by a signal meanwhile, the guard of child_guard.h ends
// its kcapsim (which stops the board programs) and removes the root.
#pragma once

#include <string>

#include "bench/child_guard.h"
#include "kcapsim_harness.h"

namespace kcap::bench {

class SimRoot {
 public:
  SimRoot() : guard_(root_.path()) {}
  const std::string& path() const { return root_.path(); }

 private:
  kcap::test::TempRoot root_;
  GuardedFolder guard_;
};

}  // namespace kcap::bench
