/*
 * Finds the driver's device interfaces, gathers what identifies each function, and drives one
 * opened function through driver requests. Control starts at OpenBoardDevice, whose handle every
 * request needs; MapBoardDevice then asks for the window offsets and sizes, maps both windows and
 * hands out ring regions inside them. Two levels of being open exist: the Ioctl methods need just
 * the handle, while GetRegion, Notify, WaitNotification and Ping need the finished mapping that
 * open_ records. Unmapping goes through the same handle, so it has to come before closing. The
 * discovery functions keep nothing open: each board record opens a temporary device, copies what
 * it needs and closes it again.
 */
#include "kcap/KcapDevice.h"

#include <setupapi.h>

#include <boost/thread/thread.hpp>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <thread>

namespace kcap {

namespace {

constexpr uint32_t kPollMs = 10;
constexpr uint32_t kFilesysValueMax = 256;
constexpr const char* kParametersKey = "SYSTEM\\CurrentControlSet\\services\\kcap\\Parameters";

// Reads a fixed-width text field that need not be terminated: the length stops at the first zero
// byte or at n. The bytes A, B, 0, C with n 4 give "AB"; a field without a zero gives all n bytes.
std::string cut(const uint8_t* field, size_t n) {
  size_t len = 0;
  while (len < n && field[len]) ++len;
  return std::string(reinterpret_cast<const char*>(field), len);
}

// Takes the text between the first open mark and the first close mark after it. For "a[12]b" with
// "[" and "]", a becomes 2 and b is 4, so out gets "12". When either mark is missing, out keeps
// its old value.
bool between(const std::string& s, const char* open, const char* close, std::string* out) {
  size_t a = s.find(open);
  if (a == std::string::npos) return false;
  a += std::strlen(open);
  size_t b = s.find(close, a);
  if (b == std::string::npos) return false;
  *out = s.substr(a, b - a);
  return true;
}

}  // namespace

// ---------------------------------------------------------------- discovery

int EnumerateDeviceInterfaces(std::vector<std::string>& paths) {
  HDEVINFO set = SetupDiGetClassDevs(&KCAP_DEVICE_INTERFACE_GUID, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return 0;
  // The map's key order is what puts the paths in ascending bus order, whatever order the system
  // lists them in.
  std::map<uint32_t, std::string> byBus;
  int reported = 0;
  SP_DEVICE_INTERFACE_DATA iface;
  iface.cbSize = sizeof iface;
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &KCAP_DEVICE_INTERFACE_GUID, i, &iface); ++i) {
    // Counted before the detail queries, so an interface skipped below still counts and the result
    // can exceed the number of paths added.
    ++reported;
    DWORD needed = 0;
    // This first call passes no buffer and serves only to learn the size, because the path at the
    // end of the record varies in length.
    SetupDiGetDeviceInterfaceDetail(set, &iface, nullptr, 0, &needed, nullptr);
    std::vector<uint8_t> buffer(needed ? needed : sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA));
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA>(buffer.data());
    // cbSize is the size of the fixed structure, not of the larger buffer; the system call rejects
    // other values.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA);
    SP_DEVINFO_DATA info;
    info.cbSize = sizeof info;
    if (!SetupDiGetDeviceInterfaceDetail(set, &iface, detail, static_cast<DWORD>(buffer.size()), nullptr, &info)) {
      std::fprintf(stderr, "KCAP: SetupDiGetDeviceInterfaceDetail ERROR 0x%" PRIx32 "\n", GetLastError());
      continue;
    }
    DWORD bus = 0;
    if (!SetupDiGetDeviceRegistryProperty(set, &info, SPDRP_BUSNUMBER, nullptr, reinterpret_cast<PBYTE>(&bus),
                                          sizeof bus, nullptr)) {
      std::fprintf(stderr, "KCAP: SetupDiGetDeviceRegistryProperty ERROR 0x%" PRIx32 "\n", GetLastError());
      continue;
    }
    byBus[bus] = detail->DevicePath;
  }
  SetupDiDestroyDeviceInfoList(set);
  for (auto& kv : byBus) paths.push_back(kv.second);
  return reported;
}

