// The DSP's remote procedure execution: the list of servers, the root server
// and the server instances, each on its own queue and thread.
#include "cores/rpx_server.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace cores {

using namespace rpx;

namespace {

// Answers remote calls that arrive as messages. Servers registered by name are kept in a shared
// list; a root thread takes the query and create messages, and a successful create copies the list
// entry, runs its create function and starts a thread that serves control, process and delete for
// the new handle. Results are written into the received message itself, which is then sent back or
// freed. gListLock guards the server list, lock_ the instances and gServiceLock the one service.
// Uninstalling ends the root thread first, then the instances.
constexpr uint32_t kStatusEnd = offsetof(MsgHead, status) + sizeof(int32_t);

std::mutex gListLock;
// Servers may be registered by start-up code that runs before this unit's
// statics are built: the list is made on first use.
std::vector<DspServer>& serverList()
{
    static std::vector<DspServer> list;
    return list;
}

std::atomic<uint64_t> gRootRequests{0};
std::atomic<uint64_t> gInstanceRequests{0};

// The caller must hold gListLock for as long as it uses the returned pointer, since adding or
// erasing a server can move the entries.
const DspServer* findLocked(const std::string& name)
{
    for (const auto& s : serverList())
        if (s.name == name)
            return &s;
    return nullptr;
}

// The processor goes in the upper 16 bits and the queue index in the lower: replyProc 2 with
// replyId 5 gives 0x00020005.
uint32_t replyQueue(const MsgHead* h) { return (uint32_t(h->hdr.replyProc) << 16) | h->hdr.replyId; }

// Counts and sizes of a call against the server's entry.
int32_t checkCall(const MsgHead* h, uint32_t n, const uint16_t* sizes, int32_t countStatus, int32_t sizeStatus)
{
    // The count must match before the loop, which indexes both size arrays up to n.
    if (h->numArgs != n)
        return countStatus;
    uint32_t sum = sizeof(MsgHead);
    for (uint32_t i = 0; i < n; ++i) {
        // The sender's sizes must equal the registered ones after rounding, because callArgs steps
        // through the message by them.
        if (h->argSizes[i] != roundArg(sizes[i]))
            return sizeStatus;
        sum += h->argSizes[i];
    }
    // The message may be longer than its arguments need, but not shorter; otherwise the last
    // arguments would lie past its end.
    return h->hdr.msgSize < sum ? sizeStatus : kOk;
}

// Fills args with pointers into the message, so what a server writes through them travels back in
// the reply. Arguments lie back to back after the head: sizes 8 and 16 put args[1] 8 bytes after
// args[0]. Call it only after checkCall has accepted the message.
void callArgs(MsgHead* h, void** args)
{
    char* p = reinterpret_cast<char*>(h) + sizeof(MsgHead);
    for (uint32_t i = 0; i < h->numArgs && i < kMaxArgs; ++i) {
        args[i] = p;
        p += h->argSizes[i];
    }
}

// One created server. Its functions do not overlap: create runs on the root thread before the
// instance thread starts, calls run one by one on that thread, and remove runs there or, at
// shutdown, after the join.
struct Instance {
    uint32_t handle = 0;
    // A copy of the list entry, so unregistering the server leaves running instances working.
    DspServer server;
    void* state = nullptr;
    uint32_t knl = 0;
    uint32_t queueId = 0;
    bool done = false;  // deleted by its client; the queue is gone
    std::thread thread;
};

class RootService {
public:
    RootService(coreipc::CoreView& v, std::function<bool()> down) : v_(v), down_(std::move(down)) {}

    int32_t start()
    {
        char name[48];
        std::snprintf(name, sizeof name, kRootServerQueueFmt, int(v_.procId()));
        if (v_.msgqCreate(name, &knl_, &queueId_) != 0)
            return kEServerOpenInput;
        try {
            thread_ = std::thread([this] { runRoot(); });
        } catch (const std::system_error&) {
            // Without a thread nobody would serve the queue, so it is deleted and the failed start
            // leaves nothing behind.
            v_.msgqDelete(knl_);
            return kETaskCreate;
        }
        return kOk;
    }

