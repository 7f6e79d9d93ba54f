// Command handlers of the CoreIpc driver stand-in: MessageQ, ListMP,
// ProcMgr and Ipc.
#include "coreipc/addr.h"
#include "state.h"

#include <algorithm>
#include <cstring>

namespace coreipc {

namespace {

constexpr uint32_t kMsgAlign = 8;
constexpr uint32_t kMsgQSharedMemBytes = 128;

}  // namespace

// ---- MessageQ -------------------------------------------------------------------
MsgQueue* KernelState::queueById(uint32_t queueId)
{
    for (auto& [h, q] : msgQueues)
        if (q.queueId == queueId)
            return &q;
    return nullptr;
}

// The caller must hold mu; this method does not take it. The two outputs serve different uses: the
// handle finds the queue for get, count, unblock and delete, while the id is what a sender passes
// to put.
int32_t KernelState::msgqCreateLocked(uint16_t procId, const std::string& name, uint32_t* knl, uint32_t* queueId)
{
    if (!name.empty())
        for (const auto& [h, q] : msgQueues)
            if (q.name == name)
                return kEFail;  // the name is taken
    MsgQueue q;
    q.name = name;
    uint16_t& next = nextQueueIndex[procId];
    // Indexes of deleted queues are not reused while a queue holds them.
    for (uint32_t tries = 0; tries < 0xFFFF; ++tries, ++next)
        if (next != kMqInvalidQueue && !queueById((uint32_t(procId) << 16) | next))
            break;
    // With processor 3 and index 1 the id is 0x00030001, and the counter moves on to 2.
    // msgPutLocked later splits the id the same way.
    q.queueId = (uint32_t(procId) << 16) | next++;
    *queueId = q.queueId;
    *knl = newHandle();
    msgQueues[*knl] = std::move(q);
    return kSOk;
}

uint32_t KernelState::msgAllocLocked(uint16_t procId, uint16_t heapId, uint32_t size)
{
    auto h = msgHeaps.find(heapId);
    if (h == msgHeaps.end() || size < sizeof(MessageQMsgHeader))
        return kInvalidSRPtr;
    const uint32_t sp = heapAllocLocked(h->second, size, kMsgAlign);
    auto* hdr = static_cast<MessageQMsgHeader*>(ksr(sp, sizeof(MessageQMsgHeader)));
    // ksr can fail on a block the heap did hand out. That block goes back first, since the caller
    // never learns its pointer.
    if (!hdr) {
        if (sp != kInvalidSRPtr)
            heapFreeLocked(h->second, sp);
        return kInvalidSRPtr;
    }
    // This covers the header only. The invalid ids written next matter because zeros would be a
    // real address: processor 0, index 0.
    std::memset(hdr, 0, sizeof *hdr);
    hdr->msgSize = size;
    hdr->dstId = kMqInvalidQueue;
    hdr->dstProc = kInvalidProcId;
    hdr->replyId = kMqInvalidQueue;
    hdr->replyProc = kInvalidProcId;
    hdr->srcProc = procId;
    hdr->heapId = heapId;
    return sp;
}

int32_t KernelState::msgFreeLocked(uint32_t sp)
{
    auto* hdr = static_cast<MessageQMsgHeader*>(ksr(sp, sizeof(MessageQMsgHeader)));
    if (!hdr)
        return kEInvalidArg;
    // Tested before the lookup: registration refuses kMqStaticHeap, so msgHeaps has no such entry
    // and the answer would otherwise be kEInvalidArg.
    if (hdr->heapId == kMqStaticHeap)
        return -18;  // a static message is never freed
    auto h = msgHeaps.find(hdr->heapId);
    if (h == msgHeaps.end())
        return kEInvalidArg;
    return heapFreeLocked(h->second, sp);
}

int32_t KernelState::msgPutLocked(uint32_t queueId, uint32_t sp)
{
    auto* hdr = static_cast<MessageQMsgHeader*>(ksr(sp, sizeof(MessageQMsgHeader)));
    if (!hdr)
        return kEInvalidArg;
    MsgQueue* q = queueById(queueId);
    if (!q)
        return kENotFound;
    hdr->dstId = static_cast<uint16_t>(queueId & 0xFFFF);
    hdr->dstProc = static_cast<uint16_t>(queueId >> 16);
    // msgSeq is shared by all queues, so the numbers seen on one queue can have gaps.
    hdr->seqNum = ++msgSeq;
    q->msgs.push_back(sp);
    msgCv.notify_all();
    return kSOk;
}

// Takes mu itself, unlike the Locked methods, because the wait must release it while sleeping. A
// caller that already held mu would deadlock, so the kMqGet handler calls this without a lock.
int32_t KernelState::msgGet(uint32_t knl, uint32_t timeoutMs, uint32_t* sp)
{
    *sp = kInvalidSRPtr;
    std::unique_lock<std::mutex> l(mu);
    // Three things end the wait: a message, a pending unblock or the queue's deletion. The handle
    // is looked up on every test, since an iterator kept across the wait could point at an erased
    // queue.
    auto ready = [&] {
        auto it = msgQueues.find(knl);
        return it == msgQueues.end() || !it->second.msgs.empty() || it->second.unblocks > 0;
    };
    if (!msgQueues.count(knl))
        return kEInvalidArg;
    if (timeoutMs == kMqWaitForever)
        msgCv.wait(l, ready);
    else if (!msgCv.wait_for(l, std::chrono::milliseconds(timeoutMs), ready))
        return kEMqTimeout;
    auto it = msgQueues.find(knl);
    if (it == msgQueues.end())
        return kEInvalidArg;  // deleted while waiting
    // An unblock wins over waiting messages and uses up one count. With two messages and one
    // unblock, the first call gets kEMqUnblocked and the next two get the messages.
    if (it->second.unblocks > 0) {
        --it->second.unblocks;
        return kEMqUnblocked;
    }
    *sp = it->second.msgs.front();
    it->second.msgs.pop_front();
    return kSOk;
}

// Each handler gets the command's argument block as a void pointer, reads its inputs there and
// writes results back into the same block. Handlers take k.mu before they call a Locked method.
void KernelState::addMessageQ()
{
    auto mq = [this](uint32_t nr, Handler h) { add(Module::MessageQ, msgqCmd(nr), false, std::move(h)); };
    mq(kNrGetConfig, [](KernelState&, CoreIpcFile*, void* a) {
        auto* cfg = user<MessageQConfigWire>(static_cast<MessageQCmd*>(a)->args[0]);
        if (!cfg)
            return kEInvalidArg;
        *cfg = MessageQConfigWire{0, 8, 0, 64, 32};
        return kSOk;
    });
    mq(kNrSetup, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    mq(kNrDestroy, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    mq(kNrParamsInit, [](KernelState&, CoreIpcFile*, void* a) {
        auto* p = user<MessageQParamsWire>(static_cast<MessageQCmd*>(a)->args[1]);
        if (!p)
            return kEInvalidArg;
        *p = MessageQParamsWire{0, 0};
        return kSOk;
    });
    mq(kNrCreate, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<MessageQCmd*>(a);
        std::string name;
        if (c->args[3] && !userString(c->args[1], c->args[3], &name))
            return kEInvalidArg;
        auto* p = user<MessageQParamsWire>(c->args[2]);
        if (p && p->synchronizer)
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        return k.msgqCreateLocked(k.opt.hostProcId, name, &c->args[0], &c->args[4]);
    });
    mq(kNrDelete, [](KernelState& k, CoreIpcFile*, void* a) {
        std::lock_guard<std::mutex> g(k.mu);
        auto it = k.msgQueues.find(static_cast<MessageQCmd*>(a)->args[0]);
        if (it == k.msgQueues.end())
            return kEInvalidArg;
        for (uint32_t sp : it->second.msgs)
            k.msgFreeLocked(sp);  // messages nobody took go back to their heaps
        k.msgQueues.erase(it);
        // Without this a reader waiting for ever on the deleted handle would not wake; once awake,
        // it finds no queue and returns kEInvalidArg.
        k.msgCv.notify_all();
        return kSOk;
    });
    mq(kNrOpen, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<MessageQCmd*>(a);
        std::string name;
        if (!userString(c->args[0], c->args[2], &name) || name.empty())
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        for (const auto& [h, q] : k.msgQueues)
            if (q.name == name) {
                c->args[1] = q.queueId;
                return kSOk;
            }
        return kENotFound;
    });
    mq(kNrClose, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    mq(kMqCount, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<MessageQCmd*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        auto it = k.msgQueues.find(c->args[0]);
        if (it == k.msgQueues.end())
            return kEInvalidArg;
        c->args[1] = static_cast<uint32_t>(it->second.msgs.size());
        return kSOk;
    });
    mq(kMqAlloc, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<MessageQCmd*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        c->args[2] = k.msgAllocLocked(k.opt.hostProcId, static_cast<uint16_t>(c->args[0] & 0xFFFF), c->args[1]);
        return kSOk;  // no block: the pointer is invalid, the request succeeded
    });
    mq(kMqFree, [](KernelState& k, CoreIpcFile*, void* a) {
        std::lock_guard<std::mutex> g(k.mu);
        return k.msgFreeLocked(static_cast<MessageQCmd*>(a)->args[0]);
    });
    mq(kMqPut, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<MessageQCmd*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        return k.msgPutLocked(c->args[0], c->args[1]);
    });
    mq(kMqRegisterHeap, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<MessageQCmd*>(a);
        const uint16_t id = static_cast<uint16_t>(c->args[1] & 0xFFFF);
        std::lock_guard<std::mutex> g(k.mu);
        if (!k.heaps.count(c->args[0]) || id == kMqStaticHeap)
            return kEInvalidArg;
        // The id must be free, because replacing an entry would send later frees of messages
        // already handed out to the wrong heap.
        if (k.msgHeaps.count(id))
            return kEFail;  // the id is taken
        k.msgHeaps[id] = c->args[0];
        return kSOk;
    });
    mq(kMqUnregisterHeap, [](KernelState& k, CoreIpcFile*, void* a) {
        std::lock_guard<std::mutex> g(k.mu);
        // Messages still out keep the old id, and freeing them fails until that id is registered
        // again.
        return k.msgHeaps.erase(static_cast<uint16_t>(static_cast<MessageQCmd*>(a)->args[0] & 0xFFFF)) ? kSOk : kENotFound;
    });
    mq(kMqAttach, [](KernelState& k, CoreIpcFile*, void* a) {
        const uint32_t proc = static_cast<MessageQCmd*>(a)->args[0] & 0xFFFF;
        return proc < uint32_t(k.mpCfg.numProcessors) ? kSOk : kEInvalidArg;
    });
    mq(kMqDetach, [](KernelState& k, CoreIpcFile*, void* a) {
        const uint32_t proc = static_cast<MessageQCmd*>(a)->args[0] & 0xFFFF;
        return proc < uint32_t(k.mpCfg.numProcessors) ? kSOk : kEInvalidArg;
    });
    mq(kMqSharedMemReq, [](KernelState&, CoreIpcFile*, void* a) {
        static_cast<MessageQCmd*>(a)->args[1] = kMsgQSharedMemBytes;
        return kSOk;
    });
    mq(kMqGet, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<MessageQCmd*>(a);
        return k.msgGet(c->args[0], c->args[1], &c->args[2]);
    });
    mq(kMqUnblock, [](KernelState& k, CoreIpcFile*, void* a) {
        // The count lasts until a msgGet takes it, so an unblock sent before the reader starts to
        // wait is not lost.
        std::lock_guard<std::mutex> g(k.mu);
        auto it = k.msgQueues.find(static_cast<MessageQCmd*>(a)->args[0]);
        if (it == k.msgQueues.end())
            return kEInvalidArg;
        ++it->second.unblocks;
        k.msgCv.notify_all();
        return kSOk;
    });
}

