// The object manager: the handle table behind ZwClose.
#include "objects.h"

#include <unistd.h>

#include "host.h"

namespace kcap::kmdf {

HANDLE ObjectManager::add(HandleEntry e) {
  std::lock_guard<std::mutex> lock(mu_);
  // Handle values step by 4 from 0x100: 0x100, 0x104, 0x108. clear() leaves next_ alone, so a
  // handle from before a restart does not match an entry added after it.
  uintptr_t h = next_;
  next_ += 4;
  handles_[h] = std::move(e);
  return reinterpret_cast<HANDLE>(h);
}

bool ObjectManager::get(HANDLE h, HandleEntry* out) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = handles_.find(reinterpret_cast<uintptr_t>(h));
  if (it == handles_.end()) return false;
  *out = it->second;
  return true;
}

bool ObjectManager::take(HANDLE h, HandleEntry* out) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = handles_.find(reinterpret_cast<uintptr_t>(h));
  if (it == handles_.end()) return false;
  *out = it->second;
  handles_.erase(it);
  return true;
}

void ObjectManager::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  handles_.clear();
}

}  // namespace kcap::kmdf

using namespace kcap::kmdf;

NTSTATUS ZwClose(HANDLE handle) {
  HandleEntry e;
  // The entry leaves the table before anything is closed, so of two racing closes one releases the
  // resource and the other gets STATUS_INVALID_HANDLE.
  if (!g_host->objects.take(handle, &e)) return STATUS_INVALID_HANDLE;
  if (e.type == HandleEntry::kFileHandle) ::close(e.fd);
  if (e.type == HandleEntry::kEventHandle) destroyNamedEvent(e.event);
  return STATUS_SUCCESS;
}

// IoGetAttachedDeviceReference takes no count, so there is nothing to drop.
VOID ObDereferenceObject(PVOID) {}
