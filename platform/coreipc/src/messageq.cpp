// The MessageQ node.
#include "messageq.h"

#include "state.h"

#include <cstdio>

namespace coreipc {

namespace {

// Passed to the heap as the alignment of each message block, so a block starts on an 8-byte
// boundary.
constexpr uint32_t kMsgAlign = 8;
constexpr uint32_t kMsgQSharedMemBytes = 128;
constexpr int32_t kEMqStaticMsg = -18;

}  // namespace

// Pairs command numbers with handlers that unpack the request words and call the methods the cores
// use too, such as create, put and get. Those methods take mu_ themselves, so a handler that calls
// one must not hold it: std::mutex is not recursive. Attach and detach share one handler, which
// only checks the processor id.
const CommandTable<MessageQ>& MessageQ::commands()
{
    static const CommandTable<MessageQ> table = {
        {msgqCmd(kNrGetConfig), &MessageQ::getConfig},
        {msgqCmd(kNrSetup), &MessageQ::accept},
        {msgqCmd(kNrDestroy), &MessageQ::accept},
        {msgqCmd(kNrParamsInit), &MessageQ::paramsInit},
        {msgqCmd(kNrCreate), &MessageQ::createQueue},
        {msgqCmd(kNrDelete), &MessageQ::deleteQueue},
        {msgqCmd(kNrOpen), &MessageQ::open},
        {msgqCmd(kNrClose), &MessageQ::accept},
        {msgqCmd(kMqCount), &MessageQ::count},
        {msgqCmd(kMqAlloc), &MessageQ::allocMsg},
        {msgqCmd(kMqFree), &MessageQ::freeMsg},
        {msgqCmd(kMqPut), &MessageQ::putMsg},
        {msgqCmd(kMqRegisterHeap), &MessageQ::registerHeapId},
        {msgqCmd(kMqUnregisterHeap), &MessageQ::unregisterHeapId},
        {msgqCmd(kMqAttach), &MessageQ::attach},
        {msgqCmd(kMqDetach), &MessageQ::attach},
        {msgqCmd(kMqSharedMemReq), &MessageQ::sharedMemReq},
        {msgqCmd(kMqGet), &MessageQ::getMsg},
        {msgqCmd(kMqUnblock), &MessageQ::unblockQueue},
    };
    return table;
}

// Queues are keyed by handle, so a lookup by id walks them. The caller holds mu_, and the pointer
// is good only while it does, since remove can erase the queue.
MessageQ::Queue* MessageQ::byIdLocked(uint32_t queueId)
{
    for (auto& [h, q] : queues_)
        if (q.queueId == queueId)
            return &q;
    return nullptr;
}

// ---- queues and messages ----------------------------------------------------------------
int32_t MessageQ::create(uint16_t procId, const std::string& name, uint32_t* queue, uint32_t* queueId)
{
    std::lock_guard<std::mutex> g(mu_);
    // Unnamed queues may repeat; they are reached by id or handle only, as find never matches an
    // empty name.
    if (!name.empty())
        for (const auto& [h, q] : queues_)
            if (q.name == name)
                return kEFail;  // the name is taken
    Queue q;
    q.name = name;
    // A processor's counter starts at 0, the value the map gives a new entry. The reference lets
    // the search below advance the stored counter.
    uint16_t& next = nextIndex_[procId];
    // Indexes of deleted queues are not reused while a queue holds them.
    for (uint32_t tries = 0; tries < 0xFFFF; ++tries, ++next)
        if (next != kMqInvalidQueue && !byIdLocked((uint32_t(procId) << 16) | next))
            break;
    // Processor id in the high half, index in the low: processor 2 with index 5 gives 0x00020005,
    // and the next search starts at 6.
    q.queueId = (uint32_t(procId) << 16) | next++;
    *queueId = q.queueId;
    *queue = k_.newHandle();
    queues_[*queue] = std::move(q);
    return kSOk;
}

int32_t MessageQ::remove(uint32_t queue, const uint16_t* owner)
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = queues_.find(queue);
    if (it == queues_.end() || (owner && (it->second.queueId >> 16) != *owner))
        return kEInvalidArg;
    // Free before the erase, while the deque still exists. The result is ignored, so a static
    // message is just dropped from the queue.
    for (uint32_t sp : it->second.msgs)
        freeLocked(sp);
    queues_.erase(it);
    // Waiters in get wake, find the handle gone and return kEInvalidArg instead of sleeping on.
    cv_.notify_all();
    return kSOk;
}

