// Named tables kept by the driver.
#pragma once

#include <cstdint>

// Tables of named values live in the driver, and this process holds a small object with the
// driver's handle for each table it uses. A table is created or opened by name, after which
// entries are added, looked up and removed through that handle. Lookups write the value through a
// caller's pointer and use the return value for the outcome.
struct NameServer_Config {
    uint32_t reserved;
};
struct NameServer_Params {
    uint32_t maxRuntimeEntries;
    void* tableHeap;
    uint32_t checkExisting;
    uint32_t maxValueLen;
    uint32_t maxNameLen;
};
struct NameServer_Object {
    uint32_t knlHandle;  // the driver's handle of the table
};
using NameServer_Handle = NameServer_Object*;

int32_t NameServer_setup();
int32_t NameServer_destroy();
void NameServer_getConfig(NameServer_Config* cfg);
void NameServer_Params_init(NameServer_Params* params);
NameServer_Handle NameServer_create(const char* name, const NameServer_Params* params);
int32_t NameServer_delete(NameServer_Handle* handlePtr);
int32_t NameServer_open(const char* name, NameServer_Handle* handlePtr);
int32_t NameServer_close(NameServer_Handle* handlePtr);
NameServer_Handle NameServer_getHandle(const char* name);
// The returned pointer is the untyped entry form that NameServer_removeEntry takes;
// NameServer_remove needs just the name.
void* NameServer_add(NameServer_Handle handle, const char* name, const void* buf, uint32_t len);
void* NameServer_addUInt32(NameServer_Handle handle, const char* name, uint32_t value);
int32_t NameServer_get(NameServer_Handle handle, const char* name, void* value, uint32_t* len, const uint16_t* procId);
// The void* hides the type from the compiler, so make sure that value points to a writable
// uint32_t.
int32_t NameServer_getUInt32(NameServer_Handle handle, const char* name, void* value, const uint16_t* procId);
int32_t NameServer_getLocal(NameServer_Handle handle, const char* name, void* value, uint32_t* len);
int32_t NameServer_getLocalUInt32(NameServer_Handle handle, const char* name, void* value);
// The result is unsigned, so a test for a value below zero, as used on the signed status codes,
// can never succeed here.
uint32_t NameServer_match(NameServer_Handle handle, const char* name, uint32_t* value);
int32_t NameServer_remove(NameServer_Handle handle, const char* name);
int32_t NameServer_removeEntry(NameServer_Handle handle, void* entry);
uint16_t NameServer_isRegistered(uint16_t procId);