// Builds a record for every path even after one fails to open, so out also holds the busy
// functions, recognisable by opened being false. One such function is enough to replace the count
// with IPC_DEVICE_BUSY.
int EnumerateBoardDevices(std::vector<BoardDeviceInfo>& out) {
  out.clear();
  std::vector<std::string> paths;
  int n = EnumerateDeviceInterfaces(paths);
  bool busy = false;
  for (const auto& p : paths) {
    out.emplace_back(p);
    busy |= !out.back().opened;
  }
  return busy ? IPC_DEVICE_BUSY : n;
}

// Looks the path up in an empty device set and reads the driver entry from there. out is reset
// first, so on IPC_NOT_FOUND it holds defaults and not values of an earlier call.
int ReadDriverInfo(const std::string& path, DriverInfo& out) {
  out = DriverInfo{};
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) return IPC_NOT_FOUND;
  int rc = IPC_NOT_FOUND;
  SP_DEVICE_INTERFACE_DATA iface;
  iface.cbSize = sizeof iface;
  SP_DEVINFO_DATA info;
  info.cbSize = sizeof info;
  SP_DEVINSTALL_PARAMS params;
  std::memset(&params, 0, sizeof params);
  params.cbSize = sizeof params;
  SP_DRVINFO_DATA drv;
  std::memset(&drv, 0, sizeof drv);
  drv.cbSize = sizeof drv;
  // Opening the interface adds its device to the empty set, which is why element 0 is the wanted
  // one.
  if (SetupDiOpenDeviceInterface(set, path.c_str(), 0, &iface) && SetupDiEnumDeviceInfo(set, 0, &info) &&
      SetupDiGetDeviceInstallParams(set, &info, &params)) {
    // Must be set before the list is built: it limits the list to the driver now installed, so
    // entry 0 is that driver and not just a compatible one.
    params.FlagsEx |= DI_FLAGSEX_INSTALLEDDRIVER;
    if (SetupDiSetDeviceInstallParams(set, &info, &params) && SetupDiBuildDriverInfoList(set, &info, SPDIT_COMPATDRIVER)) {
      if (SetupDiEnumDriverInfo(set, &info, SPDIT_COMPATDRIVER, 0, &drv)) {
        out.driverType = drv.DriverType;
        // The version packs four 16-bit parts, highest first: 0x0001000200030004 is shifted by 48,
        // 32, 16 and 0 and gives 1, 2, 3, 4.
        for (int i = 0; i < 4; ++i) out.version[i] = static_cast<uint32_t>((drv.DriverVersion >> (48 - 16 * i)) & 0xFFFF);
        uint64_t ft = static_cast<uint64_t>(drv.DriverDate.dwHighDateTime) << 32 | drv.DriverDate.dwLowDateTime;
        // A FILETIME counts 100 ns steps since 1601, so 10000 of them make a millisecond.
        // Subtracting kEpochMs moves the origin to 1970: ms 11644473601500 leaves 1500, stored as
        // 1 second and 500 milliseconds. An earlier date stays 0.
        uint64_t ms = ft / 10000;
        constexpr uint64_t kEpochMs = 11644473600000ull;
        if (ms >= kEpochMs) {
          out.dateSeconds = static_cast<int64_t>((ms - kEpochMs) / 1000);
          out.dateMilliseconds = static_cast<uint32_t>((ms - kEpochMs) % 1000);
        }
        out.description = drv.Description;
        out.manufacturer = drv.MfgName;
        out.provider = drv.ProviderName;
        rc = IPC_SUCCESS;
      }
      SetupDiDestroyDriverInfoList(set, &info, SPDIT_COMPATDRIVER);
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return rc;
}

int ReadFirmwareFilesysPath(std::string& out) {
  HKEY key;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return IPC_NOT_FOUND;
  // One byte longer than the size offered to the registry and zeroed, because a stored string may
  // lack its terminator. A value over 256 bytes makes the query fail and ends as IPC_NOT_FOUND.
  char value[kFilesysValueMax + 1] = {};
  DWORD size = kFilesysValueMax;
  DWORD type = 0;
  LONG rc = RegQueryValueEx(key, "FwFilesys", nullptr, &type, reinterpret_cast<LPBYTE>(value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return IPC_NOT_FOUND;
  // A REG_EXPAND_SZ value is returned as stored, with its environment references unexpanded.
  out.assign(value, strnlen(value, size));
  return IPC_SUCCESS;
}

FirmwareInfo ReadFirmwareVersion(const std::string& file) {
  FirmwareInfo fw;
  std::ifstream in(file, std::ios::binary);
  if (!in) return fw;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  // A file shorter than the trailer is not searched at all; this also catches a failed tellg,
  // which gives -1.
  if (size < static_cast<std::streamoff>(kFirmwareTrailerSize)) return fw;
  in.seekg(size - static_cast<std::streamoff>(kFirmwareTrailerSize));
  char tail[kFirmwareTrailerSize];
  if (!in.read(tail, sizeof tail)) return fw;
  std::string text(tail, sizeof tail);
  std::string t;
  if (between(text, KCAP_FW_TRAILER_VERSION_OPEN, KCAP_FW_TRAILER_VERSION_CLOSE, &t)) {
    unsigned v[4] = {0, 0, 0, 0};
    char s1, s2, s3;
    // Seven conversions are four numbers and the three characters between them, so "1.3.5.129409"
    // passes and "1.3.5" leaves the version at zero. The separators may be any character.
    if (std::sscanf(t.c_str(), "%u%c%u%c%u%c%u", &v[0], &s1, &v[1], &s2, &v[2], &s3, &v[3]) == 7)
      for (int i = 0; i < 4; ++i) fw.version[i] = v[i];
  }
  if (between(text, KCAP_FW_TRAILER_TIME_OPEN, KCAP_FW_TRAILER_TIME_CLOSE, &t))
    fw.buildTime = std::strtoll(t.c_str(), nullptr, 10);
  return fw;
}

// Opens the function just long enough to read it; when the open fails, only path is set. The
// driver and firmware details come from the host's driver records and image file, and failing to
// get them does not clear opened.
BoardDeviceInfo::BoardDeviceInfo(const std::string& p) : path(p) {
  KcapDevice device;
  if (device.OpenBoardDevice(p) != IPC_SUCCESS) return;
  uint8_t eeprom[KCAP_EEPROM_SIZE];
  const bool read = device.IoctlReadEeprom(eeprom) == IPC_SUCCESS;
  if (read) std::memcpy(identity, eeprom, kIdentitySize);
  // The driver caches the EEPROM only when it boots the board: with the
  // firmware already running the image reads as zeros, and the PCI ids come
  // from the region information as for an unreadable EEPROM.
  const bool noIds = identity[0] == 0 && identity[1] == 0 && identity[2] == 0 && identity[3] == 0;
  if ((!read || noIds) && device.IoctlGetRegionInfo() == IPC_SUCCESS) {
    // Stored low byte first, as vendorId() and deviceId() put them together: 0x1234 becomes 0x34,
    // 0x12.
    identity[0] = static_cast<uint8_t>(device.vendorId());
    identity[1] = static_cast<uint8_t>(device.vendorId() >> 8);
    identity[2] = static_cast<uint8_t>(device.deviceId());
    identity[3] = static_cast<uint8_t>(device.deviceId() >> 8);
  }
  ReadDriverInfo(p, driver);
  std::string filesys;
  if (ReadFirmwareFilesysPath(filesys) == IPC_SUCCESS) firmware = ReadFirmwareVersion(filesys);
  opened = true;
  device.CloseBoardDevice();
  serial = cut(identity + offsetof(KCAP_EEPROM_IMAGE, serial), sizeof(KCAP_EEPROM_IMAGE::serial));
  revision = cut(identity + offsetof(KCAP_EEPROM_IMAGE, revision), sizeof(KCAP_EEPROM_IMAGE::revision));
  assembly = cut(identity + offsetof(KCAP_EEPROM_IMAGE, assembly), sizeof(KCAP_EEPROM_IMAGE::assembly));
}

// ---------------------------------------------------------------- device

KcapDevice::KcapDevice() {
  for (auto& e : events_) e = INVALID_HANDLE_VALUE;
}

KcapDevice::~KcapDevice() {
  // Does nothing unless mapping had succeeded, so the close that follows is what releases a device
  // that was merely opened.
  UnmapBoardDevice();
  CloseBoardDevice();
}

// Share mode 0 makes the open exclusive: while this handle exists, another open of the same
// function fails. With a handle already held the call succeeds without looking at p.
int KcapDevice::OpenBoardDevice(const std::string& p) {
  if (handle_ != INVALID_HANDLE_VALUE) return IPC_SUCCESS;
  handle_ = CreateFile(p.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "Error opening device '%s' : hr = 0x%" PRIx32 "\n", p.c_str(), GetLastError());
    return IPC_OPEN_FAILED;
  }
  return IPC_SUCCESS;
}

// Can be repeated, since each handle is reset to INVALID_HANDLE_VALUE once closed. It leaves the
// windows and open_ alone; UnmapBoardDevice takes care of those.
void KcapDevice::CloseBoardDevice() {
  for (auto& e : events_) {
    if (e != INVALID_HANDLE_VALUE) CloseHandle(e);
    e = INVALID_HANDLE_VALUE;
  }
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

int KcapDevice::MapBoardDevice(const std::string& p) {
  int rc = OpenBoardDevice(p);
  if (rc == IPC_SUCCESS) rc = IoctlGetRegionInfo();
  // The ring layout needs 24 MiB in both windows.
  if (rc == IPC_SUCCESS && (hostWindow_.size < kMinWindowSize || deviceWindow_.size < kMinWindowSize))
    rc = IPC_MAP_FAILED;
  if (rc == IPC_SUCCESS) rc = IoctlMapRegion(deviceWindow_);
  if (rc == IPC_SUCCESS) rc = IoctlMapRegion(hostWindow_);
  // Undoes just the steps that were reached: a window has an address only if its mapping
  // succeeded. If the host window fails after the device window was mapped, only the device window
  // is unmapped.
  if (rc != IPC_SUCCESS) {
    if (hostWindow_.pUserAddr) IoctlUnmapRegion(hostWindow_);
    if (deviceWindow_.pUserAddr) IoctlUnmapRegion(deviceWindow_);
    hostWindow_.pUserAddr = nullptr;
    deviceWindow_.pUserAddr = nullptr;
    CloseBoardDevice();
    return rc;
  }
  layoutRegions(static_cast<uint8_t*>(hostWindow_.pUserAddr), static_cast<uint8_t*>(deviceWindow_.pUserAddr), regions_);
  open_ = true;
  path_ = p;
  return IPC_SUCCESS;
}

void KcapDevice::UnmapBoardDevice() {
  if (!open_) return;
  IoctlUnmapRegion(hostWindow_);
  IoctlUnmapRegion(deviceWindow_);
  hostWindow_.pUserAddr = nullptr;
  deviceWindow_.pUserAddr = nullptr;
  open_ = false;
  // The regions point into the windows just unmapped, so they are emptied with them.
  for (auto& r : regions_) r = IpcRegion{};
  CloseBoardDevice();
}

// A closed device leaves out untouched, whereas an index past the last region empties it.
int KcapDevice::GetRegion(uint32_t index, IpcRegion& out) {
  if (!open_) return IPC_NOT_OPEN;
  if (index >= kRegionCount) {
    out = IpcRegion{};
    return IPC_INVALID_ARGUMENT;
  }
  out = regions_[index];
  return IPC_SUCCESS;
}

int KcapDevice::Notify(uint32_t channelIndex) { return open_ ? IoctlSendInterrupt(channelIndex) : IPC_NOT_OPEN; }

int KcapDevice::WaitNotification(uint32_t timeoutMs, uint32_t channelIndex) {
  return open_ ? WaitMsiEvent(timeoutMs, channelIndex) : IPC_NOT_OPEN;
}

int KcapDevice::Ping() { return open_ ? IoctlDebugPing() : IPC_NOT_OPEN; }

int KcapDevice::ioctl(DWORD code, void* in, DWORD inLen, void* out, DWORD outLen, DWORD* returned) {
  if (handle_ == INVALID_HANDLE_VALUE) return IPC_NOT_OPEN;
  DWORD got = 0;
  if (!DeviceIoControl(handle_, code, in, inLen, out, outLen, &got, nullptr)) return IPC_IOCTL_FAILED;
  if (returned) *returned = got;
  return IPC_SUCCESS;
}

int KcapDevice::IoctlReadGpRegisters(GpRegisters_t& out) {
  return ioctl(KCAP_IOCTL_READ_GPREGISTERS, nullptr, 0, &out, sizeof out);
}

// Replaces both windows with fresh ones whose addresses are null, so it belongs before mapping:
// afterwards it would lose the addresses that unmapping needs. The event names contain the device
// index, hence the events are opened only once that is stored. Their result is not passed on;
// without event 0, WaitMsiEvent answers IPC_NOT_OPEN.
int KcapDevice::IoctlGetRegionInfo() {
  RegionInfo_t info{};
  int rc = ioctl(KCAP_IOCTL_GET_REGION_INFO, nullptr, 0, &info, sizeof info);
  if (rc != IPC_SUCCESS) return rc;
  hostWindow_ = MapRegionRequest_t{info.hostOffset, info.hostSize, nullptr};
  deviceWindow_ = MapRegionRequest_t{info.deviceOffset, info.deviceSize, nullptr};
  deviceIndex_ = info.deviceIndex;
  vendorId_ = info.vendorId;
  deviceId_ = info.productId;
  OpenMsiEvents();
  return IPC_SUCCESS;
}

// Mapping and unmapping share one request code and differ in pUserAddr: null here, the mapped
// address in IoctlUnmapRegion. The request is a copy, so a failure leaves window unchanged.
int KcapDevice::IoctlMapRegion(MapRegionRequest_t& window) {
  if (window.pUserAddr) return IPC_INVALID_ARGUMENT;
  MapRegionRequest_t req = window;
  int rc = ioctl(KCAP_IOCTL_MAP_UNMAP_REGION, &req, sizeof req, &req, sizeof req);
  if (rc != IPC_SUCCESS) return rc;
  if (!req.pUserAddr) return IPC_IOCTL_FAILED;
  window.pUserAddr = req.pUserAddr;
  return IPC_SUCCESS;
}

// Does not clear window.pUserAddr; the callers do that themselves.
int KcapDevice::IoctlUnmapRegion(MapRegionRequest_t& window) {
  if (!window.pUserAddr) return IPC_INVALID_ARGUMENT;
  MapRegionRequest_t req = window;
  return ioctl(KCAP_IOCTL_MAP_UNMAP_REGION, &req, sizeof req, &req, sizeof req);
}

int KcapDevice::IoctlLoadFirmware(const void* buffer, uint32_t size, uint32_t boardAddress, uint32_t bootflag) {
  LoadFirmwareRequest_t req{};
  req.pBuffer = const_cast<void*>(buffer);
  req.size = size;
  req.deviceMemOffset = boardAddress;
  // Only the low byte is passed on: 0x101 is sent as 1.
  req.bootflag = bootflag & 0xFF;
  return ioctl(KCAP_IOCTL_LOAD_FIRMWARE, &req, sizeof req, nullptr, 0);
}

int KcapDevice::IoctlSendInterrupt(uint32_t index) {
  // The index is only range-checked, and before the handle is, so a bad index gives
  // IPC_INVALID_ARGUMENT even on a closed device.
  if (index >= kEventCount) return IPC_INVALID_ARGUMENT;
  // The board has one doorbell for all channels.
  uint32_t number = 0;
  return ioctl(KCAP_IOCTL_SEND_INTERRUPT, &number, sizeof number, nullptr, 0);
}

int KcapDevice::IoctlReadEeprom(uint8_t (&out)[KCAP_EEPROM_SIZE]) {
  return ioctl(KCAP_IOCTL_READ_EEPROM, nullptr, 0, out, KCAP_EEPROM_SIZE);
}

int KcapDevice::IoctlDebugPing() {
  uint32_t opcode = KCAP_DEBUG_PING;
  return ioctl(KCAP_IOCTL_DEBUG_OPCODE, &opcode, sizeof opcode, nullptr, 0);
}

int KcapDevice::OpenMsiEvents() {
  for (uint32_t n = 0; n < kEventCount; ++n) {
    // Events already open are kept, so a call after a partial failure carries on with those still
    // missing.
    if (events_[n] != INVALID_HANDLE_VALUE) continue;
    char name[64];
    std::snprintf(name, sizeof name, KCAP_MSI_EVENT_USER_FORMAT, static_cast<unsigned long>(deviceIndex_),
                  static_cast<unsigned long>(n));
    HANDLE h = OpenEvent(SYNCHRONIZE | READ_CONTROL, FALSE, name);
    if (!h) return IPC_NOT_FOUND;
    events_[n] = h;
  }
  return IPC_SUCCESS;
}

// Tests the event before the index, so without event 0 even a bad index gives IPC_NOT_OPEN.
// Whatever the index, the outcome is counted in counters_[0].
int KcapDevice::WaitMsiEvent(uint32_t timeoutMs, uint32_t index) {
  if (events_[0] == INVALID_HANDLE_VALUE) return IPC_NOT_OPEN;
  if (index >= kEventCount) return IPC_INVALID_ARGUMENT;
  // All channels share the board's interrupt 0.
  DWORD r = WaitForSingleObject(events_[0], timeoutMs);
  if (r == WAIT_OBJECT_0) {
    counters_[0].signalled.fetch_add(1);
    return IPC_SUCCESS;
  }
  if (r == WAIT_TIMEOUT) {
    counters_[0].timedOut.fetch_add(1);
    return IPC_TIMEOUT;
  }
  counters_[0].failed.fetch_add(1);
  return IPC_TASK_STOPPED;
}

// ---------------------------------------------------------------- helpers

int WaitProcessorState(KcapDevice& device, uint32_t timeoutMs, uint32_t wanted) {
  GpRegisters_t gp{};
  int rc = device.IoctlReadGpRegisters(gp);
  if (rc != IPC_SUCCESS) return rc;
  uint32_t tick = gp.gp1;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    rc = device.IoctlReadGpRegisters(gp);
    if (rc != IPC_SUCCESS) return rc;
    if (gp.gp2 == wanted && gp.gp1 != tick) return IPC_SUCCESS;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    // Lets boost interrupt the waiting thread; the interruption leaves this function as an
    // exception, not as a status.
    boost::this_thread::interruption_point();
    // Checked after the sleep, so the state is tested at least once even with timeoutMs 0. With
    // 25, the tests come at about 0, 10 and 20 ms, and the time-out at about 30.
    if (std::chrono::steady_clock::now() >= start + std::chrono::milliseconds(timeoutMs)) return IPC_TIMEOUT;
  }
}

int LoadImageFile(KcapDevice& device, const std::string& file, uint32_t boardAddress, uint32_t bootflag) {
  if (!device.IsOpen()) return IPC_NOT_OPEN;
  std::ifstream in(file, std::ios::binary);
  if (!in) return IPC_OPEN_FAILED;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  in.seekg(0);
  if (size <= 0) return IPC_READ_FAILED;
  // The request carries a 32-bit size, so a larger file is refused here and not cut short by the
  // cast below.
  if (static_cast<uint64_t>(size) > UINT32_MAX) return IPC_NO_SPACE;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(size)]);
  if (!buffer) return IPC_NO_SPACE;
  in.read(buffer.get(), size);
  if (in.gcount() != size) return IPC_READ_FAILED;
  return device.IoctlLoadFirmware(buffer.get(), static_cast<uint32_t>(size), boardAddress, bootflag);
}

}  // namespace kcap
