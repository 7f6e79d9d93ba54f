// The object manager: the kernel handles the driver opens (registry keys,
// files, named events). One lock; it is never held while calling out.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "ntddk.h"

namespace kcap::kmdf {

struct HandleEntry {
  enum Type { kKeyHandle, kFileHandle, kEventHandle } type;
  std::string keyPath;
  int fd = -1;
  KEVENT* event = nullptr;
};

class ObjectManager {
 public:
  HANDLE add(HandleEntry e);
  bool get(HANDLE h, HandleEntry* out);
  // Removes the handle and hands back what it named.
  bool take(HANDLE h, HandleEntry* out);
  // The system restarts: every handle goes without being closed.
  void clear();

 private:
  std::mutex mu_;
  std::map<uintptr_t, HandleEntry> handles_;
  uintptr_t next_ = 0x100;
};

}  // namespace kcap::kmdf
