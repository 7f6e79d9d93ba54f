// The settings file of the modules.
#include "usbdio/UsbDioSettings.h"

#include <windows.h>

#include "usbdio/IniFile.h"
#include "usbdio/UsbDioError.h"

namespace {

// Keeps a name and one limit per point type for each module in an INI file, one section per slot.
// UsbDioFindDeviceSlot turns a serial number into a slot, and the read and write functions then
// work on that slot's section. The slot functions are a narrower form of the same calls for inputs
// and outputs. These names are the keys in the file, so their order must follow the row numbers,
// and a renamed key no longer finds its stored value.
const char* const kTypeNames[kUsbDioRowCount] = {
    "inputs",     "outputs",    "buttons",    "psalarms",    "raidleds",        "watchdog",     "poe_enable",
    "poe_reset",  "poe_status", "poe_voltage", "poe_current", "poe_temperature", "poe_maxpower",
};

}  // namespace

// -1 is also what a missing key reads as.
void UsbDioDeviceSettings::Reset()
{
    name.clear();
    for (int& limit : limits) {
        limit = -1;
    }
}

const char* UsbDioIoTypeName(int row)
{
    return row >= 0 && row < kUsbDioRowCount ? kTypeNames[row] : "Unknown IO Type";
}

std::string UsbDioSectionName(int slot) { return "device" + std::to_string(slot); }

// The first match wins. A slot without a serial key reads as "-1".
int UsbDioFindDeviceSlot(const std::string& serial)
{
    IniFile file(kUsbDioSettingsFile);
    for (int slot = 0; slot < kUsbDioSearchSlots; ++slot) {
        if (file.ReadString(UsbDioSectionName(slot), "serial", "-1") == serial) {
            return slot;
        }
    }
    return -1;
}

// Missing keys are no error: the limits become -1 and the name empty.
int UsbDioReadDeviceSettings(int slot, UsbDioDeviceSettings& settings)
{
    settings.Reset();
    IniFile file(kUsbDioSettingsFile);
    const std::string section = UsbDioSectionName(slot);
    for (int row = 0; row < kUsbDioRowCount; ++row) {
        settings.limits[row] = file.ReadInt(section, UsbDioIoTypeName(row), -1);
    }
    settings.name = file.ReadString(section, "name", "");
    return 0;
}

// Rights are checked before the file is touched. The section's serial is not written here.
int UsbDioWriteDeviceSettings(int slot, const UsbDioDeviceSettings& settings)
{
    if (!IsUserAdministrator()) {
        return kUsbDioConfigFailed;
    }
    IniFile file(kUsbDioSettingsFile);
    const std::string section = UsbDioSectionName(slot);
    bool ok = file.WriteString(section, "name", settings.name);
    for (int row = 0; row < kUsbDioRowCount; ++row) {
        // The write stands left of &&, so the remaining rows are still written after one has
        // failed.
        ok = file.WriteInt(section, UsbDioIoTypeName(row), settings.limits[row]) && ok;
    }
    return ok ? 0 : kUsbDioConfigFailed;
}

int UsbDioReadSlotSettings(int slot, int& inputs, int& outputs, int& found, std::string& name)
{
    UsbDioDeviceSettings settings;
    UsbDioReadDeviceSettings(slot, settings);
    inputs = settings.limits[UsbDioInputs];
    outputs = settings.limits[UsbDioOutputs];
    name = settings.name;
    found = 1;
    return 0;
}

// Goes through the full record, so the limits of all rows are written, not just these two.
int UsbDioWriteSlotSettings(int slot, int inputs, int outputs, int /*unused*/, const std::string& name)
{
    UsbDioDeviceSettings settings;
    settings.name = name;
    settings.limits[UsbDioInputs] = inputs;
    settings.limits[UsbDioOutputs] = outputs;
    return UsbDioWriteDeviceSettings(slot, settings);
}

// The null token stands for the caller's own. An administrator running without elevation gets
// false, because the group is not enabled in that token.
bool IsUserAdministrator()
{
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                  0, 0, &administrators)) {
        return false;
    }
    BOOL member = FALSE;
    if (!CheckTokenMembership(nullptr, administrators, &member)) {
        // member is not reliable after a failed call, so failure counts as no administrator.
        member = FALSE;
    }
    FreeSid(administrators);
    return member != FALSE;
}
