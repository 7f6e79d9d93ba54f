// Registry services: the kernel's key handles and the framework's driver
// parameters key, both over the machine's registry file.
#include <cstring>

#include "host.h"
#include "rtl.h"

using namespace kcap::kmdf;
namespace sim = kcap::sim;

namespace {

std::string keyPathOf(POBJECT_ATTRIBUTES oa) {
  std::string path = toUtf8(oa->ObjectName);
  if (oa->RootDirectory) {
    HandleEntry e;
    // A name relative to an open key is joined to that key's path: root "a\b" and name "c" give
    // "a\b\c". The handle table is asked for a copy, so its lock is not held while the path is
    // built.
    if (g_host->objects.get(oa->RootDirectory, &e) && e.type == HandleEntry::kKeyHandle) path = e.keyPath + "\\" + path;
  }
  return sim::Registry::normalise(path);
}

HANDLE addKeyHandle(const std::string& path) {
  HandleEntry e;
  // A key handle is just a path. Nothing is held open in the registry, so each later call looks
  // the key up again by name.
  e.type = HandleEntry::kKeyHandle;
  e.keyPath = path;
  return g_host->objects.add(e);
}

bool keyOfHandle(HANDLE handle, std::string* path) {
  HandleEntry e;
  // File and event handles share the table with keys, so the type is checked as well as the
  // presence.
  if (!g_host->objects.get(handle, &e) || e.type != HandleEntry::kKeyHandle) return false;
  *path = e.keyPath;
  return true;
}

// A value as the kernel returns it: strings in wide characters with their
// terminator.
bool queryValue(const std::string& key, const std::string& name, sim::RegValue* v, std::vector<uint8_t>* raw) {
  if (!g_host->registry.getValue(key, name, v)) return false;
  if (v->type == REG_SZ || v->type == REG_EXPAND_SZ) {
    // Strings are stored as UTF-8 without a terminator, which is added back here. With 4-byte wide
    // characters "abc" is 3 bytes in the registry and 16 bytes in raw.
    std::wstring w = toWide(std::string(v->data.begin(), v->data.end()));
    w.push_back(0);
    raw->assign(reinterpret_cast<const uint8_t*>(w.data()), reinterpret_cast<const uint8_t*>(w.data() + w.size()));
  } else {
    *raw = v->data;
  }
  return true;
}

}  // namespace

NTSTATUS ZwCreateKey(PHANDLE handle, ACCESS_MASK, POBJECT_ATTRIBUTES oa, ULONG, PUNICODE_STRING, ULONG options,
                     PULONG disposition) {
  std::string path = keyPathOf(oa);
  bool existed = false;
  if (!g_host->registry.createKey(path, options & REG_OPTION_VOLATILE, &existed)) return STATUS_ACCESS_DENIED;
  // An existing key is opened rather than refused; the optional disposition is how the caller
  // tells the two cases apart.
  if (disposition) *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  *handle = addKeyHandle(path);
  return STATUS_SUCCESS;
}

