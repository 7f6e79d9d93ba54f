// Device-control code construction.
#pragma once

#include "windows.h"

// Packs device type, access, function and transfer method into one device-control code.
#define METHOD_BUFFERED 0
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
// Function 0x800 contributes 0x2000; the method keeps the lowest two bits.
#define CTL_CODE(DeviceType, Function, Method, Access) \
  (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
