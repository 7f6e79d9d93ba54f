// Result codes of the USB digital-I/O layer: 0 success, -1 to -14 the
// module's own codes (also produced by the host for the same faults), -100
// to -105 host-side codes.
#pragma once

using UsbDioError = int;

enum : int {
    kUsbDioOk = 0,
    kUsbDioBusy = -1,
    kUsbDioBadSize = -2,
    kUsbDioNoPreamble = -3,
    kUsbDioBadCount = -4,
    kUsbDioBadType = -5,
    kUsbDioBadCrc = -6,
    kUsbDioBadPoint = -7,
    kUsbDioBadCommand = -8,
    kUsbDioI2cTimeout = -9,
    kUsbDioBadExpanders = -10,
    kUsbDioBadValue = -11,
    kUsbDioUsbProtocol = -12,
    kUsbDioFlashError = -13,
    kUsbDioWatchdogReset = -14,
    kUsbDioStopped = -100,
    kUsbDioOpenFailed = -101,
    kUsbDioNotOpen = -102,
    kUsbDioTimeout = -103,
    kUsbDioConfigFailed = -104,
    kUsbDioWorkerException = -105,
};

// The text of a code; "Unknown Error" for codes without one.
const char* UsbDioErrorText(int code);
