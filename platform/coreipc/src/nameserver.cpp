// The NameServer node.
#include "nameserver.h"

#include "state.h"

#include <algorithm>

namespace coreipc {

// Keeps named tables of name and value pairs and serves them by two routes: command handlers that
// address a table by handle, and direct calls that address it by table name. Both routes take the
// one mutex and then share the helpers ending in Locked, which expect it to be held already and
// must not take it again. Entries stay in the order they were added, and lookups scan them from
// the oldest.
const CommandTable<NameServer>& NameServer::commands()
{
    static const CommandTable<NameServer> table = {
        {nsCmd(kNsSetup), &NameServer::accept},
        {nsCmd(kNsDestroy), &NameServer::accept},
        {nsCmd(kNsGetConfig), &NameServer::getConfig},
        {nsCmd(kNsParamsInit), &NameServer::paramsInit},
        {nsCmd(kNsCreate), &NameServer::create},
        {nsCmd(kNsDelete), &NameServer::remove},
        {nsCmd(kNsOpen), &NameServer::open},
        {nsCmd(kNsGetHandle), &NameServer::open},
        {nsCmd(kNsClose), &NameServer::close},
        {nsCmd(kNsAdd), &NameServer::addEntry},
        {nsCmd(kNsGet), &NameServer::getEntry},
        {nsCmd(kNsGetLocal), &NameServer::getEntry},
        {nsCmd(kNsMatch), &NameServer::match},
        {nsCmd(kNsRemove), &NameServer::removeName},
        {nsCmd(kNsRemoveEntry), &NameServer::removeEntry},
        {nsCmd(kNsIsRegistered), &NameServer::isRegistered},
    };
    return table;
}

// All the checks come before the first change, so a refused add leaves the table, the id counter
// and *entry as they were.
int32_t NameServer::addLocked(uint32_t table, const std::string& name, const void* v, uint32_t len, uint32_t* entry)
{
    NsTable* t = tables_.find(table);
    if (!t)
        return kEInvalidArg;
    // The name limit counts a terminating zero: a maxNameLen of 64 admits names of up to 63
    // characters. Empty names and empty values are refused.
    if (name.empty() || name.size() + 1 > t->params.maxNameLen || len == 0 || len > t->params.maxValueLen)
        return kEInvalidArg;
    // Without checkExisting equal names may sit side by side; getLocked then finds the oldest of
    // them.
    if (t->params.checkExisting)
        for (const auto& e : t->entries)
            if (e.name == name)
                return kEFail;
    if (t->entries.size() >= t->params.maxRuntimeEntries)
        return kEMemory;
    NsTable::Entry e;
    // The counter is shared by all tables and starts at 1, which leaves 0 free to mean that no
    // entry was made.
    e.id = nextEntry_++;
    e.name = name;
    e.value.assign(static_cast<const uint8_t*>(v), static_cast<const uint8_t*>(v) + len);
    t->entries.push_back(std::move(e));
    *entry = t->entries.back().id;
    return kSOk;
}

// *len holds the room at value and comes back as the value's length.
int32_t NameServer::getLocked(uint32_t table, const std::string& name, void* value, uint32_t* len)
{
    const NsTable* t = tables_.find(table);
    if (!t)
        return kEInvalidArg;
    for (const auto& e : t->entries) {
        if (e.name != name)
            continue;
        // A refusal leaves both the buffer and *len untouched: an 8-byte value asked for with *len
        // at 4 fails, and *len stays 4.
        if (e.value.size() > *len)
            return kEInvalidArg;  // the caller's buffer is too small
        std::memcpy(value, e.value.data(), e.value.size());
        *len = static_cast<uint32_t>(e.value.size());
        return kSOk;
    }
    return kENotFound;
}

// ---- by table name ---------------------------------------------------------------
void NameServer::ensure(const std::string& table, uint32_t maxValueLen)
{
    std::lock_guard<std::mutex> g(mu_);
    // An existing table keeps its own limits; maxValueLen counts only when the table is made here.
    if (tables_.byName(table))
        return;
    NsTable t;
    t.name = table;
    t.params = NameServerParamsWire{64, 0, 1, maxValueLen, 32};
    t.opens = 1;
    tables_.add(k_.newHandle(), std::move(t));
}

int32_t NameServer::add(const std::string& table, const std::string& name, const void* value, uint32_t len)
{
    std::lock_guard<std::mutex> g(mu_);
    const uint32_t t = tables_.byName(table);
    // A handle of 0 from byName means that no table has this name.
    if (!t)
        return kENotFound;
    uint32_t entry;
    return addLocked(t, name, value, len, &entry);
}

int32_t NameServer::get(const std::string& table, const std::string& name, void* value, uint32_t* len)
{
    std::lock_guard<std::mutex> g(mu_);
    const uint32_t t = tables_.byName(table);
    return t ? getLocked(t, name, value, len) : kENotFound;
}

void NameServer::drop(const std::string& table, const std::string& name)
{
    std::lock_guard<std::mutex> g(mu_);
    NsTable* t = tables_.find(tables_.byName(table));
    // A missing table or name is passed over silently. Otherwise every entry of the name goes,
    // where eraseLocked takes only the first.
    if (!t || name.empty())
        return;
    auto& es = t->entries;
    es.erase(std::remove_if(es.begin(), es.end(), [&](const NsTable::Entry& e) { return e.name == name; }), es.end());
}

// ---- handlers --------------------------------------------------------------------
// Words: table handle, name address, name length, value address, value length, entry id.
int32_t NameServer::getConfig(const Request& r) { return putRecord(r.word(0), NameServerConfigWire{0}); }
// These are the values ensure() uses as well, except that the value limit is a fixed 32 here.
int32_t NameServer::paramsInit(const Request& r) { return putRecord(r.word(0), NameServerParamsWire{64, 0, 1, 32, 32}); }

// A table of a name that exists is opened instead.
int32_t NameServer::create(const Request& r)
{
    auto& c = r.as<NameServerCmd>();
    std::string name;
    auto* p = user<NameServerParamsWire>(c.args[3]);
    // Word 3 carries the address of the parameters here, and it is required even when the table
    // turns out to exist and they go unread.
    if (!userString(c.args[1], c.args[2], &name) || !p)
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    // The lookup and the insertion share one hold of the lock, so two callers creating the same
    // name cannot end up with two tables.
    if (const uint32_t h = tables_.byName(name))
        return tables_.open(h, &c.args[0]);
    NsTable t;
    t.name = name;
    t.params = *p;
    // A limit of zero would make addLocked refuse every entry, so such a table is turned down
    // before a handle is drawn.
    if (t.params.maxNameLen == 0 || t.params.maxValueLen == 0)
        return kEInvalidArg;
    // The creation itself counts as the first open.
    t.opens = 1;
    c.args[0] = k_.newHandle();
    tables_.add(c.args[0], std::move(t));
    return kSOk;
}

int32_t NameServer::remove(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    return tables_.erase(r.word(0)) ? kSOk : kEInvalidArg;
}

// Serves both the open and the get-handle command, so the two act alike. The handle is handed back
// in word 0.
int32_t NameServer::open(const Request& r)
{
    auto& c = r.as<NameServerCmd>();
    std::string name;
    if (!userString(c.args[1], c.args[2], &name))
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    return tables_.open(tables_.byName(name), &c.args[0]);
}

int32_t NameServer::close(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    return tables_.close(r.word(0));
}

int32_t NameServer::addEntry(const Request& r)
{
    auto& c = r.as<NameServerCmd>();
    std::string name;
    const void* v = fromU32(c.args[3]);
    if (!userString(c.args[1], c.args[2], &name) || !v)
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    // Word 5 is written on failure too, and then holds 0, which is no entry's id.
    uint32_t entry = 0;
    const int32_t st = addLocked(c.args[0], name, v, c.args[4], &entry);
    c.args[5] = entry;
    return st;
}

int32_t NameServer::getEntry(const Request& r)
{
    auto& c = r.as<NameServerCmd>();
    std::string name;
    void* v = fromU32(c.args[3]);
    if (!userString(c.args[1], c.args[2], &name) || !v)
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    // Word 4 goes in as the room at the value address and comes back as the value's length.
    return getLocked(c.args[0], name, v, &c.args[4]);
}

// The longest name that starts the caller's text, with its first value word.
int32_t NameServer::match(const Request& r)
{
    auto& c = r.as<NameServerCmd>();
    std::string name;
    if (!userString(c.args[1], c.args[2], &name))
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    const NsTable* t = tables_.find(c.args[0]);
    if (!t)
        return kEInvalidArg;
    size_t best = 0;
    for (const auto& e : t->entries) {
        // Values under four bytes are skipped because four are copied out. With entries "a", "ab"
        // and "b", the text "abc" first takes "a", then the longer "ab", and word 4 ends as 2. On
        // a miss word 3 keeps what the caller put there and word 4 becomes 0.
        if (e.name.size() > best && name.compare(0, e.name.size(), e.name) == 0 && e.value.size() >= 4) {
            best = e.name.size();
            std::memcpy(&c.args[3], e.value.data(), 4);
        }
    }
    c.args[4] = static_cast<uint32_t>(best);
    return best ? kSOk : kENotFound;
}

// Takes out one entry per call, the oldest that matches, so a name held twice needs two calls. The
// order of the rest is kept.
int32_t NameServer::eraseLocked(uint32_t table, const std::function<bool(const NsTable::Entry&)>& match)
{
    NsTable* t = tables_.find(table);
    if (!t)
        return kEInvalidArg;
    auto& es = t->entries;
    auto e = std::find_if(es.begin(), es.end(), match);
    if (e == es.end())
        return kENotFound;
    es.erase(e);
    return kSOk;
}

int32_t NameServer::removeName(const Request& r)
{
    auto& c = r.as<NameServerCmd>();
    std::string name;
    if (!userString(c.args[1], c.args[2], &name))
        return kEInvalidArg;
    std::lock_guard<std::mutex> g(mu_);
    return eraseLocked(c.args[0], [&](const NsTable::Entry& e) { return e.name == name; });
}

int32_t NameServer::removeEntry(const Request& r)
{
    auto& c = r.as<NameServerCmd>();
    // Word 1 is the entry id that addEntry gave out in word 5, not a name address as in the other
    // handlers.
    const uint32_t id = c.args[1];
    std::lock_guard<std::mutex> g(mu_);
    return eraseLocked(c.args[0], [id](const NsTable::Entry& e) { return e.id == id; });
}

// Word 0: the processor id in, with the registered flag in the high half out.
int32_t NameServer::isRegistered(const Request& r)
{
    const uint16_t proc = static_cast<uint16_t>(r.word(0) & 0xFFFF);
    const uint32_t flag = k_.multiProc.valid(proc) ? 1 : 0;
    // With three processors, id 2 comes back as 0x00010002 and id 3 as 0x00000003. An unknown id
    // is reported through the flag alone; the status is kSOk either way.
    r.word(0) = proc | (flag << 16);
    return kSOk;
}

}  // namespace coreipc

namespace coreipc {

// Appends to the list without clearing it, and holds the lock throughout, so the lines show one
// moment across the tables.
void NameServer::snapshot(std::vector<std::string>* out)
{
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [h, table] : tables_.items())
        for (const auto& e : table.entries)
            out->push_back(table.name + "/" + e.name);
}

}  // namespace coreipc
