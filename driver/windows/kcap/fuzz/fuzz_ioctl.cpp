// libFuzzer target: the driver's device-control entry, any code, input and
// output lengths and bytes, through the kernel host in this process (driver
// loaded, one board function started, its boot image load off). The buffers
// of every call have exactly the lengths given, so a request that touches
// memory outside them (or outside the board's windows) shows at once.
// Input: calls, each
//   selector (1 byte): below 0x80 one of the driver's codes (or a code of
//     another device type), else a raw code in the next 4 bytes
//   input length, output length (2 bytes each), flags (1 byte), then the
//     input bytes (zeros where the input runs out)
//   flags bit 0: a firmware load takes its image from a buffer of the caller
//   (the address and size in the request are replaced), bit 1: a map request
//   names the address the last map returned.
// With KCAP_FUZZ_SEEDS=dir set, the program writes its seed corpus there and ends.
#include <setupapi.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kcap/kmdf/kernel_host.h"
#include "kcap/pcie/bootloader.h"
#include "kcap/pcie/function.h"
#include "kcap/sim/registry.h"
#include "kcap/sim/shm.h"
#include "kcap_hw.h"
#include "kcap_ioctl.h"

#if defined(__SANITIZE_ADDRESS__)
#define KCAP_FUZZ_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KCAP_FUZZ_LSAN 1
#endif
#endif
#if defined(KCAP_FUZZ_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Leak checking on or off (no-op without the address sanitizer).
void leakCheck(bool on)
{
#if defined(KCAP_FUZZ_LSAN)
    if (on)
        __lsan_enable();
    else
        __lsan_disable();
#else
    (void)on;
#endif
}

}  // namespace

extern "C" NTSTATUS kcapDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

const uint32_t kCodes[] = {
    KCAP_IOCTL_READ_GPREGISTERS, KCAP_IOCTL_GET_REGION_INFO, KCAP_IOCTL_MAP_UNMAP_REGION, KCAP_IOCTL_LOAD_FIRMWARE,
    KCAP_IOCTL_SEND_INTERRUPT,   KCAP_IOCTL_READ_EEPROM,     KCAP_IOCTL_DEBUG_OPCODE,
    0x00226010,  // another device type, function of LOAD_FIRMWARE
};

struct Host {
    std::string root;
    kcap::pcie::Function fn;
    std::unique_ptr<kcap::pcie::BootLoaderModel> loader;
    std::unique_ptr<kcap::kmdf::KernelHost> host;
    std::string path;
    HANDLE handle = INVALID_HANDLE_VALUE;
};

Host* g_host = nullptr;

std::string interfacePath()
{
    const GUID* cls = &KCAP_DEVICE_INTERFACE_GUID;
    HDEVINFO set = SetupDiGetClassDevs(cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA iface;
    iface.cbSize = sizeof iface;
    std::string path;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, cls, 0, &iface)) {
        DWORD need = 0;
        SetupDiGetDeviceInterfaceDetail(set, &iface, nullptr, 0, &need, nullptr);
        std::vector<uint8_t> buf(need);
        auto* d = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA>(buf.data());
        d->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA);
        if (SetupDiGetDeviceInterfaceDetail(set, &iface, d, need, nullptr, nullptr))
            path = d->DevicePath;
    }
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

struct Input {
    const uint8_t* p;
    size_t left;
    void take(void* out, size_t n)
    {
        const size_t k = std::min(n, left);
        std::memset(out, 0, n);
        std::memcpy(out, p, k);
        p += k;
        left -= k;
    }
};

