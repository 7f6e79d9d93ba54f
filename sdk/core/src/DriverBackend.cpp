// The functions of the kcap driver as the SDK object sees them.
#include <cstring>

#include "kcap/Device.h"
#include "kcap/KcapDevice.h"

namespace kcap {

namespace {

// Cuts the text to N - 1 bytes and fills the rest with zeros, so the field ends in a NUL: in a
// field of 8, "abcdefghij" becomes "abcdefg".
template <size_t N>
void CopyText(char (&dst)[N], const std::string& src) {
  std::memset(dst, 0, N);
  std::memcpy(dst, src.data(), std::min(src.size(), N - 1));
}

// Translates what the driver layer found into the record the SDK object works with. The four
// version numbers are taken by position, as major, minor, build and revision.
DeviceRecord ToRecord(const BoardDeviceInfo& info) {
  DeviceRecord r;
  r.path = info.path;
  r.vendorId = info.vendorId();
  r.deviceId = info.deviceId();
  r.serial = info.serial;
  r.opened = info.opened;
  r.driver.driverType = info.driver.driverType;
  r.driver.major = info.driver.version[0];
  r.driver.minor = info.driver.version[1];
  r.driver.build = info.driver.version[2];
  r.driver.revision = info.driver.version[3];
  r.driver.date.seconds = info.driver.dateSeconds;
  r.driver.date.milliseconds = static_cast<int32_t>(info.driver.dateMilliseconds);
  CopyText(r.driver.manufacturer, info.driver.manufacturer);
  CopyText(r.driver.description, info.driver.description);
  CopyText(r.driver.provider, info.driver.provider);
  std::memcpy(r.firmware.version, info.firmware.version, sizeof r.firmware.version);
  r.firmware.buildTime.seconds = info.firmware.buildTime;
  return r;
}

// Adapts one mapped KcapDevice to the ProcessorDevice interface. The mapping belongs to dev_, so
// it lives as long as this object.
class DriverDevice : public ProcessorDevice {
 public:
  explicit DriverDevice(const std::string& path) {
    // A function that cannot be mapped keeps vendor id 0 and so takes no part in start-up.
    dev_.MapBoardDevice(path);
  }
  int region(uint32_t index, IpcRegion& out) override { return dev_.region(index, out); }
  int notify(uint32_t channelIndex) override { return dev_.notify(channelIndex); }
  int waitNotification(uint32_t timeoutMs, uint32_t channelIndex) override {
    return dev_.waitNotification(timeoutMs, channelIndex);
  }
  uint32_t VendorId() const override { return dev_.vendorId(); }
  int WaitProcessorState(uint32_t timeoutMs, uint32_t stage) override {
    // The qualification is needed: inside the class the plain name would find this method and not
    // the free function. The same holds for LoadImageFile below.
    return kcap::WaitProcessorState(dev_, timeoutMs, stage);
  }
  int LoadImageFile(const std::string& path, uint32_t address, bool boot) override {
    return kcap::LoadImageFile(dev_, path, address, boot ? 1 : 0);
  }

 private:
  KcapDevice dev_;
};

class DriverBackend : public DeviceBackend {
 public:
  int Enumerate(std::vector<DeviceRecord>& out) override {
    std::vector<BoardDeviceInfo> infos;
    const int n = EnumerateBoardDevices(infos);
    // Cleared first, so the result replaces whatever the caller's list held. The count or status
    // of the enumeration is passed on unchanged.
    out.clear();
    for (const auto& i : infos) out.push_back(ToRecord(i));
    return n;
  }
  std::shared_ptr<ProcessorDevice> Open(const DeviceRecord& device) override {
    // Each call maps the function anew by its path, and the returned pointer is the only owner at
    // first.
    return std::make_shared<DriverDevice>(device.path);
  }
};

}  // namespace

// DriverBackend is local to this file, so other code obtains one here and sees only the
// DeviceBackend interface.
std::shared_ptr<DeviceBackend> MakeDriverBackend() { return std::make_shared<DriverBackend>(); }

}  // namespace kcap