int32_t MessageQ::find(const std::string& name, uint32_t* queueId)
{
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [h, q] : queues_)
        if (!name.empty() && q.name == name) {
            *queueId = q.queueId;
            return kSOk;
        }
    return kENotFound;
}

int32_t MessageQ::unblock(uint32_t queue)
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = queues_.find(queue);
    if (it == queues_.end())
        return kEInvalidArg;
    // A count, not a flag: two unblocks release two get calls, and one made while nobody waits is
    // kept for the next get.
    ++it->second.unblocks;
    cv_.notify_all();
    return kSOk;
}

int32_t MessageQ::registerHeap(uint32_t heap, uint16_t heapId)
{
    std::lock_guard<std::mutex> g(mu_);
    // kMqStaticHeap cannot be registered, as freeLocked takes that id to mean there is nothing to
    // free.
    if (!k_.heaps.exists(heap) || heapId == kMqStaticHeap)
        return kEInvalidArg;
    if (heaps_.count(heapId))
        return kEFail;  // the id is taken
    heaps_[heapId] = heap;
    return kSOk;
}

uint32_t MessageQ::alloc(uint16_t procId, uint16_t heapId, uint32_t size)
{
    std::lock_guard<std::mutex> g(mu_);
    auto h = heaps_.find(heapId);
    if (h == heaps_.end() || size < sizeof(MessageQMsgHeader))
        return kInvalidSRPtr;
    const uint32_t sp = k_.heaps.alloc(h->second, size, kMsgAlign);
    auto* hdr = static_cast<MessageQMsgHeader*>(k_.regions.at(sp, sizeof(MessageQMsgHeader)));
    // A block may have been allocated and still not map to an address; it then goes back to its
    // heap so that it does not leak.
    if (!hdr) {
        if (sp != kInvalidSRPtr)
            k_.heaps.free(h->second, sp);
        return kInvalidSRPtr;
    }
    // Only the header is cleared; the payload keeps whatever the block held. Destination and reply
    // then get explicit invalid ids, because zero would name processor 0, queue 0.
    std::memset(hdr, 0, sizeof *hdr);
    hdr->msgSize = size;
    hdr->dstId = kMqInvalidQueue;
    hdr->dstProc = kInvalidProcId;
    hdr->replyId = kMqInvalidQueue;
    hdr->replyProc = kInvalidProcId;
    hdr->srcProc = procId;
    // freeLocked finds the heap again through this id, so it must stay intact while the message
    // travels.
    hdr->heapId = heapId;
    return sp;
}

int32_t MessageQ::freeLocked(uint32_t sp)
{
    auto* hdr = static_cast<MessageQMsgHeader*>(k_.regions.at(sp, sizeof(MessageQMsgHeader)));
    if (!hdr)
        return kEInvalidArg;
    if (hdr->heapId == kMqStaticHeap)
        return kEMqStaticMsg;  // a static message is never freed
    auto h = heaps_.find(hdr->heapId);
    if (h == heaps_.end())
        return kEInvalidArg;
    return k_.heaps.free(h->second, sp);
}

int32_t MessageQ::free(uint32_t msg)
{
    std::lock_guard<std::mutex> g(mu_);
    return freeLocked(msg);
}

int32_t MessageQ::put(uint32_t queueId, uint32_t sp)
{
    std::lock_guard<std::mutex> g(mu_);
    auto* hdr = static_cast<MessageQMsgHeader*>(k_.regions.at(sp, sizeof(MessageQMsgHeader)));
    if (!hdr)
        return kEInvalidArg;
    // The queue is looked up before the header is written, so a failed put leaves the message
    // unchanged.
    Queue* q = byIdLocked(queueId);
    if (!q)
        return kENotFound;
    hdr->dstId = static_cast<uint16_t>(queueId & 0xFFFF);
    hdr->dstProc = static_cast<uint16_t>(queueId >> 16);
    hdr->seqNum = ++seq_;
    q->msgs.push_back(sp);
    // The get calls share one condition variable, so notify_one could wake a waiter of another
    // queue and leave the right one asleep.
    cv_.notify_all();
    return kSOk;
}

