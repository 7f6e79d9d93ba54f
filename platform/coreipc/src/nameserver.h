// The NameServer node of the CoreIpc driver stand-in: tables of names and
// values, the kernel's own and the callers' (private).
#pragma once

#include "module.h"

#include <functional>
#include <mutex>
#include <vector>

namespace coreipc {

struct NsTable {
    std::string name;
    NameServerParamsWire params{};
    uint32_t opens = 0;
    struct Entry {
        uint32_t id;
        std::string name;
        std::vector<uint8_t> value;
    };
    std::vector<Entry> entries;
};

class NameServer : public ModuleBase {
public:
    explicit NameServer(KernelState& k) : k_(k) {}
    // One line per entry of every table (KernelSnapshot).
    void snapshot(std::vector<std::string>* out);
    static const CommandTable<NameServer>& commands();

    // By table name, for the other modules and the cores.
    void ensure(const std::string& table, uint32_t maxValueLen);  // creates the table once
    int32_t add(const std::string& table, const std::string& name, const void* value, uint32_t len);
    int32_t get(const std::string& table, const std::string& name, void* value, uint32_t* len);
    void drop(const std::string& table, const std::string& name);

    int32_t getConfig(const Request& r);
    int32_t paramsInit(const Request& r);
    int32_t create(const Request& r);
    int32_t remove(const Request& r);
    int32_t open(const Request& r);
    int32_t close(const Request& r);
    int32_t addEntry(const Request& r);
    int32_t getEntry(const Request& r);
    int32_t match(const Request& r);
    int32_t removeName(const Request& r);
    int32_t removeEntry(const Request& r);
    int32_t isRegistered(const Request& r);

private:
    int32_t addLocked(uint32_t table, const std::string& name, const void* value, uint32_t len, uint32_t* entry);
    int32_t getLocked(uint32_t table, const std::string& name, void* value, uint32_t* len);
    // Removes the first entry of the table that matches.
    int32_t eraseLocked(uint32_t table, const std::function<bool(const NsTable::Entry&)>& match);

    KernelState& k_;
    std::mutex mu_;
    Registry<NsTable> tables_;
    uint32_t nextEntry_ = 1;
};

}  // namespace coreipc