// ---- ListMP ---------------------------------------------------------------------
int32_t KernelState::listCreateLocked(const std::string& name, uint32_t sp, uint16_t regionId, uint32_t gate, uint32_t* knl)
{
    if (!name.empty())
        for (const auto& [h, l] : lists)
            if (l.name == name)
                return kEFail;  // the name is taken
    // Gate 0 means no gate; any other handle has to exist now, as listOp will look it up on each
    // operation.
    if (gate && !gates.count(gate))
        return kEInvalidArg;
    ListMPState l;
    l.name = name;
    l.gate = gate;
    // placeLocked settles the record's address and reports in recordHeap the heap it must be freed
    // to, zero meaning none. The error below depends on who chose the place: with no pointer given
    // the placement found no memory, while a given pointer was itself bad.
    l.srptr = placeLocked(sp, regionId, kListRecordSize, &l.recordHeap);
    if (l.srptr == kInvalidSRPtr)
        return sp == kInvalidSRPtr ? kEMemory : kEInvalidArg;
    // The open-by-address command finds a list by its record address, so two lists must not share
    // one. The final address is known only after placement, which is why a record taken from a
    // heap has to be given back before failing.
    for (const auto& [h, other] : lists)
        if (other.srptr == l.srptr) {
            if (l.recordHeap)
                heapFreeLocked(l.recordHeap, l.srptr);
            return kEFail;  // a list already lives there
        }
    // The record is only zeroed; the elements are kept in l.elems, and the list commands below
    // work on that.
    if (void* rec = ksr(l.srptr, kListRecordSize))
        std::memset(rec, 0, kListRecordSize);
    l.opens = 1;
    *knl = newHandle();
    lists[*knl] = std::move(l);
    return kSOk;
}