    void stop()
    {
        // The root thread must be gone before the instances are collected, or it could still
        // create one or reap the same map.
        v_.msgqUnblock(knl_);
        thread_.join();
        v_.msgqDelete(knl_);
        std::map<uint32_t, std::unique_ptr<Instance>> instances;
        {
            std::lock_guard<std::mutex> g(lock_);
            for (auto& [h, inst] : instances_)
                if (!inst->done)
                    v_.msgqUnblock(inst->knl);
            // The joins below run on a local map without lock_: an instance thread in the middle
            // of a delete still needs that lock to finish.
            instances.swap(instances_);
        }
        for (auto& [h, inst] : instances) {
            if (inst->thread.joinable())
                inst->thread.join();
            // Read after the join, when the flag can no longer change. An instance deleted by its
            // client has already had its remove call and lost its queue, so neither is repeated.
            if (!inst->done) {
                callRemove(*inst);
                v_.msgqDelete(inst->knl);
            }
        }
    }

private:
    // Gives the message away: it is either put on the sender's queue or freed, so the caller must
    // not touch it afterwards. A replyId of 0xFFFF means that no reply is wanted.
    void reply(MsgHead* h)
    {
        if (h->hdr.replyId == 0xFFFF || v_.msgPut(replyQueue(h), h) != 0)
            v_.msgFree(h);
    }

    // Messages too short for the common part get a status only when it fits.
    bool headOk(MsgHead* h)
    {
        if (h->hdr.msgSize >= sizeof(MsgHead))
            return true;
        // kStatusEnd is the offset just past the status field, so a message cut off before that
        // point is left unwritten.
        if (h->hdr.msgSize >= kStatusEnd)
            h->status = kESystem;
        return false;
    }

    void runRoot()
    {
        for (;;) {
            void* m = nullptr;
            const int32_t st = v_.msgGet(knl_, &m, coreipc::kMqWaitForever);
            // A timeout only repeats the wait; any other failure, such as the one stop() provokes
            // by unblocking the queue, ends the thread.
            if (st != 0 && st != coreipc::kEMqTimeout)
                return;
            if (!m)
                continue;
            ++gRootRequests;
            auto* h = static_cast<MsgHead*>(m);
            // While the down check holds, requests are still taken and answered with kERemoteOs,
            // so callers do not wait in vain.
            if (isDown()) {
                if (headOk(h))
                    h->status = kERemoteOs;
            } else if (headOk(h)) {
                switch (h->cmd) {
                case kCmdQuery: query(h); break;
                case kCmdCreate: create(h); break;
                case kCmdRoot: h->status = kOk; break;
                default: h->status = kESystem; break;
                }
            }
            reply(h);
            // Runs after the reply, so the client does not wait for the joins. A deleted instance
            // keeps its finished thread until the next root message or stop().
            reap();
        }
    }

    void query(MsgHead* h)
    {
        if (h->hdr.msgSize < kQueryMsgSize) {
            h->status = kESystem;
            return;
        }
        auto* q = reinterpret_cast<QueryMsg*>(h);
        std::lock_guard<std::mutex> g(gListLock);
        // Set before the index check, so a caller learns the count even from a failed query. With
        // 3 servers, indexes 0 to 2 return entries and 3 gives kEServerNotFound.
        q->numServers = static_cast<uint16_t>(serverList().size());
        if (q->index >= serverList().size()) {
            // Index 0 on an empty list is a success with a count of zero, which tells "no servers"
            // apart from a bad index.
            h->status = serverList().empty() && q->index == 0 ? kOk : kEServerNotFound;
            return;
        }
        const DspServer& s = serverList()[q->index];
        // Clearing first ends the copied name with zeros; registration keeps names shorter than
        // kNameLen.
        std::memset(q->name, 0, sizeof q->name);
        std::memcpy(q->name, s.name.data(), s.name.size());
        q->classKey = s.classKey;
        q->procId = static_cast<uint8_t>(v_.procId());
        q->numControlArgs = static_cast<uint8_t>(s.numControlArgs);
        q->numProcessArgs = static_cast<uint8_t>(s.numProcessArgs);
        q->createParamSize = static_cast<uint16_t>(s.createParamSize);
        std::memcpy(q->controlArgSizes, s.controlArgSizes.data(), sizeof q->controlArgSizes);
        std::memcpy(q->processArgSizes, s.processArgSizes.data(), sizeof q->processArgSizes);
        h->status = kOk;
    }

