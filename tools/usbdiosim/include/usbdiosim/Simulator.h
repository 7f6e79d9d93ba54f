// Simulator of USB digital-I/O modules. It keeps its modules under a root
// directory (module list, device nodes, sysfs tree; see hidsim.h) and serves
// the stand-in HID library of every process over the root's socket: each
// module answers identify, legacy exchange, information block, layout and
// state requests, sends status and state reports on its own, and takes
// faults for its next requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace usbdiosim {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kVendorId = 0x04D8;
constexpr size_t kBlockSize = 147;

// Bitwise CRCs of the module firmware.
uint16_t Crc16Xmodem(const uint8_t* data, size_t size);
uint16_t Crc16Arc(const uint8_t* data, size_t size);

// Where a module is plugged in.
struct Location {
    bool present = true;             // false: no sysfs entry at all
    std::vector<uint16_t> pci = {0x14 << 3};  // PCI functions from the root, device << 3 | function
    int bus = 1;                     // USB bus (root hub) number
    std::vector<int> ports;          // hub ports from the root hub; empty: next free root port
};

// One module. Text form: key=value items separated by blanks, values with
// blanks in double quotes; see ParseSpec for the keys.
struct ModuleSpec {
    bool hasSerial = true;
    std::string serial = "0001";     // USB serial number
    uint16_t productId = 0xF713;
    std::string productString = "USB Digital I/O";
    std::string manufacturer = "Varnok";
    Location location;
    bool extended = true;            // commands 5, 6, 7; else the legacy commands 2 and 4
    std::string moduleType = "DIO";  // identify bytes 9-18
    std::string firmware = "1.0.0";  // identify bytes 19-35
    bool flagsGiven = false;
    uint32_t flags = 0;              // identify bytes 36-39; default: 1 when extended
    uint32_t value = 0;              // identify bytes 44-47
    uint8_t watchdogReset = 0;       // identify byte 48
    bool blockSerialGiven = false;
    std::string blockSerial;         // information block bytes 1-64; default: the USB serial
    std::string name;                // block bytes 65-128
    std::string hardware = "A";      // block bytes 129-144
    bool badBlockCrc = false;
    bool badBlockPreamble = false;
    // Type codes in point order; legacy: 0 input, 1 output (at most 216).
    std::vector<uint8_t> layout = std::vector<uint8_t>(8, 0);
    std::vector<int> values;         // initial point values (missing: 0)
    bool autoReport = true;          // report input changes on its own
    int reportCode = -9;             // code of the status reports among unsolicited messages
};

bool ParseSpec(const std::string& text, ModuleSpec* spec, std::string* error);
std::string FormatSpec(const ModuleSpec& spec);

// The location string the host builds for a module ("%08x." per level, root first).
std::string ExpectedLocation(const ModuleSpec& spec);

enum class FaultKind {
    Silent,        // no reply
    Short,         // a 20-byte report
    NoPreamble,    // reply byte 0 is not 0xAA
    BadCheck,      // wrong check byte; with arg 1 (the default) the right reply right behind it
    WrongCommand,  // a reply with another command byte, and no reply
    Status,        // the reply carries the status arg; the request is not applied
    Late,          // the reply comes arg ms later
    Unsolicited,   // arg status and state reports before the reply
};

struct Fault {
    FaultKind kind = FaultKind::Silent;
    int count = 1;     // requests it applies to
    int command = -1;  // only requests of this command; -1: any
    int arg = 0;
};

bool ParseFault(const std::string& text, Fault* fault, std::string* error);

struct OutputChange {
    Clock::time_point when;
    size_t point;  // layout index
    int value;
};

struct Message {
    Clock::time_point when;
    std::vector<uint8_t> bytes;
};

struct Stats {
    uint64_t accepted = 0;       // well-formed requests
    uint64_t rejected = 0;       // requests answered with -2, -3, -6, -7 or -8
    uint64_t perCommand[8] = {};  // accepted requests per command
    uint64_t keepAlives = 0;
    uint64_t lateSent = 0;       // late replies delivered
    uint64_t unsolicitedSent = 0;
    int connections = 0;         // open HID connections
    bool held = false;
    bool present = false;
    uint32_t hostTime = 0;       // of the last identify
};

class Simulator {
public:
    // The root is created when missing; Start makes its files and socket.
    explicit Simulator(std::string root);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    bool Start(std::string* error = nullptr);
    void Stop();
    const std::string& Root() const { return m_root; }

    // Modules are named by their node ("hidraw0") or their USB serial (the first match).
    std::string Add(const ModuleSpec& spec, std::string* error = nullptr);  // the node, or empty
    bool Unplug(const std::string& id);
    bool Replug(const std::string& id);
    bool Hold(const std::string& id);     // takes the node's lock as another process would
    bool Release(const std::string& id);
    bool SetPoint(const std::string& id, size_t point, int value);  // layout index
    bool SetInput(const std::string& id, size_t n, int value);      // n-th point of type 0
    int PointValue(const std::string& id, size_t point);            // -1 when unknown
    int OutputValue(const std::string& id, size_t n);               // n-th point of type 1 or 65
    std::vector<OutputChange> Changes(const std::string& id);
    bool AddFault(const std::string& id, const Fault& fault);
    bool ClearFaults(const std::string& id);
    bool SetStream(const std::string& id, bool on, int periodMs = 1);
    bool SendStatus(const std::string& id, int code);
    bool SendStates(const std::string& id);
    // Any bytes as one input report (a broken message, a short one, ...).
    bool SendRaw(const std::string& id, const std::vector<uint8_t>& bytes);
    bool SetAutoReport(const std::string& id, bool on);
    Stats GetStats(const std::string& id);
    std::vector<Message> Sent(const std::string& id);      // last messages to the host
    std::vector<Message> Requests(const std::string& id);  // last requests as received (64 bytes)
    std::string NodePath(const std::string& id);

    // Text commands of "usbdiosim --ctl"; the answer ends in a newline, errors start with "error".
    std::string Control(const std::string& command);
    // True once a "quit" command came.
    bool QuitRequested();
    bool WaitQuit(int timeoutMs);

private:
    struct Module;
    struct Connection;
    struct Pending;

    Module* Find(const std::string& id);
    void Run();
    void Wake();
    void WriteModuleList();
    bool PlugFiles(Module& m, std::string* error);
    void UnplugFiles(Module& m);
    void HandlePacket(Connection& c, const uint8_t* data, size_t size);
    void HandleRequest(Connection& c, const uint8_t* data, size_t size);
    void Deliver(Connection& c, const uint8_t* data, size_t size);
    void Broadcast(Module& m, const uint8_t* data, size_t size);
    void SendStatesLocked(Module& m, size_t byte);
    void ApplyValue(Module& m, size_t point, int value, bool report);
    void DropConnections(Module& m);

    std::string m_root;
    std::mutex m_mu;
    std::vector<std::unique_ptr<Module>> m_modules;
    std::vector<std::unique_ptr<Connection>> m_connections;
    std::vector<std::unique_ptr<Pending>> m_pending;
    std::thread m_thread;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    bool m_running = false;
    bool m_stop = false;
    bool m_quit = false;
    std::condition_variable m_quitCv;
    unsigned m_hidSequence = 0;
    uint64_t m_plugCount = 0;
    Clock::time_point m_start = Clock::now();
};

}  // namespace usbdiosim