int32_t MessageQ::get(uint32_t queue, uint32_t timeoutMs, uint32_t* sp)
{
    *sp = kInvalidSRPtr;
    std::unique_lock<std::mutex> l(mu_);
    // A deleted queue also counts as ready, or a waiter on it would sleep until its timeout or for
    // ever.
    auto ready = [&] {
        auto it = queues_.find(queue);
        return it == queues_.end() || !it->second.msgs.empty() || it->second.unblocks > 0;
    };
    if (!queues_.count(queue))
        return kEInvalidArg;
    // With a timeout of 0 wait_for tests ready and returns at once, which makes get a poll.
    if (timeoutMs == kMqWaitForever)
        cv_.wait(l, ready);
    else if (!cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), ready))
        return kEMqTimeout;
    // The wait gives up mu_, so the queue is looked up afresh.
    auto it = queues_.find(queue);
    if (it == queues_.end())
        return kEInvalidArg;  // deleted while waiting
    // Unblocks go before messages: with one of each pending, this call returns kEMqUnblocked and
    // the message stays for the next.
    if (it->second.unblocks > 0) {
        --it->second.unblocks;
        return kEMqUnblocked;
    }
    *sp = it->second.msgs.front();
    it->second.msgs.pop_front();
    return kSOk;
}

// ---- handlers -----------------------------------------------------------------------
// Words: queue handle, then per command (name, parameters, name length, queue id; ...).
int32_t MessageQ::getConfig(const Request& r) { return putRecord(r.word(0), MessageQConfigWire{0, 8, 0, 64, 32}); }
int32_t MessageQ::paramsInit(const Request& r) { return putRecord(r.word(1), MessageQParamsWire{0, 0}); }

int32_t MessageQ::createQueue(const Request& r)
{
    auto& c = r.as<MessageQCmd>();
    std::string name;
    // A length of 0 means no name, and the name pointer is then not read.
    if (c.args[3] && !userString(c.args[1], c.args[3], &name))
        return kEInvalidArg;
    auto* p = user<MessageQParamsWire>(c.args[2]);
    if (p && p->synchronizer)
        return kEInvalidArg;
    return create(k_.opt.hostProcId, name, &c.args[0], &c.args[4]);
}

int32_t MessageQ::deleteQueue(const Request& r) { return remove(r.word(0), nullptr); }

int32_t MessageQ::open(const Request& r)
{
    auto& c = r.as<MessageQCmd>();
    std::string name;
    if (!userString(c.args[0], c.args[2], &name) || name.empty())
        return kEInvalidArg;
    return find(name, &c.args[1]);
}

int32_t MessageQ::count(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = queues_.find(r.word(0));
    if (it == queues_.end())
        return kEInvalidArg;
    r.word(1) = static_cast<uint32_t>(it->second.msgs.size());
    return kSOk;
}

int32_t MessageQ::allocMsg(const Request& r)
{
    r.word(2) = alloc(k_.opt.hostProcId, static_cast<uint16_t>(r.word(0) & 0xFFFF), r.word(1));
    return kSOk;  // no block: the pointer is invalid, the request succeeded
}

int32_t MessageQ::freeMsg(const Request& r) { return free(r.word(0)); }
int32_t MessageQ::putMsg(const Request& r) { return put(r.word(0), r.word(1)); }
int32_t MessageQ::registerHeapId(const Request& r) { return registerHeap(r.word(0), static_cast<uint16_t>(r.word(1) & 0xFFFF)); }

int32_t MessageQ::unregisterHeapId(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    return heaps_.erase(static_cast<uint16_t>(r.word(0) & 0xFFFF)) ? kSOk : kENotFound;
}

// Attach and detach name a processor.
int32_t MessageQ::attach(const Request& r) { return k_.multiProc.valid(r.word(0) & 0xFFFF) ? kSOk : kEInvalidArg; }

int32_t MessageQ::sharedMemReq(const Request& r)
{
    r.word(1) = kMsgQSharedMemBytes;
    return kSOk;
}

int32_t MessageQ::getMsg(const Request& r) { return get(r.word(0), r.word(1), &r.word(2)); }
int32_t MessageQ::unblockQueue(const Request& r) { return unblock(r.word(0)); }

}  // namespace coreipc

namespace coreipc {

void MessageQ::snapshot(std::vector<std::string>* out)
{
    std::lock_guard<std::mutex> g(mu_);
    char id[16];
    for (const auto& [h, q] : queues_) {
        std::snprintf(id, sizeof id, "0x%08x", q.queueId);
        out->push_back(q.name + " id " + id);
    }
}

}  // namespace coreipc