// Runs op with both the list's gate and mu held, in three steps: find the gate under mu, enter it
// without mu, then take mu again for op. Waiting at a gate with mu held would stall the handlers
// that need mu in the meantime. As op runs under mu, it must not lock mu or call listOp.
int32_t KernelState::listOp(uint32_t knl, const std::function<int32_t(ListMPState&)>& op)
{
    // The shared_ptr keeps the gate object alive through gateLeave even if its entry leaves gates
    // meanwhile.
    std::shared_ptr<Gate> g;
    {
        std::lock_guard<std::mutex> l(mu);
        auto it = lists.find(knl);
        if (it == lists.end())
            return kEInvalidArg;
        if (it->second.gate) {
            auto gi = gates.find(it->second.gate);
            if (gi != gates.end())
                g = gi->second;
        }
    }
    uint32_t key = 0;
    if (g)
        gateEnter(g, &key);
    int32_t st;
    {
        std::lock_guard<std::mutex> l(mu);
        // The list may have been deleted while this call waited at the gate, so the handle is
        // looked up again and the first iterator is not reused.
        auto it = lists.find(knl);
        st = it == lists.end() ? kEInvalidArg : op(it->second);
    }
    // Reached whether op ran or the list was gone, so an entered gate is left on both paths, with
    // the key that gateEnter filled in.
    if (g)
        gateLeave(g, key);
    return st;
}

