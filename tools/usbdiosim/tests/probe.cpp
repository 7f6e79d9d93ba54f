// A program built like the control centre, against the system's HID library:
// it finds the modules and drives one, so that a test can run it with the
// stand-in library in front on LD_LIBRARY_PATH.
//
//   usbdio_probe list               one line per module: serial, type, name, inputs, outputs
//   usbdio_probe output SERIAL N 0|1  sets output N and waits until the module has it
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "usbdio/UsbDioDevice.h"
#include "usbdio/UsbDioDiscovery.h"

int main(int argc, char** argv)
{
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "list") {
        std::vector<std::string> serials;
        DiscoverUsbDioDevices(serials);
        for (const std::string& serial : serials) {
            UsbDioDevice device;
            const int result = device.OpenBySerial(serial);
            std::printf("%s %d %s \"%s\" %zu %zu\n", serial.c_str(), result, device.GetModuleType().c_str(),
                        device.GetName().c_str(), device.GetInputCount(), device.GetOutputCount());
        }
        std::printf("%zu modules\n", serials.size());
        return 0;
    }
    if (verb == "output" && argc == 5) {
        UsbDioDevice device;
        UsbDioDeviceTimings timings;
        timings.startWaitSteps = 500;  // the worker thread may start late on a loaded machine
        device.SetTimings(timings);
        if (device.OpenBySerial(argv[2]) != 0 || device.StartWorker() != 0) {
            std::printf("open failed: %s\n", UsbDioErrorText(device.GetStatus()));
            return 1;
        }
        device.SetOutput(static_cast<size_t>(std::atoi(argv[3])), std::atoi(argv[4]) != 0);
        for (int i = 0; i < 500 && !device.IsFlushed(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const bool flushed = device.IsFlushed();
        device.Close();
        std::printf(flushed ? "sent\n" : "not sent\n");
        return flushed ? 0 : 1;
    }
    std::fprintf(stderr, "usage: usbdio_probe list | output SERIAL N 0|1\n");
    return 2;
}
