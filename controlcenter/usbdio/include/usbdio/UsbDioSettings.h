// The settings file "usbdio.ini": one section per module slot ("device0",
// "device1", ...) with its serial number, type, display name and per-type
// point limits. Written only with administrator rights.
#pragma once

#include <string>

#include "usbdio/UsbDioPointTable.h"

constexpr const char* kUsbDioSettingsFile = "usbdio.ini";
constexpr int kUsbDioSearchSlots = 10;

struct UsbDioDeviceSettings {
    std::string name;
    int limits[kUsbDioRowCount];

    UsbDioDeviceSettings() { Reset(); }
    void Reset();
};

// The key of a row's limit; "Unknown IO Type" for others.
const char* UsbDioIoTypeName(int row);
std::string UsbDioSectionName(int slot);
// The first slot 0 to 9 whose "serial" equals the text, or -1.
int UsbDioFindDeviceSlot(const std::string& serial);
int UsbDioReadDeviceSettings(int slot, UsbDioDeviceSettings& settings);
// 0, or -104 without administrator rights or when a write failed.
int UsbDioWriteDeviceSettings(int slot, const UsbDioDeviceSettings& settings);
int UsbDioReadSlotSettings(int slot, int& inputs, int& outputs, int& found, std::string& name);
int UsbDioWriteSlotSettings(int slot, int inputs, int outputs, int unused, const std::string& name);
// The calling thread's (else the process's) token has BUILTIN\Administrators enabled.
bool IsUserAdministrator();