// release, take, put and step are lambdas that return handlers, with a bool choosing the mode or
// direction. Commands on elements go through listOp; those that create, find or drop lists take
// k.mu directly.
void KernelState::addListMP()
{
    auto lm = [this](uint32_t nr, Handler h) { add(Module::ListMP, listCmd(nr), false, std::move(h)); };
    lm(kNrGetConfig, [](KernelState&, CoreIpcFile*, void* a) {
        auto* cfg = user<ListMPConfigWire>(static_cast<ListMPCmd*>(a)->args[0]);
        if (!cfg)
            return kEInvalidArg;
        *cfg = ListMPConfigWire{64, 32};
        return kSOk;
    });
    lm(kNrSetup, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    lm(kNrDestroy, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    lm(kNrParamsInit, [](KernelState&, CoreIpcFile*, void* a) {
        auto* p = user<ListMPParamsWire>(static_cast<ListMPCmd*>(a)->args[0]);
        if (!p)
            return kEInvalidArg;
        *p = ListMPParamsWire{0, 0, 0, 0, 0};
        return kSOk;
    });
    lm(kNrCreate, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<ListMPCmd*>(a);
        auto* p = user<ListMPParamsWire>(c->args[1]);
        if (!p)
            return kEInvalidArg;
        std::string name;
        if (c->args[2] && !userString(p->name, c->args[2], &name))
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        return k.listCreateLocked(name, c->args[3], p->regionId, c->args[4], &c->args[0]);
    });
    // The flag tells delete from close. Close only lowers the open count, and the list stays even
    // at 0; delete erases it whatever the count is.
    auto release = [](bool remove) {
        return [remove](KernelState& k, CoreIpcFile*, void* a) {
            std::lock_guard<std::mutex> g(k.mu);
            auto it = k.lists.find(static_cast<ListMPCmd*>(a)->args[0]);
            if (it == k.lists.end())
                return kEInvalidArg;
            if (!remove) {
                // opens is unsigned, so the test stops an extra close from wrapping 0 to
                // 4294967295.
                if (it->second.opens)
                    --it->second.opens;
                return kSOk;
            }
            // Only a record that came from a heap is freed; one without a heap is left where it
            // is.
            if (it->second.recordHeap)
                k.heapFreeLocked(it->second.recordHeap, it->second.srptr);
            k.lists.erase(it);
            return kSOk;
        };
    };
    lm(kNrDelete, release(true));
    lm(kNrClose, release(false));
    lm(kNrOpen, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<ListMPCmd*>(a);
        std::string name;
        if (!userString(c->args[2], c->args[1], &name) || name.empty())
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        for (auto& [h, l] : k.lists)
            if (l.name == name) {
                ++l.opens;
                c->args[0] = h;
                return kSOk;
            }
        return kENotFound;
    });
    lm(kLmOpenByAddr, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<ListMPCmd*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        for (auto& [h, l] : k.lists)
            if (c->args[1] != kInvalidSRPtr && l.srptr == c->args[1]) {
                ++l.opens;
                c->args[0] = h;
                return kSOk;
            }
        return kENotFound;
    });
    lm(kLmEmpty, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<ListMPCmd*>(a);
        return k.listOp(c->args[0], [c](ListMPState& l) {
            c->args[1] = l.elems.empty() ? 1 : 0;
            return kSOk;
        });
    });
    // The flag is captured by value because the returned handler outlives this call. An empty list
    // is not an error: the request succeeds and args[1] is kInvalidSRPtr.
    auto take = [](bool head) {
        return [head](KernelState& k, CoreIpcFile*, void* a) {
            auto* c = static_cast<ListMPCmd*>(a);
            return k.listOp(c->args[0], [c, head](ListMPState& l) {
                c->args[1] = kInvalidSRPtr;
                if (l.elems.empty())
                    return kSOk;
                c->args[1] = head ? l.elems.front() : l.elems.back();
                if (head)
                    l.elems.pop_front();
                else
                    l.elems.pop_back();
                return kSOk;
            });
        };
    };
    lm(kLmGetHead, take(true));
    lm(kLmGetTail, take(false));
    auto put = [](bool head) {
        return [head](KernelState& k, CoreIpcFile*, void* a) {
            auto* c = static_cast<ListMPCmd*>(a);
            uint32_t phys;
            // Only the answer of physOf matters; phys itself is not used. A pointer that does not
            // resolve is refused before the gate is entered.
            if (!k.physOf(c->args[1], &phys))
                return kEInvalidArg;
            return k.listOp(c->args[0], [c, head](ListMPState& l) {
                // Remove, insert and step find elements by value, so a pointer may be on a list
                // only once; if it were there twice, stepping on from the second copy would resume
                // after the first.
                if (std::find(l.elems.begin(), l.elems.end(), c->args[1]) != l.elems.end())
                    return kEInvalidArg;  // already on the list
                if (head)
                    l.elems.push_front(c->args[1]);
                else
                    l.elems.push_back(c->args[1]);
                return kSOk;
            });
        };
    };
    lm(kLmPutHead, put(true));
    lm(kLmPutTail, put(false));
    lm(kLmInsert, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<ListMPCmd*>(a);
        uint32_t phys;
        if (!k.physOf(c->args[1], &phys))
            return kEInvalidArg;
        return k.listOp(c->args[0], [c](ListMPState& l) {
            // args[1] is the new element and args[2] the one it goes in front of. With A, B on the
            // list, inserting X at B gives A, X, B; a missing B or an X already present is refused
            // and the list stays as it was.
            auto cur = std::find(l.elems.begin(), l.elems.end(), c->args[2]);
            if (cur == l.elems.end() || std::find(l.elems.begin(), l.elems.end(), c->args[1]) != l.elems.end())
                return kEInvalidArg;
            l.elems.insert(cur, c->args[1]);
            return kSOk;
        });
    });
    lm(kLmRemove, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<ListMPCmd*>(a);
        return k.listOp(c->args[0], [c](ListMPState& l) {
            auto it = std::find(l.elems.begin(), l.elems.end(), c->args[1]);
            if (it == l.elems.end())
                return kEInvalidArg;
            l.elems.erase(it);
            return kSOk;
        });
    });
    // No cursor is kept: the caller passes the current element in args[1] and gets its neighbour
    // in args[2]. Starting with kInvalidSRPtr gives the first element, or the last when going
    // back, so on A, B, C repeated next calls return A, B, C and then kInvalidSRPtr, which ends
    // the walk.
    auto step = [](bool next) {
        return [next](KernelState& k, CoreIpcFile*, void* a) {
            auto* c = static_cast<ListMPCmd*>(a);
            return k.listOp(c->args[0], [c, next](ListMPState& l) {
                c->args[2] = kInvalidSRPtr;
                if (l.elems.empty())
                    return kSOk;
                if (c->args[1] == kInvalidSRPtr) {
                    c->args[2] = next ? l.elems.front() : l.elems.back();
                    return kSOk;
                }
                // If the current element was taken off between two steps, it is not found here and
                // the walk stops with kEInvalidArg.
                auto it = std::find(l.elems.begin(), l.elems.end(), c->args[1]);
                if (it == l.elems.end())
                    return kEInvalidArg;
                // The std:: prefix is needed, as the captured bool hides the name next. At either
                // end neither branch applies and args[2] keeps kInvalidSRPtr.
                if (next && std::next(it) != l.elems.end())
                    c->args[2] = *std::next(it);
                else if (!next && it != l.elems.begin())
                    c->args[2] = *std::prev(it);
                return kSOk;
            });
        };
    };
    lm(kLmNext, step(true));
    lm(kLmPrev, step(false));
    lm(kLmSharedMemReq, [](KernelState&, CoreIpcFile*, void* a) {
        static_cast<ListMPCmd*>(a)->args[1] = kListRecordSize;
        return kSOk;
    });
}

