// The ListMP node.
#include "listmp.h"

#include "state.h"

#include <algorithm>

namespace coreipc {

// Keeps each list in the driver as a registry entry whose elements are shared-region pointers; the
// element memory is never linked or written. Handlers unpack the request words, and creating,
// opening, closing and deleting run under mu_ alone. Element requests go through op, which takes
// the list's gate first and mu_ second, then runs a small callback on the list. The shared record
// of a list is only reserved and zeroed, and goes back to its heap on delete if it came from one.
const CommandTable<ListMP>& ListMP::commands()
{
    static const CommandTable<ListMP> table = {
        {listCmd(kNrGetConfig), &ListMP::getConfig},
        {listCmd(kNrSetup), &ListMP::accept},
        {listCmd(kNrDestroy), &ListMP::accept},
        {listCmd(kNrParamsInit), &ListMP::paramsInit},
        {listCmd(kNrCreate), &ListMP::createList},
        {listCmd(kNrDelete), &ListMP::deleteList},
        {listCmd(kNrClose), &ListMP::close},
        {listCmd(kNrOpen), &ListMP::open},
        {listCmd(kLmOpenByAddr), &ListMP::openByAddr},
        {listCmd(kLmEmpty), &ListMP::empty},
        {listCmd(kLmGetHead), &ListMP::getHead},
        {listCmd(kLmGetTail), &ListMP::getTail},
        {listCmd(kLmPutHead), &ListMP::putHead},
        {listCmd(kLmPutTail), &ListMP::putTail},
        {listCmd(kLmInsert), &ListMP::insert},
        {listCmd(kLmRemove), &ListMP::removeElem},
        {listCmd(kLmNext), &ListMP::next},
        {listCmd(kLmPrev), &ListMP::prev},
        {listCmd(kLmSharedMemReq), &ListMP::sharedMemReq},
    };
    return table;
}

// ---- lists ----------------------------------------------------------------------------
// The record sits at srptr when given, else comes from the region's heap.
int32_t ListMP::create(const std::string& name, uint32_t sp, uint16_t regionId, uint32_t gate, uint32_t* list)
{
    // Held from the name check to the final add, so two creates with the same name or address
    // cannot both pass.
    std::lock_guard<std::mutex> g(mu_);
    if (lists_.nameTaken(name))
        return kEFail;
    // Gate 0 means the list has no gate; any other value must name an existing one.
    if (gate && !k_.gates.exists(gate))
        return kEInvalidArg;
    ListMPState l;
    l.name = name;
    l.gate = gate;
    l.srptr = k_.heaps.place(sp, regionId, kListRecordSize, &l.recordHeap);
    // The same failure has two meanings: with an address given, that address was unusable; without
    // one, the region's heap could not supply the record.
    if (l.srptr == kInvalidSRPtr)
        return sp == kInvalidSRPtr ? kEMemory : kEInvalidArg;
    if (lists_.byAddr(l.srptr)) {
        // recordHeap is 0 for memory the caller supplied, which is not ours to free.
        if (l.recordHeap)
            k_.heaps.free(l.recordHeap, l.srptr);
        return kEFail;  // a list already lives there
    }
    if (void* rec = k_.regions.at(l.srptr, kListRecordSize))
        std::memset(rec, 0, kListRecordSize);
    // The creator counts as the first opener.
    l.opens = 1;
    *list = k_.newHandle();
    lists_.add(*list, std::move(l));
    return kSOk;
}

int32_t ListMP::openByName(const std::string& name, uint32_t* list)
{
    std::lock_guard<std::mutex> g(mu_);
    return lists_.openByName(name, list);
}

int32_t ListMP::remove(uint32_t list)
{
    std::lock_guard<std::mutex> g(mu_);
    // The open count is not consulted: the list goes even if others have it open, and their next
    // element request gets kEInvalidArg.
    const ListMPState* l = lists_.find(list);
    if (!l)
        return kEInvalidArg;
    // Must come before the erase, because l points into the registry.
    if (l->recordHeap)
        k_.heaps.free(l->recordHeap, l->srptr);
    lists_.erase(list);
    return kSOk;
}

// Runs fn on the list with both its gate and mu_ held. fn therefore must not call anything here
// that takes mu_ again, as the mutex is not recursive.
int32_t ListMP::op(uint32_t list, const std::function<int32_t(ListMPState&)>& fn)
{
    std::shared_ptr<Gate> gate;
    {
        std::lock_guard<std::mutex> g(mu_);
        const ListMPState* l = lists_.find(list);
        if (!l)
            return kEInvalidArg;
        // The shared pointer keeps the gate object alive once mu_ is released.
        if (l->gate)
            gate = k_.gates.get(l->gate);
    }
    // Waits for the gate without mu_. Waiting with it held would stall every list, and would
    // deadlock if the gate's holder needed mu_ to go on.
    GateHold hold(gate);
    std::lock_guard<std::mutex> g(mu_);
    // Looked up again, since the list may have been deleted during the wait and the first pointer
    // would then dangle. On return mu_ is released before the gate.
    ListMPState* l = lists_.find(list);
    return l ? fn(*l) : kEInvalidArg;
}

// ---- handlers: instances ----------------------------------------------------------------
// Words: list handle, then per command (parameters, name length, shared pointer, gate; element; ...).
int32_t ListMP::getConfig(const Request& r) { return putRecord(r.word(0), ListMPConfigWire{64, 32}); }
int32_t ListMP::paramsInit(const Request& r) { return putRecord(r.word(0), ListMPParamsWire{0, 0, 0, 0, 0}); }

int32_t ListMP::createList(const Request& r)
{
    auto& c = r.as<ListMPCmd>();
    auto* p = user<ListMPParamsWire>(c.args[1]);
    if (!p)
        return kEInvalidArg;
    std::string name;
    // A name length of 0 creates an unnamed list, and the name pointer is then not read at all.
    if (c.args[2] && !userString(p->name, c.args[2], &name))
        return kEInvalidArg;
    // On success the new handle is written straight into word 0 of the request.
    return create(name, c.args[3], p->regionId, c.args[4], &c.args[0]);
}

int32_t ListMP::deleteList(const Request& r) { return remove(r.word(0)); }

int32_t ListMP::close(const Request& r) { return closeList(r.word(0)); }

int32_t ListMP::closeList(uint32_t list)
{
    std::lock_guard<std::mutex> g(mu_);
    return lists_.close(list);
}

int32_t ListMP::open(const Request& r)
{
    auto& c = r.as<ListMPCmd>();
    std::string name;
    // Unlike create, this needs a non-empty name; an unnamed list is opened by its address.
    if (!userString(c.args[2], c.args[1], &name) || name.empty())
        return kEInvalidArg;
    return openByName(name, &c.args[0]);
}

int32_t ListMP::openByAddr(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    return lists_.openByAddr(r.word(1), &r.word(0));
}

int32_t ListMP::sharedMemReq(const Request& r)
{
    // The same size that create reserves, so a caller can set aside the right amount before
    // passing its own address.
    r.word(1) = kListRecordSize;
    return kSOk;
}

// ---- handlers: elements --------------------------------------------------------------------
int32_t ListMP::empty(const Request& r)
{
    auto& c = r.as<ListMPCmd>();
    // Capturing the request by reference works because op runs the callback before it returns.
    return op(c.args[0], [&c](ListMPState& l) {
        c.args[1] = l.elems.empty() ? 1 : 0;
        return kSOk;
    });
}

// Word 1 out: the element taken, kInvalidSRPtr from an empty list.
int32_t ListMP::take(const Request& r, bool head)
{
    auto& c = r.as<ListMPCmd>();
    return op(c.args[0], [&c, head](ListMPState& l) {
        // Taking from an empty list still returns kSOk, so the caller has to test word 1 and not
        // the status.
        c.args[1] = kInvalidSRPtr;
        if (l.elems.empty())
            return kSOk;
        c.args[1] = head ? l.elems.front() : l.elems.back();
        if (head)
            l.elems.pop_front();
        else
            l.elems.pop_back();
        return kSOk;
    });
}

// Word 1: an element in shared memory, not yet on the list.
int32_t ListMP::put(const Request& r, bool head)
{
    auto& c = r.as<ListMPCmd>();
    uint32_t phys;
    // The translation serves only as a check that the pointer lies in a region; the list stores
    // the shared-region pointer itself.
    if (!k_.regions.physOf(c.args[1], &phys))
        return kEInvalidArg;
    return op(c.args[0], [&c, head](ListMPState& l) {
        // Elements are identified by value, so a duplicate would make insert, remove and step stop
        // at the first copy. The search is linear in the list's length.
        if (std::find(l.elems.begin(), l.elems.end(), c.args[1]) != l.elems.end())
            return kEInvalidArg;  // already on the list
        if (head)
            l.elems.push_front(c.args[1]);
        else
            l.elems.push_back(c.args[1]);
        return kSOk;
    });
}

int32_t ListMP::getHead(const Request& r) { return take(r, true); }
int32_t ListMP::getTail(const Request& r) { return take(r, false); }
int32_t ListMP::putHead(const Request& r) { return put(r, true); }
int32_t ListMP::putTail(const Request& r) { return put(r, false); }

// Word 1 goes in before word 2.
int32_t ListMP::insert(const Request& r)
{
    auto& c = r.as<ListMPCmd>();
    uint32_t phys;
    if (!k_.regions.physOf(c.args[1], &phys))
        return kEInvalidArg;
    return op(c.args[0], [&c](ListMPState& l) {
        auto cur = std::find(l.elems.begin(), l.elems.end(), c.args[2]);
        // Word 2 must be on the list and word 1 must not: on A, C, inserting B before C gives A,
        // B, C. An empty list thus refuses every insert, and its first element has to come through
        // putHead or putTail.
        if (cur == l.elems.end() || std::find(l.elems.begin(), l.elems.end(), c.args[1]) != l.elems.end())
            return kEInvalidArg;
        l.elems.insert(cur, c.args[1]);
        return kSOk;
    });
}

int32_t ListMP::removeElem(const Request& r)
{
    auto& c = r.as<ListMPCmd>();
    return op(c.args[0], [&c](ListMPState& l) {
        auto it = std::find(l.elems.begin(), l.elems.end(), c.args[1]);
        if (it == l.elems.end())
            return kEInvalidArg;
        l.elems.erase(it);
        return kSOk;
    });
}

// Word 2 out: the element after (before) word 1; from kInvalidSRPtr the first (last).
int32_t ListMP::step(const Request& r, bool forward)
{
    auto& c = r.as<ListMPCmd>();
    return op(c.args[0], [&c, forward](ListMPState& l) {
        // The default answer, which stays in place when the walk runs off either end.
        c.args[2] = kInvalidSRPtr;
        if (l.elems.empty())
            return kSOk;
        // On A, B, C, going forward from kInvalidSRPtr gives A, from A gives B, and from C gives
        // kInvalidSRPtr with kSOk; going backward starts at C.
        if (c.args[1] == kInvalidSRPtr) {
            c.args[2] = forward ? l.elems.front() : l.elems.back();
            return kSOk;
        }
        auto it = std::find(l.elems.begin(), l.elems.end(), c.args[1]);
        // An element that has left a non-empty list is no longer a valid position, so a walk that
        // removes elements must fetch the next one before removing the current one.
        if (it == l.elems.end())
            return kEInvalidArg;
        // The end checks come first, since end() must not be dereferenced nor begin() stepped back
        // from.
        if (forward && std::next(it) != l.elems.end())
            c.args[2] = *std::next(it);
        else if (!forward && it != l.elems.begin())
            c.args[2] = *std::prev(it);
        return kSOk;
    });
}

int32_t ListMP::next(const Request& r) { return step(r, true); }
int32_t ListMP::prev(const Request& r) { return step(r, false); }

}  // namespace coreipc

namespace coreipc {

void ListMP::snapshot(std::vector<std::string>* out)
{
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [h, list] : lists_.items()) {
        // An unnamed list appears under its handle: handle 7 with three elements gives "#7
        // elements 3".
        const std::string name = list.name.empty() ? "#" + std::to_string(h) : list.name;
        out->push_back(name + " elements " + std::to_string(list.elems.size()));
    }
}

}  // namespace coreipc