    void create(MsgHead* h)
    {
        auto* c = reinterpret_cast<CreateMsg*>(h);
        // The size test comes first because the fields read after it lie within CreateMsg.
        if (h->hdr.msgSize < sizeof(CreateMsg) || h->kind != kKindControl || h->numArgs != 3 ||
            h->argSizes[0] != kCreateArg0Size || h->argSizes[1] != kCreateArg1Size) {
            h->status = kEServerCreate;
            return;
        }
        auto inst = std::make_unique<Instance>();
        {
            std::lock_guard<std::mutex> g(gListLock);
            // strnlen bounds the read, as the name in the message may fill its field without a
            // terminating zero.
            const DspServer* s = findLocked(std::string(c->name, strnlen(c->name, kNameLen)));
            if (!s) {
                h->status = kEServerNotFound;
                return;
            }
            inst->server = *s;
        }
        const uint32_t paramSize = roundArg(inst->server.createParamSize);
        // The third argument must be exactly the server's rounded parameter size, and the message
        // must really hold that many bytes.
        if (h->argSizes[2] != paramSize || h->hdr.msgSize < kCreateParamsOffset + paramSize) {
            h->status = kECreateParamSize;
            return;
        }
        {
            std::lock_guard<std::mutex> g(lock_);
            inst->handle = nextHandle_++;
            // Handles start at 1, and the wrap after 0xFFFFFFFF skips 0, the value of an Instance
            // without a handle.
            if (nextHandle_ == 0)
                nextHandle_ = 1;
        }
        char name[48];
        std::snprintf(name, sizeof name, "RPX_SERVER_MQ_%d_%u", int(v_.procId()), inst->handle);
        if (v_.msgqCreate(name, &inst->knl, &inst->queueId) != 0) {
            h->status = kEServerOpenInput;
            return;
        }
        const void* params = paramSize ? reinterpret_cast<char*>(h) + kCreateParamsOffset : nullptr;
        int32_t st = kEServerCreate;
        // Server code runs here without gListLock or lock_, so a slow create does not hold up
        // registration or other instances.
        try {
            st = inst->server.create(params, c->attrs, &inst->state);
        } catch (const std::exception&) {
            st = kEServerCreate;
        }
        if (st != kOk) {
            v_.msgqDelete(inst->knl);
            // Negative codes reach the client unchanged; a positive result such as 5 becomes
            // kEServerCreate.
            h->status = st < 0 ? st : kEServerCreate;
            return;
        }
        // The thread keeps this plain pointer. It stays valid when inst moves into the map,
        // because only the unique_ptr moves and not the Instance.
        Instance* raw = inst.get();
        try {
            raw->thread = std::thread([this, raw] { runInstance(*raw); });
        } catch (const std::system_error&) {
            // The server's create already succeeded, so its state has to be removed before the
            // queue and the Instance go.
            callRemove(*raw);
            v_.msgqDelete(raw->knl);
            h->status = kETaskCreate;
            return;
        }
        // The handle and queue reach the client with the reply, which runRoot sends after this
        // method returns; by then the instance is in the map.
        h->serverHandle = raw->handle;
        c->instanceQueue = raw->queueId;
        h->status = kOk;
        std::lock_guard<std::mutex> g(lock_);
        instances_[raw->handle] = std::move(inst);
    }