void put16(std::vector<uint8_t>& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// One call of each code as the host library makes it.
void writeSeeds(const std::string& dir)
{
    auto call = [](uint8_t sel, uint16_t out, uint8_t flags, const std::vector<uint8_t>& in) {
        std::vector<uint8_t> b{sel};
        put16(b, static_cast<uint16_t>(in.size()));
        put16(b, out);
        b.push_back(flags);
        b.insert(b.end(), in.begin(), in.end());
        return b;
    };
    auto bytesOf = [](const auto& v) {
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        return std::vector<uint8_t>(p, p + sizeof v);
    };
    auto save = [&](const std::string& name, const std::vector<uint8_t>& b) {
        std::ofstream(dir + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    };
    save("read-gp-registers", call(0, sizeof(GpRegisters_t), 0, {}));
    save("region-info", call(1, sizeof(RegionInfo_t), 0, {}));
    MapRegionRequest_t map{};
    map.size = 0x100000;
    std::vector<uint8_t> mapUnmap = call(2, sizeof map, 0, bytesOf(map));
    const std::vector<uint8_t> unmap = call(2, sizeof map, 2, bytesOf(map));
    mapUnmap.insert(mapUnmap.end(), unmap.begin(), unmap.end());
    save("map-unmap-host-region", mapUnmap);
    map.offset = KCAP_DEVICE_REGION_OFFSET;
    save("map-device-region", call(2, sizeof map, 0, bytesOf(map)));
    LoadFirmwareRequest_t load{};
    load.size = 4096;
    load.deviceMemOffset = 0x88000000;
    save("load-firmware", call(3, 0, 1, bytesOf(load)));
    const uint32_t interrupt = 3;
    save("send-interrupt", call(4, 0, 0, bytesOf(interrupt)));
    save("read-eeprom", call(5, KCAP_EEPROM_SIZE, 0, {}));
    const uint32_t ping = KCAP_DEBUG_PING;
    save("debug-ping", call(6, 0, 0, bytesOf(ping)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (const char* seeds = std::getenv("KCAP_FUZZ_SEEDS")) {
        writeSeeds(seeds);
        std::exit(0);
    }
    // What the kernel host and the driver keep for the life of the system
    // (the host region, kernel events) is not a leak of a request.
    leakCheck(false);
    char pattern[] = "/tmp/kcap-fuzz-ioctl-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        std::abort();
    g_host = new Host;
    Host& h = *g_host;
    h.root = pattern;
    setenv("KCAP_SIM_ROOT", h.root.c_str(), 1);
    kcap::pcie::FunctionConfig cfg;
    cfg.vendorId = KCAP_PCI_VENDOR_ID;
    cfg.deviceId = KCAP_PCI_DEVICE_8008;
    cfg.busNumber = 1;
    cfg.msiMessages = 2;
    std::memcpy(cfg.serial, "FUZZ0001", 8);
    if (!h.fn.create(h.root, 0, cfg))
        std::abort();
    h.loader = std::make_unique<kcap::pcie::BootLoaderModel>(h.fn, kcap::pcie::BootLoaderOptions{});
    h.loader->start();
    h.host = std::make_unique<kcap::kmdf::KernelHost>(h.root, kcap::kmdf::DriverPackage{}, &kcapDriverEntry);
    if (!h.host->boot())
        std::abort();
    {
        kcap::sim::Registry reg(h.root);
        const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\kcap\\Parameters";
        reg.createKey(key, false, nullptr);
        reg.setDword(key, "FwEnableLoad", 0);
        reg.setString(key, "FwEnvscr", h.root + "/kcap-envscr.img");
        reg.setString(key, "FwKernel", h.root + "/kcap-kernel.img");
        reg.setString(key, "FwFilesys", h.root + "/kcap-rootfs.img");
    }
    if (h.host->loadDriver() != STATUS_SUCCESS)
        std::abort();
    h.host->setTraceEcho(std::getenv("KCAP_FUZZ_TRACE") != nullptr);
    const unsigned slot = h.host->plugFunction(&h.fn);
    NTSTATUS st = h.host->addDevice(slot);
    if (NT_SUCCESS(st))
        st = h.host->startDevice(slot);
    if (!NT_SUCCESS(st)) {
        std::fprintf(stderr, "fuzz_ioctl: the device does not start (0x%X)\n", static_cast<unsigned>(st));
        std::abort();
    }
    h.path = interfacePath();
    if (h.path.empty())
        std::abort();
    // One handle for the whole run, as an application holds it.
    h.handle = CreateFile(h.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h.handle == INVALID_HANDLE_VALUE)
        std::abort();
    leakCheck(true);
    std::atexit([] {
        CloseHandle(g_host->handle);
        g_host->host.reset();
        g_host->loader.reset();
        kcap::sim::removeTree(g_host->root);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    HANDLE handle = g_host->handle;
    Input in{data, size};
    void* lastMap = nullptr;
    std::vector<void*> maps;
    std::vector<uint8_t> image(8192, 0x5A);
    for (int calls = 0; calls < 8 && in.left > 0; ++calls) {
        uint8_t sel = 0;
        in.take(&sel, 1);
        uint32_t code = kCodes[sel % (sizeof kCodes / sizeof kCodes[0])];
        if (sel >= 0x80)
            in.take(&code, 4);
        uint16_t inLen = 0, outLen = 0;
        uint8_t flags = 0;
        in.take(&inLen, 2);
        in.take(&outLen, 2);
        in.take(&flags, 1);
        std::unique_ptr<uint8_t[]> inBuf(inLen ? new uint8_t[inLen] : nullptr);
        std::unique_ptr<uint8_t[]> outBuf(outLen ? new uint8_t[outLen] : nullptr);
        if (inLen)
            in.take(inBuf.get(), inLen);
        const uint32_t function = KCAP_IOCTL_FUNCTION(code);
        if ((flags & 1) && function == KCAP_IOCTL_FUNCTION(KCAP_IOCTL_LOAD_FIRMWARE) &&
            inLen >= sizeof(LoadFirmwareRequest_t)) {
            LoadFirmwareRequest_t r;
            std::memcpy(&r, inBuf.get(), sizeof r);
            r.pBuffer = image.data();
            r.size = std::min<uint32_t>(r.size, static_cast<uint32_t>(image.size()));
            std::memcpy(inBuf.get(), &r, sizeof r);
        }
        if ((flags & 2) && function == KCAP_IOCTL_FUNCTION(KCAP_IOCTL_MAP_UNMAP_REGION) &&
            inLen >= sizeof(MapRegionRequest_t)) {
            std::memcpy(inBuf.get() + offsetof(MapRegionRequest_t, pUserAddr), &lastMap, sizeof lastMap);
        }
        DWORD got = 0;
        const BOOL ok = DeviceIoControl(handle, code, inBuf.get(), inLen, outBuf.get(), outLen, &got, nullptr);
        if (ok && got > outLen) {
            std::fprintf(stderr, "code 0x%X returned %lu bytes into %u\n", code, static_cast<unsigned long>(got),
                         outLen);
            std::abort();
        }
        if (ok && function == KCAP_IOCTL_FUNCTION(KCAP_IOCTL_MAP_UNMAP_REGION) && outLen >= sizeof(MapRegionRequest_t)) {
            MapRegionRequest_t r;
            std::memcpy(&r, outBuf.get(), sizeof r);
            lastMap = r.pUserAddr;
            if (lastMap != nullptr)
                maps.push_back(lastMap);
        }
    }
    // The handle stays open from input to input: what an input mapped is
    // unmapped again.
    for (void* address : maps) {
        MapRegionRequest_t r{};
        r.pUserAddr = address;
        MapRegionRequest_t out{};
        DWORD got = 0;
        DeviceIoControl(handle, KCAP_IOCTL_MAP_UNMAP_REGION, &r, sizeof r, &out, sizeof out, &got, nullptr);
        r.offset = KCAP_DEVICE_REGION_OFFSET;
        DeviceIoControl(handle, KCAP_IOCTL_MAP_UNMAP_REGION, &r, sizeof r, &out, sizeof out, &got, nullptr);
    }
    return 0;
}
