// A process set up as the board program is (the platform start-up linked
// in), with its own board root: the host side of the inter-processor
// library is set up, which starts the cores, and the test talks to them
// through MessageQ and Notify as the media framework does.
#pragma once

#include "boardsys/sys.h"
#include "coreipc/kernel.h"
#include "cores/cores.h"
#include "cores/link.h"
#include "ipc/HeapMP.h"
#include "ipc/Ipc.h"
#include "ipc/MessageQ.h"
#include "ipc/Notify.h"
#include "ipc/ProcMgr.h"
#include "link_api/system_ipc_msgq.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace chiptest {

namespace fs = std::filesystem;

constexpr uint16_t kHostHeapId = 4;  // the host's processor id + 1
constexpr uint32_t kLongWaitMs = 20000;  // only a fault waits this long
constexpr const char* kProcNames[] = {"DSP", "VIDEO-M3", "VPSS-M3"};
constexpr uint32_t kLogBase = 0xBF000000u;
constexpr uint32_t kLogSlot = 20512;

// Waits up to kLongWaitMs for pred.
template <class P>
bool eventually(P pred)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongWaitMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct Reply {
    int32_t status = 0;
    std::vector<uint8_t> prm;
    bool sameMessage = true;
};

class Chip : public ::testing::Test {
protected:
    // Settings: the parameter text (COREIPC_PARAMS) and etc/cores.conf.
    virtual std::string params() { return ""; }
    virtual std::string coresConf() { return ""; }
    // Kinds registered before the cores start.
    virtual void registerKinds() {}

    void SetUp() override
    {
        char tmpl[] = "/tmp/cores-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        boardsys::setRoot(root_);
        fs::create_directories(root_ + "/etc");
        if (!coresConf().empty())
            std::ofstream(root_ + "/etc/cores.conf") << coresConf();
        if (params().empty())
            unsetenv("COREIPC_PARAMS");
        else
            setenv("COREIPC_PARAMS", params().c_str(), 1);
        registerKinds();
        // The start-up's kernel, placed in this test's board root.
        coreipc::uninstallKernel();
        coreipc::KernelOptions opt;
        opt.boardRoot = root_;
        ASSERT_NE(coreipc::installKernel(opt), nullptr);
        CoreIpc_setup();
        up_ = true;
        // The start-up's hook runs at the process's first set-up only: it
        // started the cores of the first test of a process.
        static int setUps = 0;
        if (++setUps == 1) {
            EXPECT_NE(cores::installedCores(), nullptr) << "the processor-manager set-up started the cores";
        }
        if (!cores::installedCores())
            cores::startOnInstalledKernel(params());
        ASSERT_NE(cores::installedCores(), nullptr);

        HeapMemMP_Params p;
        HeapMemMP_Params_init(&p);
        p.name = "IPC_MSGQ_MSG_HEAP";
        p.regionId = 0;
        p.sharedBufSize = 0x100000;
        heap_ = HeapMemMP_create(&p);
        ASSERT_NE(heap_, nullptr);
        ASSERT_EQ(MessageQ_registerHeap(heap_, kHostHeapId), 0);
        ack_ = MessageQ_create("HOST_ACK_MSGQ", nullptr);
        ASSERT_NE(ack_, nullptr);
    }

