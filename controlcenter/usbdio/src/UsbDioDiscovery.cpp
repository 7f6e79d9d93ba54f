// Discovery of the attached modules and their settings slots.
#include "usbdio/UsbDioDiscovery.h"

#include <algorithm>

#include "usbdio/IniFile.h"
#include "usbdio/UsbDioDevice.h"
#include "usbdio/UsbDioSettings.h"

void DiscoverUsbDioDevices(std::vector<std::string>& serials)
{
    DiscoverUsbDioDevices(serials, UsbDioDeviceTimings());
}

// Lists the serial numbers in slot order. Modules that fail to open are left out, except busy
// ones.
void DiscoverUsbDioDevices(std::vector<std::string>& serials, const UsbDioDeviceTimings& timings)
{
    serials.clear();
    try {
        std::vector<UsbDioSlotRecord> records;
        {
            // The probe opens each module once and never starts a worker.
            UsbDioDevice probe;
            probe.SetTimings(timings);
            std::vector<std::string> attached;
            EnumerateUsbDioDevices(UsbDioProductIds, attached);
            for (const std::string& serial : attached) {
                const int result = probe.OpenBySerial(serial);
                if (result != kUsbDioOk && result != kUsbDioBusy) {
                    continue;
                }
                // A busy module's failed open left the type empty.
                records.push_back(UsbDioSlotRecord{serial, probe.GetModuleType(), UsbDioFindDeviceSlot(serial)});
            }
            probe.Close();
        }
        IniFile file(kUsbDioSettingsFile);
        // Gives each module without a slot the lowest one that no listed module holds and whose
        // stored type is empty or equal. With slot 0 held and another type in slot 1, an empty
        // slot 2 is taken.
        for (UsbDioSlotRecord& record : records) {
            if (record.slot >= 0) {
                continue;
            }
            int candidate = 0;
            for (;;) {
                while (std::any_of(records.begin(), records.end(),
                                   [candidate](const UsbDioSlotRecord& r) { return r.slot == candidate; })) {
                    ++candidate;
                }
                const std::string section = UsbDioSectionName(candidate);
                const std::string type = file.ReadString(section, "type", "");
                if (type.empty() || type == record.type) {
                    // Kept in the record first, so later modules skip this slot even when nothing
                    // may be written to the file.
                    record.slot = candidate;
                    if (IsUserAdministrator()) {
                        // Only serial and type are replaced. A module that takes over the slot of
                        // an absent one of the same type thus inherits its name and limits.
                        file.WriteString(section, "serial", record.serial);
                        file.WriteString(section, "type", record.type);
                    }
                    break;
                }
                if (++candidate >= kUsbDioSearchSlots) {
                    break;
                }
            }
        }
        // A module that found no slot keeps -1 and comes first; equal slots stay in plug-in order.
        std::stable_sort(records.begin(), records.end(),
                         [](const UsbDioSlotRecord& a, const UsbDioSlotRecord& b) { return a.slot < b.slot; });
        for (const UsbDioSlotRecord& record : records) {
            serials.push_back(record.serial);
        }
    } catch (...) {
        // Out of memory: no modules.
        serials.clear();
    }
}
