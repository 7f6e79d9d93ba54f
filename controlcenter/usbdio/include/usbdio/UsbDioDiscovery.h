// Finds the attached modules at start-up, gives each a settings slot and
// records new ones when the user may write the settings file.
#pragma once

#include <string>
#include <vector>

#include "usbdio/UsbDioDevice.h"

struct UsbDioSlotRecord {
    std::string serial;
    std::string type;
    int slot = -1;
};

// The USB serial numbers of the attached modules, in slot order.
void DiscoverUsbDioDevices(std::vector<std::string>& serials);
// The same with the probe's intervals.
void DiscoverUsbDioDevices(std::vector<std::string>& serials, const UsbDioDeviceTimings& timings);
