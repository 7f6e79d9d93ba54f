// Writes seed inputs of the fuzz target: the replies the simulated module
// sends while the fuzz target's steps run against it, with a settings file.
//
//   usbdio_fuzz_seeds OUTPUT_DIR
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "FuzzFlow.h"
#include "usbdiosim/Simulator.h"

namespace fs = std::filesystem;

namespace {

// One row of the table in main. The module text is appended to "serial=FUZZ port=1 ", and settings
// is an index into kSettings, so it must stay within 0 to 3.
struct Seed {
    const char* module;
    std::vector<const char*> faults;
    bool inject;  // the module's own messages after the open
    int settings;
};

// Seeds refer to these texts by position, so a new one belongs at the end.
const char* const kSettings[] = {
    "",
    "; modules\r\n[device0]\r\nserial=FUZZ\r\ntype=DIO\r\nname=\"Fuzz rack\"\r\ninputs=3\r\noutputs=99\r\n"
    "psalarms=0\r\nraidleds=junk\r\n",
    "[device0]\nserial=A\ntype=OTHER\n[device1]\nserial=B\ntype=OTHER\n[device2]\ntype=OTHER\n[device3]\n"
    "type=OTHER\n[device4]\ntype=OTHER\n[device5]\ntype=OTHER\n[device6]\ntype=OTHER\n[device7]\ntype=OTHER\n"
    "[device8]\ntype=OTHER\n[device9]\ntype=OTHER\n",
    "orphan=1\n[ DEVICE3 ]\n  serial =  FUZZ  \n  Name = 'quoted'  \n;inputs=1\ninputs=  12abc\n[device-1]\n"
    "name=minus\n[device10]\nserial=FUZZ\n",
};

// XORs in each byte, then multiplies, wrapping modulo 2^64. The result only names the seed file,
// so equal data lands in the same file.
uint64_t Fnv(const std::string& data)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : data) {
        h = (h ^ c) * 1099511628211ull;
    }
    return h;
}

bool MakeSeed(const Seed& seed, const std::string& out)
{
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/usbdio-seed-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return false;
    }
    const std::string dir = pattern;
    fs::create_directories(dir + "/windows");
    // The final 1 overwrites the previous seed's value; without it, later seeds would keep
    // pointing at a directory already removed.
    setenv("WINDIR", (dir + "/windows").c_str(), 1);
    setenv("USBDIOSIM_ROOT", (dir + "/sim").c_str(), 1);
    setenv("KCAP_SIM_ADMIN", "1", 1);
    // The seed stores this copy, not the file, because the run itself writes settings.
    const std::string ini = kSettings[seed.settings];
    std::ofstream(dir + "/windows/usbdio.ini", std::ios::binary) << ini;

    bool ok = false;
    {
        // The inner scope destroys the simulator before its directory is removed below.
        usbdiosim::Simulator sim(dir + "/sim");
        usbdiosim::ModuleSpec spec;
        std::string error;
        if (!sim.Start(&error) || !usbdiosim::ParseSpec(std::string("serial=FUZZ port=1 ") + seed.module, &spec, &error) ||
            sim.Add(spec, &error).empty()) {
            std::fprintf(stderr, "usbdio_fuzz_seeds: %s: %s\n", seed.module, error.c_str());
        } else {
            // Faults go in before the run, so even the exchanges of the open can meet them.
            for (const char* text : seed.faults) {
                usbdiosim::Fault fault;
                if (usbdiosim::ParseFault(text, &fault, &error)) {
                    sim.AddFault(usbdiofuzz::kSerial, fault);
                }
            }
            // The callback runs on this thread, after the open and before the state exchanges;
            // when the open fails it is not called.
            usbdiofuzz::Run([&] {
                if (!seed.inject) {
                    return;
                }
                const size_t before = sim.Sent(usbdiofuzz::kSerial).size();
                sim.SendStatus(usbdiofuzz::kSerial, -9);
                sim.SendStates(usbdiofuzz::kSerial);
                // A states report with a correct preamble, but byte 63 left at 0 instead of being
                // computed.
                std::vector<uint8_t> broken(64, 0);
                broken[0] = 0xAA;
                broken[1] = 7;
                sim.SendRaw(usbdiofuzz::kSerial, broken);
                // Waits for at least three more messages, for example 15 when 12 were sent before.
                // After 500 waits of 2 ms, about a second, it goes on regardless.
                for (int i = 0; i < 500 && sim.Sent(usbdiofuzz::kSerial).size() < before + 3; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
            std::string data;
            // Low byte first, as the target reads it: 300 bytes (0x012C) are stored as 2C 01. Two
            // bytes limit the text to 65535.
            data += static_cast<char>(ini.size() & 0xFF);
            data += static_cast<char>(ini.size() >> 8);
            data += ini;
            // Messages keep their sending order, each behind its length byte; a 64-byte message
            // starts with 0x40.
            for (const usbdiosim::Message& m : sim.Sent(usbdiofuzz::kSerial)) {
                data += static_cast<char>(m.bytes.size());
                data.append(m.bytes.begin(), m.bytes.end());
            }
            char name[32];
            std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(Fnv(data)));
            std::ofstream(out + "/" + name, std::ios::binary) << data;
            ok = true;
        }
    }
    // With the error code, a failed cleanup neither throws nor changes the result.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: usbdio_fuzz_seeds OUTPUT_DIR\n");
        return 2;
    }
    const Seed seeds[] = {
        {"layout=0*8,1*4", {}, false, 0},
        {"layout=0*8,1*4 type=DIO name=Block", {}, true, 1},
        {"protocol=legacy layout=1,0,0,1,0,0", {}, false, 0},
        {"protocol=legacy layout=0*120,1*8", {}, true, 1},
        {"layout=0*100,1*50,2*20,3*30", {}, false, 2},
        {"layout=8*30 values=1,2,3,4,5,6,7,8,9,10", {}, false, 0},
        {"layout=0,5,1,7,12,9,10,11,65,4,6,2,3,0x81,0x41", {}, true, 3},
        {"layout=0*4 crc=bad", {}, false, 0},
        {"layout=0*4 wdreset=1 type=ABCDEFGHIJKLMNOP firmware=0123456789ABCDEFGHIJ", {}, false, 3},
        {"layout=0*8,1*8", {"badcheck count=2", "unsolicited 3 cmd=6", "status -11 cmd=3"}, true, 1},
        {"layout=0*8,1*8", {"nopreamble cmd=5", "short cmd=6", "wrongcmd cmd=1"}, false, 2},
        {"layout=", {}, false, 0},
    };
    fs::create_directories(argv[1]);
    int made = 0;
    for (const Seed& seed : seeds) {
        made += MakeSeed(seed, argv[1]) ? 1 : 0;
    }
    std::printf("%d seeds in %s\n", made, argv[1]);
    // The expected count comes from the array, so added rows need no change here; one failed seed
    // makes the exit code 1.
    return made == static_cast<int>(sizeof seeds / sizeof seeds[0]) ? 0 : 1;
}
