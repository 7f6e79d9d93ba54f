// libFuzzer target: the module's replies and the settings file.
// Input: a 2-byte little-endian length n, n bytes of "usbdio.ini", then the
// input reports the module sends, each a length byte and that many bytes
// (0: a read that times out, 0xFF: a failed read, above 64: 64 bytes).
// Once the reports run out, every read times out.
#include <hidapi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzFlow.h"

namespace {

std::string g_dir;
const uint8_t* g_reports = nullptr;
size_t g_left = 0;
int g_device = 0;

std::string NodePath() { return g_dir + "/dev/hidraw0"; }

}  // namespace

// The HID layer: one module whose input reports are the fuzz input.
extern "C" {

hid_device_info* hid_enumerate(unsigned short vendor, unsigned short product)
{
    if ((vendor != 0 && vendor != 0x04D8) || (product != 0 && product != 0xF713)) {
        return nullptr;
    }
    auto* d = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    d->path = strdup(NodePath().c_str());
    d->vendor_id = 0x04D8;
    d->product_id = 0xF713;
    d->serial_number = static_cast<wchar_t*>(std::calloc(8, sizeof(wchar_t)));
    std::wcscpy(d->serial_number, L"FUZZ");
    return d;
}

void hid_free_enumeration(hid_device_info* devs)
{
    while (devs != nullptr) {
        hid_device_info* next = devs->next;
        std::free(devs->path);
        std::free(devs->serial_number);
        std::free(devs);
        devs = next;
    }
}

hid_device* hid_open_path(const char*) { return reinterpret_cast<hid_device*>(&g_device); }

void hid_close(hid_device*) {}

int hid_write(hid_device*, const unsigned char*, size_t length) { return static_cast<int>(length); }

int hid_read_timeout(hid_device*, unsigned char* data, size_t length, int)
{
    if (g_left == 0) {
        return 0;
    }
    const uint8_t n = *g_reports++;
    --g_left;
    if (n == 0) {
        return 0;
    }
    if (n == 0xFF) {
        return -1;
    }
    const size_t take = std::min<size_t>({n, 64, g_left});
    const size_t copied = std::min(take, length);
    std::memcpy(data, g_reports, copied);
    g_reports += take;
    g_left -= take;
    return static_cast<int>(copied);
}

int hid_get_product_string(hid_device*, wchar_t* string, size_t maxlen)
{
    if (maxlen == 0) {
        return -1;
    }
    std::wcsncpy(string, L"Fuzz module", maxlen - 1);
    string[maxlen - 1] = L'\0';
    return 0;
}

}  // extern "C"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Files on a memory file system: the settings writes sync every time.
    char pattern[] = "/dev/shm/usbdio-fuzz-XXXXXX";
    char* dir = mkdtemp(pattern);
    if (dir == nullptr) {
        char fallback[] = "/tmp/usbdio-fuzz-XXXXXX";
        dir = mkdtemp(fallback);
    }
    if (dir == nullptr) {
        std::abort();
    }
    g_dir = dir;
    mkdir((g_dir + "/dev").c_str(), 0755);
    mkdir((g_dir + "/windows").c_str(), 0755);
    std::ofstream{NodePath()};
    setenv("WINDIR", (g_dir + "/windows").c_str(), 1);
    setenv("KCAP_SIM_ADMIN", "1", 1);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const size_t iniSize = std::min<size_t>(static_cast<size_t>(input[0] | input[1] << 8), size - 2);
    {
        std::ofstream ini(g_dir + "/windows/usbdio.ini", std::ios::binary | std::ios::trunc);
        ini.write(reinterpret_cast<const char*>(input + 2), static_cast<std::streamsize>(iniSize));
    }
    g_reports = input + 2 + iniSize;
    g_left = size - 2 - iniSize;
    usbdiofuzz::Run([] {});
    return 0;
}