// ---- ProcMgr --------------------------------------------------------------------
namespace {

// Goes from handle to processor id to that processor's image, giving null when either step fails.
// Callers hold k.mu, since open and close change procHandles. procId may be null and is written
// only on success, so it must be read only after the image has been tested.
const CoreImage* imageOf(KernelState& k, uint32_t handle, uint16_t* procId)
{
    auto h = k.procHandles.find(handle);
    if (h == k.procHandles.end())
        return nullptr;
    auto img = k.opt.cores.find(h->second);
    if (img == k.opt.cores.end())
        return nullptr;
    if (procId)
        *procId = h->second;
    return &img->second;
}

// Physical address of a slave address inside the core's memory, len bytes long.
bool slaveToPhys(const CoreImage& img, uint32_t slave, uint32_t len, uint32_t* phys)
{
    // The whole range must lie in one memory. Sums are in 64 bits so that an end past 4 GiB does
    // not wrap: slave 0xFFFFF000 with len 0x2000 ends at 0x100001000, not 0x1000. With slaveVirt
    // 0x80000000, phys 0x90000000 and size 0x2000, slave 0x80001000 and len 0x1000 just fit and
    // give 0x90001000.
    for (const auto& m : img.memory)
        if (slave >= m.slaveVirt && uint64_t(slave) + len <= uint64_t(m.slaveVirt) + m.size) {
            *phys = m.phys + (slave - m.slaveVirt);
            return true;
        }
    return false;
}

}  // namespace

