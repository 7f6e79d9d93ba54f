// Every device-control request with bad buffers, codes and addresses: the
// driver's status, and nothing changed on the board.
#include <winternl.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "fixture.h"

namespace kcap::test {
namespace {

// Requests go straight to the driver through NtDeviceIoControlFile, below the library, so the
// exact status and the returned byte count can be compared. A BoardPort on the same function shows
// what reached the board: doorbells, pings, memory words and the target of a window. One table
// covers the requests that must leave the board alone, and the tests after it cover requests with
// an effect and the limits between handles and vendors. The handles are opened without sharing, so
// a test that lets the library enumerate has to close them first.
constexpr NTSTATUS kOk = 0;
constexpr NTSTATUS kTooSmall = static_cast<NTSTATUS>(0xC0000023);
constexpr NTSTATUS kInvalidRequest = static_cast<NTSTATUS>(0xC0000010);
constexpr NTSTATUS kParam1 = static_cast<NTSTATUS>(0xC00000EF);
constexpr NTSTATUS kParam2 = static_cast<NTSTATUS>(0xC00000F0);
constexpr NTSTATUS kParam3 = static_cast<NTSTATUS>(0xC00000F1);
constexpr NTSTATUS kAccessViolation = static_cast<NTSTATUS>(0xC0000005);
constexpr uint32_t kTarget = 0x88000000;  // board memory outside the images and rings

// Two boards differ only in vendor id: handle_ and port_ belong to index 0, and index 1 reports
// vendor 0x1234 for the test of a foreign board.
class IoctlTable : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    startSim({"--board", "8008", "--board", "8008,vendor=0x1234"});
    handle_ = CreateFile(pathOfIndex(0).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    ASSERT_EQ(port_.attach(root_.path(), 0), 0);
  }
  // The handle is closed before the simulator stops. It may be invalid here, because SetUp failed
  // before the open or because a test closed it itself.
  void TearDown() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    SimTest::TearDown();
  }
  // Sends one request with no event or completion routine and returns the driver's status.
  // Information starts at 0, so a request that leaves it alone reports 0. info may be null when
  // the caller has no use for the count.
  NTSTATUS call(HANDLE h, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen, ULONG_PTR* info) {
    IO_STATUS_BLOCK iosb{0, 0};
    NTSTATUS st = NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &iosb, code, const_cast<void*>(in), inLen, out,
                                        outLen);
    if (info) *info = iosb.Information;
    return st;
  }
  // Reads board memory directly through the port, without a driver request, so looking can't
  // disturb what is being checked.
  uint32_t boardWord(uint32_t addr) {
    uint32_t v;
    std::memcpy(&v, port_.boardMemory(addr), 4);
    return v;
  }

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  pcie::BoardPort port_;
};

// An empty input is sent as a null pointer of length 0, and outLen 0 sends a null output in the
// same way. information is the byte count the driver must report.
struct Case {
  const char* name;
  uint32_t code;
  std::vector<uint8_t> input;
  uint32_t outLen;
  NTSTATUS status;
  ULONG_PTR information;
};

