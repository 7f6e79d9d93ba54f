// What the fuzz target does with one module's replies and one settings file;
// the seed maker runs the same against the simulator.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <windows.h>

#include "usbdio/IniFile.h"
#include "usbdio/UsbDioDevice.h"
#include "usbdio/UsbDioDiscovery.h"
#include "usbdio/UsbDioSettings.h"

namespace usbdiofuzz {

constexpr const char* kSerial = "FUZZ";

inline UsbDioDeviceTimings Timings()
{
    UsbDioDeviceTimings t;
    t.transport.readTimeoutMs = 20;
    t.transport.transactLimitMs = 100;
    t.transport.pendingLimitMs = 20;
    return t;
}

inline void Note(int, int, size_t, int, UsbDioDevice*) {}

// The worker's exchanges, one after the other on this thread.
class Device : public UsbDioDevice {
public:
    // afterOpen runs once the module is open (the seed maker sends the module's own messages there).
    void Run(const std::function<void()>& afterOpen)
    {
        SetTimings(Timings());
        SetEventCallback(&Note);
        if (OpenBySerial(kSerial) != kUsbDioOk) {
            return;
        }
        afterOpen();
        m_workerActive.store(true);
        m_connection.SetMessageHandler([this](UsbDioMessage& message) { OnMessage(message); });
        if (ExchangeStates(true, true) == kUsbDioOk) {
            for (size_t i = 0; i < GetOutputCount(); ++i) {
                SetOutput(i, i % 2 == 0);
            }
            SetPointValue(UsbDioWatchdog, 0, 30);
            SetPointValue(UsbDioPoeReset, 0, 1);
            ConfigurePoint(UsbDioRaidLeds, 0, false, 100, 200);
            if (ExchangeStates(true, false) == kUsbDioOk) {
                m_connection.ReadPending(0);
                ExchangeStates(false, false);
            }
        }
        for (int row = 0; row < kUsbDioRowCount; ++row) {
            for (size_t p = 0; p < GetPointCount(row); ++p) {
                if (GetPointValue(row, p) < 0 || GetPointValue(row, p) > 0xFFFF) {
                    std::abort();  // a value outside what the image can carry
                }
            }
        }
        m_workerActive.store(false);
        m_connection.SetMessageHandler(nullptr);
        Close();
    }
};

// Settings reads of every kind, then writes that must read back.
inline void Settings()
{
    UsbDioFindDeviceSlot(kSerial);
    UsbDioFindDeviceSlot("-1");
    UsbDioDeviceSettings settings;
    for (int slot : {-1, 0, 1, kUsbDioSearchSlots - 1, kUsbDioSearchSlots}) {
        UsbDioReadDeviceSettings(slot, settings);
    }
    IniFile ini(kUsbDioSettingsFile);
    ini.ReadString("device0", "type", "");
    ini.ReadInt("device0", "inputs", -1);
    char list[64];
    GetPrivateProfileStringA(nullptr, nullptr, "", list, sizeof list, kUsbDioSettingsFile);
    GetPrivateProfileStringA("device0", nullptr, "", list, sizeof list, kUsbDioSettingsFile);

    UsbDioWriteSlotSettings(1, 4, 2, 0, "fuzz name");
    if (ini.WriteString("fuzz", "key", "value 123") && ini.ReadString("fuzz", "key", "") != "value 123") {
        std::abort();  // a write that does not read back
    }
    if (ini.WriteInt("device1", "outputs", -7) && ini.ReadInt("device1", "outputs", 0) != -7) {
        std::abort();
    }
}

inline void Run(const std::function<void()>& afterOpen)
{
    Settings();
    Device device;
    device.Run(afterOpen);
    std::vector<std::string> serials;
    DiscoverUsbDioDevices(serials, Timings());
}

}  // namespace usbdiofuzz