    // Joins the threads of instances their clients deleted.
    void reap()
    {
        std::vector<std::unique_ptr<Instance>> gone;
        {
            std::lock_guard<std::mutex> g(lock_);
            for (auto it = instances_.begin(); it != instances_.end();) {
                if (it->second->done) {
                    // Ownership leaves the map under the lock, and the join follows outside it, so
                    // other instances can be deleted meanwhile. A thread must be joined before its
                    // Instance is destroyed, or std::thread ends the program.
                    gone.push_back(std::move(it->second));
                    it = instances_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& inst : gone)
            inst->thread.join();
    }

    // Turns a standard exception into a status, since one that left a thread function would end
    // the program.
    int32_t callRemove(Instance& inst)
    {
        try {
            return inst.server.remove(inst.state);
        } catch (const std::exception&) {
            return kEServerDelete;
        }
    }

    void runInstance(Instance& inst)
    {
        for (;;) {
            void* m = nullptr;
            const int32_t st = v_.msgGet(inst.knl, &m, coreipc::kMqWaitForever);
            if (st != 0 && st != coreipc::kEMqTimeout)
                return;
            if (!m)
                continue;
            ++gInstanceRequests;
            auto* h = static_cast<MsgHead*>(m);
            if (!headOk(h)) {
                reply(h);
                continue;
            }
            if (isDown()) {
                h->status = kERemoteOs;
                reply(h);
                continue;
            }
            // A message with another handle is refused even though it arrived on this instance's
            // queue.
            if (h->serverHandle != inst.handle) {
                h->status = kEServerNotFound;
                reply(h);
                continue;
            }
            switch (h->cmd) {
            case kCmdControl: h->status = control(inst, h); break;
            case kCmdProcess: h->status = process(inst, h); break;
            case kCmdDelete:
                h->status = callRemove(inst);
                // Only a successful remove ends the instance. On failure the status goes back, the
                // queue stays and the client can send delete again.
                if (h->status == kOk) {
                    {
                        std::lock_guard<std::mutex> g(lock_);
                        inst.done = true;
                        v_.msgqDelete(inst.knl);
                    }
                    // The reply goes to the client's own queue, so it can still be sent after this
                    // instance's queue is deleted.
                    reply(h);
                    return;
                }
                break;
            default: h->status = kESystem; break;
            }
            reply(h);
        }
    }

    int32_t control(Instance& inst, MsgHead* h)
    {
        const DspServer& s = inst.server;
        if (h->kind != kKindControl)
            return kEServerControl;
        int32_t st = checkCall(h, s.numControlArgs, s.controlArgSizes.data(), kEControlArgCount, kEControlArgSize);
        if (st != kOk)
            return st;
        // Entries past the server's argument count stay null.
        void* args[kMaxArgs] = {};
        callArgs(h, args);
        try {
            return s.control(inst.state, args);
        } catch (const std::exception&) {
            return kEServerControl;
        }
    }

    // A buffer of a descriptor: its physical range must lie in one shared region.
    void* bufferOf(uint32_t phys, uint32_t size)
    {
        // Computed in 64 bits to catch a range that wraps: 0xFFFFFFF0 with size 0x10 ends at
        // 0xFFFFFFFF and passes, size 0x11 does not. A size of 0 is checked as one byte.
        if (uint64_t(phys) + (size ? size - 1 : 0) > 0xFFFFFFFFu)
            return nullptr;
        void* first = v_.phys(phys);
        void* last = v_.phys(phys + (size ? size - 1 : 0));
        if (!first || !last)
            return nullptr;
        const uint32_t s0 = v_.srptr(first), s1 = v_.srptr(last);
        // First and last byte must be as far apart in shared addresses as in physical ones; a
        // range running from one region into another fails this.
        if (s0 == coreipc::kInvalidSRPtr || s1 == coreipc::kInvalidSRPtr || s1 - s0 != (size ? size - 1 : 0))
            return nullptr;
        return first;
    }

    // Empty slots are skipped but buffers keep their index: with numBufs 2 and slots 0 and 3
    // filled, out uses slots 0 and 3. One buffer that cannot be mapped fails the whole call.
    bool mapBuffers(const BufDescs& d, RpxBuffers& out)
    {
        out.numBufs = d.numBufs;
        uint32_t seen = 0;
        for (uint32_t i = 0; i < kMaxBufs && seen < d.numBufs; ++i) {
            if (!d.descs[i].buf)
                continue;
            ++seen;
            void* p = bufferOf(d.descs[i].buf, d.descs[i].bufSize);
            if (!p)
                return false;
            out.descs[i] = RpxBuffer{p, d.descs[i].bufSize, d.descs[i].accessMask};
        }
        return true;
    }

    int32_t process(Instance& inst, MsgHead* h)
    {
        const DspServer& s = inst.server;
        if (h->kind != kKindProcess)
            return kEServerProcess;
        int32_t st = checkCall(h, s.numProcessArgs, s.processArgSizes.data(), kEProcessArgCount, kEProcessArgSize);
        if (st != kOk)
            return st;
        void* args[kMaxArgs] = {};
        callArgs(h, args);
        // These casts rely on registration, which demands two process arguments of at least
        // BufDescs size, and on checkCall, which matched the message to them.
        auto* inDescs = static_cast<BufDescs*>(args[0]);
        auto* outDescs = static_cast<BufDescs*>(args[1]);
        RpxBuffers in, out;
        if (!mapBuffers(*inDescs, in) || !mapBuffers(*outDescs, out))
            return kEServerProcess;
        try {
            st = s.process(inst.state, in, out, args);
        } catch (const std::exception&) {
            return kEServerProcess;
        }
        // Access masks the server changed are copied into the message for the client, only for
        // mapped buffers. This happens for an error status too, but not after an exception.
        for (uint32_t i = 0; i < kMaxBufs; ++i) {
            if (in.descs[i].buf)
                inDescs->descs[i].accessMask = in.descs[i].accessMask;
            if (out.descs[i].buf)
                outDescs->descs[i].accessMask = out.descs[i].accessMask;
        }
        return st;
    }

    bool isDown() const { return down_ && down_(); }

    // Held by reference, so the view must outlive the service.
    coreipc::CoreView& v_;
    // Called from the root thread and from instance threads, possibly at the same time; an empty
    // function means never down.
    std::function<bool()> down_;
    uint32_t knl_ = 0;
    uint32_t queueId_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::map<uint32_t, std::unique_ptr<Instance>> instances_;
    uint32_t nextHandle_ = 1;
};

std::mutex gServiceLock;
std::unique_ptr<RootService> gService;

}  // namespace

int32_t registerDspServer(const DspServer& server)
{
    if (server.name.empty() || server.name.size() >= kNameLen)
        return kEInvalidArg;
    int32_t st = checkServerEntry(server.numControlArgs, server.controlArgSizes.data(), server.numProcessArgs,
                                  server.processArgSizes.data(), server.createParamSize);
    if (st != kOk)
        return st;
    // Process arguments 0 and 1 are the buffer descriptors.
    if (server.numProcessArgs < 2)
        return kEProcessArgCount;
    if (server.processArgSizes[0] < sizeof(BufDescs) || server.processArgSizes[1] < sizeof(BufDescs))
        return kEProcessArgSize;
    if (!server.create)
        return kENullServerCreate;
    if (!server.remove)
        return kENullServerDelete;
    if (!server.control)
        return kENullServerControl;
    if (!server.process)
        return kENullServerProcess;
    std::lock_guard<std::mutex> g(gListLock);
    // Looked up and added under one lock, so two threads cannot register the same name.
    if (findLocked(server.name))
        return kEAlreadyExists;
    serverList().push_back(server);
    return kOk;
}

int32_t unregisterDspServer(const std::string& name)
{
    std::lock_guard<std::mutex> g(gListLock);
    for (auto it = serverList().begin(); it != serverList().end(); ++it) {
        if (it->name == name) {
            // Later entries move down one index: after removing the first of three, a query for
            // index 0 returns the former second.
            serverList().erase(it);
            return kOk;
        }
    }
    return kEServerNotFound;
}

int32_t installDspRootService(coreipc::CoreView& dsp, std::function<bool()> down)
{
    std::lock_guard<std::mutex> g(gServiceLock);
    if (gService)
        return kEAlreadyExists;
    auto service = std::make_unique<RootService>(dsp, std::move(down));
    const int32_t st = service->start();
    // Kept only once it runs; after a failed start the service is destroyed and install can be
    // tried again.
    if (st == kOk)
        gService = std::move(service);
    return st;
}

void uninstallDspRootService()
{
    std::unique_ptr<RootService> service;
    {
        std::lock_guard<std::mutex> g(gServiceLock);
        // Taken out under the lock but stopped outside it, so the lock is not held during the
        // joins and a second uninstall finds nothing to stop.
        service.swap(gService);
    }
    if (service)
        service->stop();
}

uint64_t dspRootRequests() { return gRootRequests; }
uint64_t dspInstanceRequests() { return gInstanceRequests; }

}  // namespace cores