std::vector<uint8_t> u32(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// Copies the object's memory as it stands, so T has to be trivially copyable. A pointer inside it
// is copied as an address and not followed.
template <typename T>
std::vector<uint8_t> bytes(const T& v) {
  std::vector<uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// Stores the address without reading from it, so the table can build requests with null or
// unmapped buffers. Fields not named here are zero.
LoadFirmwareRequest_t load(const void* buffer, uint32_t size, uint32_t addr) {
  LoadFirmwareRequest_t r{};
  r.pBuffer = const_cast<void*>(buffer);
  r.size = size;
  r.deviceMemOffset = addr;
  return r;
}

TEST_F(IoctlTable, RequestsGetThePartStatusAndChangeNothing) {
  // Only 64 bytes long, although two rows claim 0x2000001 and 0x2000 bytes. Those rows count on
  // the driver refusing size and range before it copies.
  static const uint8_t payload[64] = {1, 2, 3, 4};
  MapRegionRequest_t bogusUnmap{0, 0, reinterpret_cast<void*>(0x12345000)};
  // The rows sit on both sides of a limit. The registers take 16 bytes: 15 is refused, and 64 is
  // accepted but reports 16. Region info takes 28: 27 is refused and 100 reports 28. A load may
  // hold 0x2000000 bytes, so 0x2000001 is one too many. The wrapping row starts at 0xFFFFF000, and
  // 0x2000 more bytes end at 0x100001000, beyond 32 bits. A short buffer is an error, while an
  // unknown debug opcode succeeds and does nothing.
  const std::vector<Case> cases = {
      {"gp registers, no output", KCAP_IOCTL_READ_GPREGISTERS, {}, 0, kTooSmall, 0},
      {"gp registers, short output", KCAP_IOCTL_READ_GPREGISTERS, {}, 15, kTooSmall, 0},
      {"gp registers, oversized output", KCAP_IOCTL_READ_GPREGISTERS, {}, 64, kOk, 16},
      {"gp registers, other type/access/method", 0x00222006u, {}, 16, kOk, 16},
      {"region info, short output", KCAP_IOCTL_GET_REGION_INFO, {}, 27, kTooSmall, 0},
      {"region info, oversized output", KCAP_IOCTL_GET_REGION_INFO, {}, 100, kOk, 28},
      {"map, short input", KCAP_IOCTL_MAP_UNMAP_REGION, std::vector<uint8_t>(8), 16, kTooSmall, 0},
      {"unmap of an address never mapped", KCAP_IOCTL_MAP_UNMAP_REGION, bytes(bogusUnmap), 16, kAccessViolation, 0},
      {"load, short input", KCAP_IOCTL_LOAD_FIRMWARE, std::vector<uint8_t>(12), 0, kTooSmall, 0},
      {"load, null buffer", KCAP_IOCTL_LOAD_FIRMWARE, bytes(load(nullptr, 4, kTarget)), 0, kParam1, 0},
      {"load, size above 32 MiB", KCAP_IOCTL_LOAD_FIRMWARE, bytes(load(payload, 0x2000001, kTarget)), 0, kParam2, 0},
      {"load, wraps the address space", KCAP_IOCTL_LOAD_FIRMWARE, bytes(load(payload, 0x2000, 0xFFFFF000u)), 0, kParam3, 0},
      {"load, unmapped buffer", KCAP_IOCTL_LOAD_FIRMWARE, bytes(load(reinterpret_cast<void*>(0x1000), 64, kTarget)), 0,
       kAccessViolation, 0},
      {"load, buffer outside user space", KCAP_IOCTL_LOAD_FIRMWARE,
       bytes(load(reinterpret_cast<void*>(0xFFFF800000001000ull), 64, kTarget)), 0, kAccessViolation, 0},
      {"send interrupt, 2-byte input", KCAP_IOCTL_SEND_INTERRUPT, std::vector<uint8_t>(2), 0, kTooSmall, 0},
      {"send interrupt 16", KCAP_IOCTL_SEND_INTERRUPT, u32(16), 0, kParam1, 0},
      {"eeprom, short output", KCAP_IOCTL_READ_EEPROM, {}, 255, kTooSmall, 0},
      {"eeprom", KCAP_IOCTL_READ_EEPROM, {}, 256, kOk, 256},
      {"debug, no input", KCAP_IOCTL_DEBUG_OPCODE, {}, 0, kTooSmall, 0},
      {"debug, unknown opcode", KCAP_IOCTL_DEBUG_OPCODE, u32(7), 0, kOk, 0},
      {"debug, break without a debugger", KCAP_IOCTL_DEBUG_OPCODE, u32(1), 0, kOk, 0},
      {"function 7", KCAP_IOCTL_CODE(7, 3), u32(0), 16, kInvalidRequest, 0},
      {"function 0", 0x001E0000u, {}, 16, kInvalidRequest, 0},
  };
  // Both values are taken before the first row and compared after the last, so one check covers
  // the whole table.
  uint32_t doorbells = port_.doorbellSequence();
  uint32_t before = boardWord(kTarget);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At least one byte, so that data() is a real address; with outLen 0 the call gets null all
    // the same.
    std::vector<uint8_t> out(c.outLen ? c.outLen : 1, 0);
    ULONG_PTR info = 99;
    NTSTATUS st = call(handle_, c.code, c.input.empty() ? nullptr : c.input.data(), static_cast<uint32_t>(c.input.size()),
                       c.outLen ? out.data() : nullptr, c.outLen, &info);
    EXPECT_EQ(static_cast<uint32_t>(st), static_cast<uint32_t>(c.status));
    EXPECT_EQ(info, c.information);
  }
  EXPECT_EQ(port_.doorbellSequence(), doorbells);  // no doorbell was written
  EXPECT_EQ(boardWord(kTarget), before);           // no board memory was written
  // 0x8A000000 is where the last byte of the oversized load would have gone: 0x88000000 +
  // 0x2000001 - 1.
  EXPECT_EQ(boardWord(kTarget + 0x2000000u), 0u);
}

TEST_F(IoctlTable, SendInterruptFifteenWritesFifteen) {
  uint32_t seq = port_.doorbellSequence();
  // The highest number accepted, as the table has 16 refused. The raw request writes the number
  // itself to the doorbell.
  uint32_t n = 15;
  EXPECT_EQ(call(handle_, KCAP_IOCTL_SEND_INTERRUPT, &n, 4, nullptr, 0, nullptr), kOk);
  EXPECT_EQ(port_.doorbellSequence(), seq + 1);
  EXPECT_EQ(port_.lastDoorbell(), 15u);
}

TEST_F(IoctlTable, DebugPingWritesTheMailbox) {
  uint32_t pings = port_.function().state().pingCount.load();
  uint32_t op = KCAP_DEBUG_PING;
  EXPECT_EQ(call(handle_, KCAP_IOCTL_DEBUG_OPCODE, &op, 4, nullptr, 0, nullptr), kOk);
  // The request may return before the board has counted the ping, so the count is polled, up to
  // 2000 turns of at least 1 ms.
  for (int i = 0; i < 2000 && port_.function().state().pingCount.load() == pings; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(port_.function().state().pingCount.load(), pings + 1);
}

TEST_F(IoctlTable, EepromIsRefusedForAForeignVendor) {
  HANDLE foreign = CreateFile(pathOfIndex(1).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(foreign, INVALID_HANDLE_VALUE);
  uint8_t eeprom[256];
  EXPECT_EQ(call(foreign, KCAP_IOCTL_READ_EEPROM, nullptr, 0, eeprom, 256, nullptr), kInvalidRequest);
  // The same handle still answers this request, so the refusal above concerns the EEPROM and not
  // the whole device.
  RegionInfo_t info{};
  EXPECT_EQ(call(foreign, KCAP_IOCTL_GET_REGION_INFO, nullptr, 0, &info, sizeof info, nullptr), kOk);
  EXPECT_EQ(info.vendorId, 0x1234u);
  EXPECT_EQ(info.productId, 0x8008u);
  CloseHandle(foreign);
  EXPECT_GE(sim_->traceCount("VID=0x1234: Firmware loading is not supported for non-Varnok devices."), 1);
  // The library still lists it, with its PCI ids and no serial.
  std::vector<BoardDeviceInfo> boards;
  // Opens are exclusive, so the library couldn't open board 0 while this handle is held. Marking
  // it invalid keeps TearDown from closing it twice.
  CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  ASSERT_EQ(EnumerateBoardDevices(boards), 2);
  EXPECT_EQ(boards[1].vendorId(), 0x1234);
  EXPECT_EQ(boards[1].deviceId(), 0x8008);
  EXPECT_EQ(boards[1].serial, "");
}

TEST_F(IoctlTable, LoadFirmwareCopiesAndPutsTheRingAreaBack) {
  std::vector<uint8_t> image(0x1000000 + 0x1000);  // more than one window
  // Neighbouring bytes differ by 7 modulo 256, starting 1, 8, 15, so a copy shifted by a few bytes
  // doesn't match.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 1);
  LoadFirmwareRequest_t req = load(image.data(), static_cast<uint32_t>(image.size()), kTarget);
  ASSERT_EQ(call(handle_, KCAP_IOCTL_LOAD_FIRMWARE, &req, sizeof req, nullptr, 0, nullptr), kOk);
  EXPECT_EQ(std::memcmp(port_.boardMemory(kTarget), image.data(), image.size()), 0);
  // The movable window shows the ring area again: a host write through the
  // device region lands in the board's window 0.
  MapRegionRequest_t map{KCAP_DEVICE_REGION_OFFSET, 0, nullptr};
  ASSERT_EQ(call(handle_, KCAP_IOCTL_MAP_UNMAP_REGION, &map, sizeof map, &map, sizeof map, nullptr), kOk);
  auto* dev = static_cast<uint8_t*>(map.pUserAddr);
  uint32_t value = 0x5A5AA5A5;
  // 20 MiB into the region lies beyond the 8 MiB offset where inbound window 2 must point again.
  // Had the load left that window on the image, this write would miss the ring area.
  std::memcpy(dev + (20u << 20), &value, 4);
  uint32_t seen = 0;
  std::memcpy(&seen, port_.window0().data + (20u << 20), 4);
  EXPECT_EQ(seen, value);
  EXPECT_EQ(port_.function().inboundTarget(2), pcie::kDeviceRegionBase + 0x800000u);
}

TEST_F(IoctlTable, UnmapTakesOnlyAddressesOfItsOwnHandleAndRegion) {
  HANDLE other = CreateFile(pathOfIndex(1).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  // Selector 0 with a null address maps the host region; a request with an address asks for that
  // address to be unmapped.
  MapRegionRequest_t host{0, 0, nullptr};
  ASSERT_EQ(call(handle_, KCAP_IOCTL_MAP_UNMAP_REGION, &host, sizeof host, &host, sizeof host, nullptr), kOk);
  ASSERT_NE(host.pUserAddr, nullptr);
  // Another handle, and the same handle naming the other region, are refused.
  MapRegionRequest_t wrongHandle = host;
  EXPECT_EQ(call(other, KCAP_IOCTL_MAP_UNMAP_REGION, &wrongHandle, sizeof wrongHandle, &wrongHandle,
                 sizeof wrongHandle, nullptr),
            kAccessViolation);
  MapRegionRequest_t wrongRegion{KCAP_DEVICE_REGION_OFFSET, 0, host.pUserAddr};
  EXPECT_EQ(call(handle_, KCAP_IOCTL_MAP_UNMAP_REGION, &wrongRegion, sizeof wrongRegion, &wrongRegion,
                 sizeof wrongRegion, nullptr),
            kAccessViolation);
  // If a refused request had removed the mapping after all, this write would crash. volatile keeps
  // the compiler from dropping a store that nothing reads.
  static_cast<volatile uint8_t*>(host.pUserAddr)[100] = 1;  // still mapped
  // Selector 0x0FFFFFFF is the host region; the unmap echoes the address.
  MapRegionRequest_t unmap{0x0FFFFFFF, 0, host.pUserAddr};
  ULONG_PTR info = 0;
  ASSERT_EQ(call(handle_, KCAP_IOCTL_MAP_UNMAP_REGION, &unmap, sizeof unmap, &unmap, sizeof unmap, &info), kOk);
  EXPECT_EQ(unmap.pUserAddr, host.pUserAddr);
  EXPECT_EQ(info, sizeof(MapRegionRequest_t));
  CloseHandle(other);
}

}  // namespace
}  // namespace kcap::test