NTSTATUS ZwOpenKey(PHANDLE handle, ACCESS_MASK, POBJECT_ATTRIBUTES oa) {
  std::string path = keyPathOf(oa);
  if (!g_host->registry.keyExists(path)) return STATUS_OBJECT_NAME_NOT_FOUND;
  *handle = addKeyHandle(path);
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE handle, PUNICODE_STRING name, KEY_VALUE_INFORMATION_CLASS cls, PVOID info, ULONG length,
                         PULONG resultLength) {
  std::string key;
  if (!keyOfHandle(handle, &key)) return STATUS_INVALID_HANDLE;
  if (cls != KeyValueFullInformation) return STATUS_INVALID_PARAMETER;
  sim::RegValue v;
  std::vector<uint8_t> raw;
  if (!queryValue(key, toUtf8(name), &v, &raw)) return STATUS_OBJECT_NAME_NOT_FOUND;
  ULONG nameBytes = name->Length;
  ULONG header = static_cast<ULONG>(offsetof(KEY_VALUE_FULL_INFORMATION, Name));
  // The data follows the name, rounded up to 8 bytes. With a header of 20 and a name of 8 bytes,
  // 28 + 7 = 35 is cut down to an offset of 32.
  ULONG dataOffset = (header + nameBytes + 7) & ~7u;
  ULONG need = dataOffset + static_cast<ULONG>(raw.size());
  // Set before the length checks, so a caller can probe with a short buffer, allocate this many
  // bytes and ask again.
  if (resultLength) *resultLength = need;
  // Too short for the fixed fields: info is not touched, so it may be null when length is 0.
  if (length < header) return STATUS_BUFFER_TOO_SMALL;
  auto* f = static_cast<PKEY_VALUE_FULL_INFORMATION>(info);
  f->TitleIndex = 0;
  f->Type = v.type;
  f->DataOffset = dataOffset;
  f->DataLength = static_cast<ULONG>(raw.size());
  f->NameLength = nameBytes;
  // The fixed fields fit but the name or data does not. The caller gets the type and sizes, and
  // neither the name nor the data is copied.
  if (length < need) return STATUS_BUFFER_OVERFLOW;
  std::memcpy(f->Name, name->Buffer, nameBytes);
  std::memcpy(static_cast<uint8_t*>(info) + dataOffset, raw.data(), raw.size());
  return STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE handle, PUNICODE_STRING name, ULONG, ULONG type, PVOID data, ULONG size) {
  std::string key;
  if (!keyOfHandle(handle, &key)) return STATUS_INVALID_HANDLE;
  sim::RegValue v;
  v.type = type;
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    // size counts bytes, toUtf8 wants characters. It stops at the first null, so the terminator is
    // not stored and queryValue can append exactly one.
    std::string s = toUtf8(static_cast<const wchar_t*>(data), size / sizeof(WCHAR));
    v.data.assign(s.begin(), s.end());
  } else {
    // Other types, multi-strings included, are kept byte for byte and come back from queryValue
    // unchanged.
    v.data.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  }
  return g_host->registry.setValue(key, toUtf8(name), v) ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

NTSTATUS ZwDeleteValueKey(HANDLE handle, PUNICODE_STRING name) {
  std::string key;
  if (!keyOfHandle(handle, &key)) return STATUS_INVALID_HANDLE;
  return g_host->registry.deleteValue(key, toUtf8(name)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// ---- framework: the driver's parameters key ----

NTSTATUS WdfDriverOpenParametersRegistryKey(WDFDRIVER d, ACCESS_MASK, PWDF_OBJECT_ATTRIBUTES attrs, WDFKEY* key) {
  std::string path = sim::Registry::normalise(reinterpret_cast<DriverObj*>(d)->registryPath + "\\Parameters");
  // The key is not created on demand: a driver installed without parameters gets
  // STATUS_OBJECT_NAME_NOT_FOUND.
  if (!g_host->registry.keyExists(path)) return STATUS_OBJECT_NAME_NOT_FOUND;
  // A framework object and not an entry in the handle table, so it is closed with
  // WdfRegistryClose, not ZwClose.
  auto* k = new KeyObj;
  k->path = path;
  applyAttributes(k, attrs, reinterpret_cast<Obj*>(d));
  *key = reinterpret_cast<WDFKEY>(k);
  return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryULong(WDFKEY key, PCUNICODE_STRING name, PULONG value) {
  sim::RegValue v;
  if (!g_host->registry.getValue(reinterpret_cast<KeyObj*>(key)->path, toUtf8(name), &v))
    return STATUS_OBJECT_NAME_NOT_FOUND;
  // The size is checked along with the type because exactly 4 bytes are copied below. On a
  // mismatch value is left as it was.
  if (v.type != REG_DWORD || v.data.size() != 4) return STATUS_OBJECT_TYPE_MISMATCH;
  std::memcpy(value, v.data.data(), 4);
  return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryString(WDFKEY key, PCUNICODE_STRING name, WDFSTRING string) {
  sim::RegValue v;
  if (!g_host->registry.getValue(reinterpret_cast<KeyObj*>(key)->path, toUtf8(name), &v))
    return STATUS_OBJECT_NAME_NOT_FOUND;
  if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) return STATUS_OBJECT_TYPE_MISMATCH;
  // Replaces the string object's text. The wstring carries its own length, so no terminator is
  // added as queryValue does.
  reinterpret_cast<StringObj*>(string)->text = toWide(std::string(v.data.begin(), v.data.end()));
  return STATUS_SUCCESS;
}

// Ends the key object only; the key and its values stay in the registry.
VOID WdfRegistryClose(WDFKEY key) { deleteObject(obj(key)); }
