// What the modules of the CoreIpc driver stand-in share: the request a
// handler serves, the command table of a node, user addresses, the registry
// of a module's instances and the life-cycle shapes (private).
#pragma once

#include "ipc/abi.h"
#include "ipc/abi_addr.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace coreipc {

class CoreIpcFile;
class KernelState;

// Wakes a reader of the file (an event is queued for it) / takes the wake-up back.
void postFile(CoreIpcFile* f);
void takeFile(CoreIpcFile* f);

// One command on a node: the caller's record and the open file it came through.
struct Request {
    void* rec;
    CoreIpcFile* file;

    template <class T>
    T& as() const
    {
        return *static_cast<T*>(rec);
    }
    // Word i of a record made of 32-bit words.
    uint32_t& word(size_t i) const { return static_cast<uint32_t*>(rec)[i]; }
};

// A module's handler of one command; it returns the status that the
// dispatcher writes into the record's status word.
template <class M>
using Handler = int32_t (M::*)(const Request&);
// A node's commands: the number (which carries the record size) -> the named handler.
template <class M>
using CommandTable = std::map<uint32_t, Handler<M>>;

// A user address of a command record as a pointer in this process.
template <class T>
T* user(uint32_t a)
{
    return static_cast<T*>(fromU32(a));
}

// A text at a user address with the given length (terminator included).
inline bool userString(uint32_t addr, uint32_t len, std::string* out)
{
    const char* s = user<const char>(addr);
    if (!s || len == 0 || len > 4096)
        return false;
    out->assign(s, strnlen(s, len));
    return true;
}

inline uint32_t alignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// The life-cycle commands every module serves alike.
class ModuleBase {
public:
    // Set-up, destroy and the like of a module the kernel keeps nothing for.
    int32_t accept(const Request&) { return kSOk; }
};

// Writes a record (a configuration or parameters block of the module's
// defaults) at the user address the caller gave: the get-config and
// parameters-init shape.
template <class Wire>
int32_t putRecord(uint32_t addr, const Wire& value)
{
    Wire* p = user<Wire>(addr);
    if (!p)
        return kEInvalidArg;
    std::memcpy(static_cast<void*>(p), &value, sizeof value);
    return kSOk;
}

template <class T>
T& instanceOf(T& x)
{
    return x;
}
template <class T>
T& instanceOf(std::shared_ptr<T>& x)
{
    return *x;
}
template <class T>
const T& instanceOf(const std::shared_ptr<T>& x)
{
    return *x;
}

// The instances of a module by kernel handle, found by name or by the
// shared-region pointer of their record (member srptr), with a count of
// opens. The owner's lock guards it.
template <class T>
class Registry {
public:
    using Map = std::map<uint32_t, T>;

    T* find(uint32_t h)
    {
        auto it = items_.find(h);
        return it == items_.end() ? nullptr : &it->second;
    }
    bool has(uint32_t h) const { return items_.count(h) != 0; }
    // The first instance of that name (in handle order), 0 when none.
    uint32_t byName(const std::string& name) const
    {
        for (const auto& [h, x] : items_)
            if (instanceOf(x).name == name)
                return h;
        return 0;
    }
    // The instance whose record sits at srptr, 0 when none or srptr is invalid.
    uint32_t byAddr(uint32_t srptr) const
    {
        if (srptr == kInvalidSRPtr)
            return 0;
        for (const auto& [h, x] : items_)
            if (instanceOf(x).srptr == srptr)
                return h;
        return 0;
    }
    // A non-empty name some instance already has.
    bool nameTaken(const std::string& name) const { return !name.empty() && byName(name); }

    // One more open of instance h (0: none) handed out in *out.
    int32_t open(uint32_t h, uint32_t* out)
    {
        T* x = find(h);
        if (!h || !x)
            return kENotFound;
        ++instanceOf(*x).opens;
        *out = h;
        return kSOk;
    }
    int32_t openByName(const std::string& name, uint32_t* out) { return name.empty() ? kENotFound : open(byName(name), out); }
    int32_t openByAddr(uint32_t srptr, uint32_t* out) { return open(byAddr(srptr), out); }
    // One open fewer; the instance stays until deleted. An open of an
    // instance its creator has deleted since is still released once.
    int32_t close(uint32_t h)
    {
        T* x = find(h);
        if (!x) {
            auto o = orphans_.find(h);
            if (o == orphans_.end())
                return kEInvalidArg;
            if (--o->second == 0)
                orphans_.erase(o);
            return kSOk;
        }
        if (instanceOf(*x).opens)
            --instanceOf(*x).opens;
        return kSOk;
    }

    void add(uint32_t h, T x) { items_[h] = std::move(x); }
    // Deletes the instance; the opens beyond its creator's stay closable.
    bool erase(uint32_t h)
    {
        auto it = items_.find(h);
        if (it == items_.end())
            return false;
        const uint32_t opens = instanceOf(it->second).opens;
        if (opens > 1)
            orphans_[h] = opens - 1;
        items_.erase(it);
        return true;
    }
    Map& items() { return items_; }
    const Map& items() const { return items_; }

private:
    Map items_;
    std::map<uint32_t, uint32_t> orphans_;  // deleted instance -> opens not yet closed
};

}  // namespace coreipc