// Open or create makes a handle, commands on a processor resolve it to a processor id, and state
// and open counts live in k.procs under that id. Several handles can name one processor and so see
// the same state. Memory layout, symbols and file ids come from the images in k.opt.cores, which
// are only read here.
void KernelState::addProcMgr()
{
    auto pm = [this](uint32_t cmd, Handler h) { add(Module::ProcMgr, cmd, true, std::move(h)); };
    using W1 = ProcMgrCmd<1>;
    using W2 = ProcMgrCmd<2>;
    using W3 = ProcMgrCmd<3>;
    using W4 = ProcMgrCmd<4>;
    pm(kCmdProcGetConfig, [](KernelState&, CoreIpcFile*, void* a) {
        auto* cfg = user<ProcMgrConfigWire>(static_cast<W1*>(a)->w[0]);
        if (!cfg)
            return kEInvalidArg;
        *cfg = ProcMgrConfigWire{0, 0, 0};
        return kSOk;
    });
    pm(kCmdProcSetup, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* cfg = user<ProcMgrConfigWire>(static_cast<W1*>(a)->w[0]);
        // Stays empty when there is no record, no text or a zero length, and the empty text then
        // replaces what was stored before.
        std::string params;
        // The parameter text is the driver's own; it is kept as it came.
        if (cfg && cfg->params && cfg->paramsLen && !userString(cfg->params, cfg->paramsLen, &params))
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        k.procMgrParams = params;
        return kSOk;
    });
    pm(kCmdProcSetup2, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    pm(kCmdProcDestroy, [](KernelState&, CoreIpcFile*, void*) { return kSOk; });
    pm(kCmdProcParamsInit, [](KernelState&, CoreIpcFile*, void* a) {
        auto* p = user<uint32_t>(static_cast<W2*>(a)->w[1]);
        if (!p)
            return kEInvalidArg;
        std::memset(p, 0, 12);
        return kSOk;
    });
    // Shared by open and create, whose command blocks are different types; each passes pointers to
    // its own output fields. The host's id is refused even if it has an image. Each success makes
    // a new handle, so opening one core twice gives two handles and an open count of 2.
    auto openLike = [](KernelState& k, uint16_t procId, uint16_t* maxRegions, uint32_t* handle) {
        std::lock_guard<std::mutex> g(k.mu);
        if (!k.opt.cores.count(procId) || procId == k.opt.hostProcId)
            return kEInvalidArg;
        *maxRegions = k.opt.procMgrMaxMemoryRegions;
        *handle = k.newHandle();
        k.procHandles[*handle] = procId;
        ++k.procs[procId].opens;
        return kSOk;
    };
    pm(kCmdProcOpen, [openLike](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<ProcMgrOpenCmd*>(a);
        return openLike(k, c->procId, &c->maxMemoryRegions, &c->handle);
    });
    pm(kCmdProcCreate, [openLike](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<ProcMgrCreateCmd*>(a);
        return openLike(k, c->procId, &c->maxMemoryRegions, &c->handle);
    });
    // Ends one handle; others on the same processor stay valid, and its state is left as it is.
    // The count is lowered before the erase because the iterator holds the processor id.
    auto closeLike = [](KernelState& k, CoreIpcFile*, void* a) {
        std::lock_guard<std::mutex> g(k.mu);
        auto it = k.procHandles.find(static_cast<W1*>(a)->w[0]);
        if (it == k.procHandles.end())
            return kEInvalidArg;
        auto& ps = k.procs[it->second];
        if (ps.opens)
            --ps.opens;
        k.procHandles.erase(it);
        return kSOk;
    };
    pm(kCmdProcClose, closeLike);
    pm(kCmdProcDelete, closeLike);
    // Takes k.mu itself, so paramsOut must call it with the lock free.
    auto known = [](KernelState& k, uint32_t handle) {
        std::lock_guard<std::mutex> g(k.mu);
        return k.procHandles.count(handle) ? kSOk : kEInvalidArg;
    };
    auto paramsOut = [known](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<W2*>(a);
        auto* p = user<uint32_t>(c->w[1]);
        if (!p)
            return kEInvalidArg;
        // Handle 0 skips the check; any other handle must be open.
        if (c->w[0] && known(k, c->w[0]) != kSOk)
            return kEInvalidArg;
        std::memset(p, 0, 8);
        return kSOk;
    };
    pm(kCmdProcGetAttachParams, paramsOut);
    pm(kCmdProcGetStartParams, paramsOut);
    // kProcStateUnknown here means leave the state alone, so attach, detach and control only check
    // the handle, while start and stop store a new state.
    auto setState = [](uint32_t state) {
        return [state](KernelState& k, CoreIpcFile*, void* a) {
            std::lock_guard<std::mutex> g(k.mu);
            auto it = k.procHandles.find(static_cast<W1*>(a)->w[0]);
            if (it == k.procHandles.end())
                return kEInvalidArg;
            if (state != kProcStateUnknown)
                k.procs[it->second].state = state;
            return kSOk;
        };
    };
    pm(kCmdProcAttach, setState(kProcStateUnknown));
    pm(kCmdProcDetach, setState(kProcStateUnknown));
    pm(kCmdProcStart, setState(kProcStateRunning));
    pm(kCmdProcStop, setState(kProcStateReset));
    pm(kCmdProcControl, setState(kProcStateUnknown));
    pm(kCmdProcLoad, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<ProcMgrCmd<7>*>(a);
        std::string path;
        // The path must not be empty, but no file is opened: the load stands for the image
        // configured for the core, whose fileId goes back in w[6] for unload and symbol lookups.
        if (!userString(c->w[1], c->w[2], &path) || path.empty())
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        uint16_t procId;
        const CoreImage* img = imageOf(k, c->w[0], &procId);
        if (!img)
            return kEInvalidArg;
        k.procs[procId].state = kProcStateLoaded;
        c->w[6] = img->fileId;
        return kSOk;
    });
    pm(kCmdProcUnload, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<W2*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        uint16_t procId;
        const CoreImage* img = imageOf(k, c->w[0], &procId);
        // The caller must hand back the fileId that load returned, so an unload naming another
        // file changes nothing.
        if (!img || c->w[1] != img->fileId)
            return kEInvalidArg;
        k.procs[procId].state = kProcStateReset;
        return kSOk;
    });
    pm(kCmdProcGetState, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<W2*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        auto it = k.procHandles.find(c->w[0]);
        if (it == k.procHandles.end())
            return kEInvalidArg;
        c->w[1] = k.procs[it->second].state;
        return kSOk;
    });
    // One body for both directions. w[1] is an address as the core sees it, w[2] the length and
    // w[3] the caller's buffer. The address is translated twice, from slave to physical by the
    // core's memory table and from physical to a usable pointer by kphys. Both steps are given the
    // full length and must succeed before a byte is copied.
    auto rw = [](bool write) {
        return [write](KernelState& k, CoreIpcFile*, void* a) {
            auto* c = static_cast<W4*>(a);
            void* buf = fromU32(c->w[3]);
            if (!buf)
                return kEInvalidArg;
            std::lock_guard<std::mutex> g(k.mu);
            const CoreImage* img = imageOf(k, c->w[0], nullptr);
            uint32_t phys;
            if (!img || !slaveToPhys(*img, c->w[1], c->w[2], &phys))
                return kEInvalidArg;
            void* mem = k.kphys(phys, c->w[2]);
            if (!mem)
                return kEInvalidArg;
            if (write)
                std::memcpy(mem, buf, c->w[2]);
            else
                std::memcpy(buf, mem, c->w[2]);
            return kSOk;
        };
    };
    pm(kCmdProcRead, rw(false));
    pm(kCmdProcWrite, rw(true));
    pm(kCmdProcGetSymbolAddress, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<W4*>(a);
        const char* s = user<const char>(c->w[2]);
        if (!s)
            return kEInvalidArg;
        // strnlen stops at 256, so a missing terminator does not carry the read further, and a
        // longer name is looked up by its first 256 characters.
        const std::string name(s, strnlen(s, 256));
        std::lock_guard<std::mutex> g(k.mu);
        const CoreImage* img = imageOf(k, c->w[0], nullptr);
        if (!img || c->w[1] != img->fileId)
            return kEInvalidArg;
        auto sym = img->symbols.find(name);
        if (sym == img->symbols.end())
            return kENotFound;
        c->w[3] = sym->second;
        return kSOk;
    });
    // No mapping is set up. Map copies the physical address into the kernel address slot of the
    // caller's record, and unmap only makes the checks.
    auto mapLike = [](bool map) {
        return [map](KernelState& k, CoreIpcFile*, void* a) {
            auto* c = static_cast<W4*>(a);
            auto* info = user<ProcMgrAddrInfo>(c->w[2]);
            if (!info || c->w[3] >= kProcAddrTypes)
                return kEInvalidArg;
            std::lock_guard<std::mutex> g(k.mu);
            if (!k.procHandles.count(c->w[0]))
                return kEInvalidArg;
            if (map)
                info->addr[kAddrMasterKnlVirt] = info->addr[kAddrMasterPhys];  // the kernel's view is flat
            return kSOk;
        };
    };
    pm(kCmdProcMap, mapLike(true));
    pm(kCmdProcUnmap, mapLike(false));
    pm(kCmdProcGetProcInfo, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<W3*>(a);
        auto* head = user<ProcMgrProcInfoHead>(c->w[1]);
        if (!head)
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        const CoreImage* img = imageOf(k, c->w[0], nullptr);
        if (!img)
            return kEInvalidArg;
        // w[2] is the number of entries the caller asks for, and the loop below writes that many.
        // With w[2] at 4 and two memories, entries 0 and 1 are filled, 2 and 3 are zeroed, and
        // numMemEntries is 2; with w[2] at 1, only the first memory is reported.
        const uint32_t n = std::min<uint32_t>(c->w[2], static_cast<uint32_t>(img->memory.size()));
        head->procType = 0;
        head->bootMode = 0;
        head->numMemEntries = static_cast<uint16_t>(n);
        // The entries follow the head directly in the caller's buffer, which must therefore hold
        // the head and w[2] entries.
        auto* entries = reinterpret_cast<ProcMgrMappedEntry*>(reinterpret_cast<char*>(head) + sizeof *head);
        for (uint32_t i = 0; i < c->w[2]; ++i) {
            // Starts zeroed, so fields not set below and entries past n reach the caller as zero,
            // not as leftover stack contents.
            ProcMgrMappedEntry e{};
            if (i < n) {
                const CoreMemory& m = img->memory[i];
                e.info.addr[kAddrMasterKnlVirt] = m.phys;
                e.info.addr[kAddrMasterUsrVirt] = 0xFFFFFFFFu;
                e.info.addr[kAddrMasterPhys] = m.phys;
                e.info.addr[kAddrSlaveVirt] = m.slaveVirt;
                e.info.addr[kAddrSlavePhys] = m.phys;
                e.info.size = m.size;
                e.srcAddrType = kAddrMasterPhys;
                e.mapMask = 1;
                e.inUse = 1;
            }
            // memcpy is used because the place after the head need not be aligned for the entry
            // type.
            std::memcpy(&entries[i], &e, sizeof e);
        }
        return kSOk;
    });
    pm(kCmdProcGetSectionInfo, [](KernelState&, CoreIpcFile*, void*) { return kENotFound; });
    pm(kCmdProcGetSectionData, [](KernelState&, CoreIpcFile*, void*) { return kENotFound; });
    pm(kCmdProcGetLoadedFileId, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<W2*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        const CoreImage* img = imageOf(k, c->w[0], nullptr);
        if (!img)
            return kEInvalidArg;
        c->w[1] = img->fileId;
        return kSOk;
    });
}