    void TearDown() override
    {
        for (auto& q : queues_)
            if (q.second != MessageQ_INVALIDMESSAGEQ)
                MessageQ_close(&q.second);
        if (ack_)
            MessageQ_delete(&ack_);
        if (heap_) {
            MessageQ_unregisterHeap(kHostHeapId);
            HeapMemMP_delete(&heap_);
        }
        if (up_)
            CoreIpc_destroy();
        coreipc::uninstallKernel();
        unsetenv("COREIPC_PARAMS");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    MessageQ_QueueId queueOf(uint16_t procId)
    {
        auto it = queues_.find(procId);
        if (it != queues_.end())
            return it->second;
        MessageQ_QueueId id = MessageQ_INVALIDMESSAGEQ;
        const std::string name = std::string(kProcNames[procId]) + "_MSGQ";
        EXPECT_EQ(MessageQ_open(name.c_str(), &id), 0) << name;
        queues_[procId] = id;
        return id;
    }

    // A link-command message with room for prmSize bytes and guard bytes after them.
    System_IpcMsgQMsg* make(uint32_t linkId, uint32_t cmd, const void* prm, uint32_t prmSize, bool waitAck, uint32_t guard = 0)
    {
        auto* m = reinterpret_cast<System_IpcMsgQMsg*>(MessageQ_alloc(kHostHeapId, SYSTEM_IPC_MSGQ_HEAD_SIZE + prmSize + guard));
        if (!m)
            return nullptr;
        m->linkId = linkId;
        m->cmd = cmd;
        m->prmSize = prmSize;
        m->waitAck = waitAck ? 1 : 0;
        m->status = 0;
        if (prm && prmSize)
            std::memcpy(m->payload, prm, prmSize);
        std::memset(m->payload + prmSize, 0xA5, guard);
        MessageQ_setMsgId(reinterpret_cast<MessageQ_Msg>(m), static_cast<uint16_t>(linkId & 0xFFFF));
        MessageQ_setReplyQueue(ack_, reinterpret_cast<MessageQ_Msg>(m));
        return m;
    }

    // Puts the message into the queue of procId (by default the link's own core).
    int32_t post(System_IpcMsgQMsg* m, int procId = -1)
    {
        const uint16_t p = static_cast<uint16_t>(procId < 0 ? m->linkId >> 28 : procId);
        return MessageQ_put(queueOf(p), reinterpret_cast<MessageQ_Msg>(m));
    }

    // Takes the next acknowledgement; -6 after timeoutMs.
    int32_t take(System_IpcMsgQMsg** m, uint32_t timeoutMs = kLongWaitMs)
    {
        MessageQ_Msg got = nullptr;
        const int32_t st = MessageQ_get(ack_, &got, timeoutMs);
        *m = reinterpret_cast<System_IpcMsgQMsg*>(got);
        return st;
    }

    // One command and its acknowledgement: the reply's status, or the transport's.
    Reply send(uint32_t linkId, uint32_t cmd, std::vector<uint8_t> prm = {}, int procId = -1, uint32_t timeoutMs = kLongWaitMs)
    {
        Reply r;
        System_IpcMsgQMsg* m = make(linkId, cmd, prm.data(), static_cast<uint32_t>(prm.size()), true);
        if (!m) {
            r.status = -1000;
            return r;
        }
        if ((r.status = post(m, procId)) != 0) {
            MessageQ_free(reinterpret_cast<MessageQ_Msg>(m));
            return r;
        }
        System_IpcMsgQMsg* a = nullptr;
        if ((r.status = take(&a, timeoutMs)) != 0)
            return r;
        r.sameMessage = a == m;
        r.status = a->status;
        r.prm.assign(a->payload, a->payload + a->prmSize);
        MessageQ_free(reinterpret_cast<MessageQ_Msg>(a));
        return r;
    }

    static std::vector<uint8_t> words(std::initializer_list<uint32_t> w)
    {
        std::vector<uint8_t> b(w.size() * 4);
        std::memcpy(b.data(), w.begin(), b.size());
        return b;
    }
    static uint32_t wordAt(const std::vector<uint8_t>& b, size_t i)
    {
        uint32_t w = 0;
        if (b.size() >= 4 * (i + 1))
            std::memcpy(&w, b.data() + 4 * i, 4);
        return w;
    }

    // Physical memory as the host reads it ("/dev/mem" of the board root).
    std::vector<uint8_t> physical(uint32_t addr, uint32_t len)
    {
        std::vector<uint8_t> b(len);
        std::ifstream f(root_ + "/dev/mem", std::ios::binary);
        f.seekg(addr);
        f.read(reinterpret_cast<char*>(b.data()), len);
        return b;
    }

    // The text a core wrote into its log area so far (nothing read yet).
    std::string logText(uint16_t slot)
    {
        const std::vector<uint8_t> a = physical(kLogBase + slot * kLogSlot, kLogSlot);
        const uint32_t w = wordAt(a, 1);
        return std::string(a.begin() + 32, a.begin() + 32 + std::min<uint32_t>(w, 18432));
    }

    std::string stateFile(const char* core)
    {
        std::ifstream f(root_ + "/sys/cores/" + core + "/state");
        std::string s;
        f >> s;
        return s;
    }

    void inject(const char* core, const std::string& words)
    {
        const std::string dir = root_ + "/sys/cores/" + core;
        std::ofstream(dir + "/.w") << words;
        fs::rename(dir + "/.w", dir + "/inject");
    }

    std::string root_;
    bool up_ = false;
    HeapMemMP_Handle heap_ = nullptr;
    MessageQ_Handle ack_ = nullptr;
    std::map<uint16_t, MessageQ_QueueId> queues_;
};

// Event 15 on line 0 from a core, as the host's notification thread sees it.
class HostEvents {
public:
    explicit HostEvents(uint16_t procId) : procId_(procId)
    {
        ok_ = Notify_registerEvent(procId, 0, 15, &HostEvents::cb, this) == 0;
    }
    ~HostEvents()
    {
        if (ok_)
            Notify_unregisterEvent(procId_, 0, 15, &HostEvents::cb, this);
    }
    bool ok() const { return ok_; }
    bool waitFor(uint32_t payload)
    {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, std::chrono::milliseconds(kLongWaitMs), [&] {
            for (uint32_t p : got_)
                if (p == payload)
                    return true;
            return false;
        });
    }

private:
    static void cb(uint16_t, uint16_t, uint32_t, void* arg, uint32_t payload)
    {
        auto* self = static_cast<HostEvents*>(arg);
        std::lock_guard<std::mutex> g(self->mu_);
        self->got_.push_back(payload);
        self->cv_.notify_all();
    }
    uint16_t procId_;
    bool ok_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<uint32_t> got_;
};

}  // namespace chiptest