// ---- Ipc --------------------------------------------------------------------------
void KernelState::addIpc()
{
    auto ic = [this](uint32_t nr, Handler h) { add(Module::Ipc, ipcCmd(nr), false, std::move(h)); };
    ic(kIpcControl, [](KernelState& k, CoreIpcFile*, void* a) {
        const uint32_t proc = static_cast<IpcCmd*>(a)->args[0] & 0xFFFF;
        return proc < uint32_t(k.mpCfg.numProcessors) ? kSOk : kEInvalidArg;
    });
    ic(kIpcWriteConfig, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<IpcCmd*>(a);
        const auto* p = user<const uint8_t>(c->args[2]);
        if (!p || c->args[3] > 0x10000)
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        // The key is the low 16 bits of args[0] together with args[1]. assign replaces the whole
        // old value, so a shorter write leaves no tail of the earlier one. The limit above lets
        // through lengths up to and including 65536.
        k.ipcConfigs[{static_cast<uint16_t>(c->args[0]), c->args[1]}].assign(p, p + c->args[3]);
        return kSOk;
    });
    ic(kIpcReadConfig, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<IpcCmd*>(a);
        auto* p = user<uint8_t>(c->args[2]);
        if (!p)
            return kEInvalidArg;
        std::lock_guard<std::mutex> g(k.mu);
        auto it = k.ipcConfigs.find({static_cast<uint16_t>(c->args[0]), c->args[1]});
        if (it == k.ipcConfigs.end())
            return kENotFound;
        // The smaller size wins: 100 stored bytes read with room for 64 give 64, and with room for
        // 200 give 100, with the rest of the buffer untouched.
        std::memcpy(p, it->second.data(), std::min<size_t>(c->args[3], it->second.size()));
        return kSOk;
    });
    ic(kIpcAddTerminateEvent, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<IpcCmd*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        // The key is args[0] with the low 16 bits of args[2]; adding the same pair again
        // overwrites the value.
        k.terminateEvents[{c->args[0], static_cast<uint16_t>(c->args[2])}] = c->args[3];
        return kSOk;
    });
    ic(kIpcRemoveTerminateEvent, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<IpcCmd*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        // The second half of the key comes from args[1] here, not from args[2] as when adding.
        // Removing an absent pair still succeeds.
        k.terminateEvents.erase({c->args[0], static_cast<uint16_t>(c->args[1])});
        return kSOk;
    });
    ic(kIpcRuntimeId, [](KernelState& k, CoreIpcFile*, void* a) {
        auto* c = static_cast<IpcCmd*>(a);
        std::lock_guard<std::mutex> g(k.mu);
        // The increment happens under mu, so two callers at the same time get different ids.
        c->args[1] = k.nextRuntimeId++;
        return kSOk;
    });
}

}  // namespace coreipc
