// A stand-in for another core's link firmware, enough to exercise the host
// side of link control: it creates "<name>_MSGQ" and "<name>_ACK_MSGQ",
// answers commands the way the cores do, and can be stalled, made to answer
// in another buffer, send commands to host links and crash.
#pragma once

#include "link_api/system.h"
#include "link_api/system_ipc_msgq.h"
#include "link_api/system_linkApi.h"

#include "coreipc/core.h"
#include "coreipc/kernel.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

class FakeCore {
public:
    struct Command {
        uint32_t linkId;
        uint32_t cmd;
        uint32_t prmSize;
        uint32_t waitAck;
        std::vector<uint8_t> prm;  // the block as it arrived
        uint64_t seq = 0;          // order of arrival over every fake core
    };
    // The next number of the order of arrival over every fake core.
    static uint64_t nextSeq()
    {
        static std::atomic<uint64_t> counter{0};
        return ++counter;
    }

    FakeCore(coreipc::Kernel& k, uint16_t procId, const std::string& name) : name_(name), view_(k.attachCore(procId))
    {
        ok_ = view_ && view_->msgqCreate(name + "_MSGQ", &cmdKnl_, &cmdQueue_) == 0 &&
              view_->msgqCreate(name + "_ACK_MSGQ", &ackKnl_, &ackQueue_) == 0 &&
              view_->registerEvent(3, kNotifyLine, kNotifyEvent) == 0;
        if (ok_)
            thread_ = std::thread([this] { run(); });
    }
    ~FakeCore()
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            stop_ = true;
            cv_.notify_all();
        }
        if (thread_.joinable()) {
            view_->msgqUnblock(cmdKnl_);
            thread_.join();
        }
        for (void* m : stranded_)
            view_->msgFree(m);
        if (view_) {
            view_->unregisterEvent(3, kNotifyLine, kNotifyEvent);
            if (ackKnl_)
                view_->msgqDelete(ackKnl_);
            if (cmdKnl_)
                view_->msgqDelete(cmdKnl_);
        }
    }
    FakeCore(const FakeCore&) = delete;
    FakeCore& operator=(const FakeCore&) = delete;

    bool ok() const { return ok_; }
    coreipc::CoreView& view() { return *view_; }
    uint16_t procId() const { return view_->procId(); }

    // Takes no command until resume(); commands sent meanwhile wait in its queue.
    void stall()
    {
        std::unique_lock<std::mutex> g(mu_);
        stalled_ = true;
        cv_.wait(g, [this] { return parked_ || stop_; });
    }
    void resume()
    {
        std::lock_guard<std::mutex> g(mu_);
        stalled_ = false;
        cv_.notify_all();
    }
    // Acknowledges the next commands with a copy in a message of its own heap
    // (shared region 0, heap id 0) and keeps the command's message.
    void ackInOtherBuffer(bool on)
    {
        std::lock_guard<std::mutex> g(mu_);
        ackOther_ = on;
    }
    // Gives back the messages kept by ackInOtherBuffer, as their acknowledgements.
    void returnKept()
    {
        std::lock_guard<std::mutex> g(mu_);
        for (void* m : stranded_)
            view_->msgPut(replyQueue(m), m);
        stranded_.clear();
    }
    // Status answered for a link (every command) instead of 0.
    void setLinkStatus(uint32_t linkId, int32_t status)
    {
        std::lock_guard<std::mutex> g(mu_);
        linkStatus_[linkId] = status;
    }
    // The next command cmd to a link answers status (once), in place of what
    // it would answer.
    void failNext(uint32_t linkId, uint32_t cmd, int32_t status)
    {
        std::lock_guard<std::mutex> g(mu_);
        failNext_[{linkId, cmd}] = status;
    }
    // Commands to a link answered but neither journaled nor counted (the
    // framework's own start-up traffic, such as the AV-sync link's).
    void quietLink(uint32_t linkId)
    {
        std::lock_guard<std::mutex> g(mu_);
        quiet_.insert(linkId);
    }
    // Journals and counts a link's commands again.
    void journalLink(uint32_t linkId)
    {
        std::lock_guard<std::mutex> g(mu_);
        quiet_.erase(linkId);
    }
    // What get-info answers for a link instead of the made-up description.
    void setLinkInfo(uint32_t linkId, const System_LinkInfo& info)
    {
        std::lock_guard<std::mutex> g(mu_);
        linkInfo_[linkId] = info;
    }
    // What a command to a link answers in its block instead of the block
    // turned over (copied up to the block's size).
    void setReply(uint32_t linkId, uint32_t cmd, const std::vector<uint8_t>& bytes)
    {
        std::lock_guard<std::mutex> g(mu_);
        replies_[{linkId, cmd}] = bytes;
    }
    // The same, made from the block as it arrived.
    void setReplyFn(uint32_t linkId, uint32_t cmd, std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> fn)
    {
        std::lock_guard<std::mutex> g(mu_);
        replyFns_[{linkId, cmd}] = std::move(fn);
    }
    // The same for a command whose block starts with the word key (checked
    // before the reply of setReply).
    void setReplyFor(uint32_t linkId, uint32_t cmd, uint32_t key, const std::vector<uint8_t>& bytes)
    {
        std::lock_guard<std::mutex> g(mu_);
        keyedReplies_[{linkId, cmd, key}] = bytes;
    }
    void setPlatformInfo(const System_PlatformInfo& info)
    {
        std::lock_guard<std::mutex> g(mu_);
        platform_ = info;
    }

    // Commands taken so far, and waiting for a count of them.
    uint32_t served() const { return served_.load(); }
    bool waitServed(uint32_t n, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, limit, [&] { return served_.load() >= n; });
    }
    // Commands whose answer is on its way back (or that were freed).
    bool waitAnswered(uint32_t n, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, limit, [&] { return answered_ >= n; });
    }
    std::vector<Command> journal()
    {
        std::lock_guard<std::mutex> g(mu_);
        return journal_;
    }

    // A command to a host link as the cores send them: msgSize bytes of
    // message (0: just enough), answered on this core's ack queue. Returns
    // the acknowledgement's status, or the failure of the exchange.
    int32_t sendToHost(uint32_t linkId, uint32_t cmd, void* prm, uint32_t prmSize, uint32_t waitAck,
                       uint32_t msgSize = 0, bool* freed = nullptr)
    {
        if (msgSize == 0)
            msgSize = SYSTEM_IPC_MSGQ_HEAD_SIZE + prmSize;
        uint32_t hostQueue = 0;
        if (view_->msgqOpen("HOST_MSGQ", &hostQueue) != 0)
            return -100;
        auto* msg = static_cast<System_IpcMsgQMsg*>(view_->msgAlloc(0, msgSize));
        if (!msg)
            return -101;
        msg->linkId = linkId;
        msg->cmd = cmd;
        msg->prmSize = prmSize;
        msg->waitAck = waitAck;
        msg->status = 0;
        if (prm && prmSize)
            std::memcpy(msg->payload, prm, std::min(prmSize, msgSize - SYSTEM_IPC_MSGQ_HEAD_SIZE));
        msg->msgHeader.replyId = static_cast<uint16_t>(ackQueue_ & 0xffff);
        msg->msgHeader.replyProc = static_cast<uint16_t>(ackQueue_ >> 16);
        if (view_->msgPut(hostQueue, msg) != 0)
            return -102;
        if (!waitAck)
            return 0;
        void* got = nullptr;
        if (view_->msgGet(ackKnl_, &got, 30000) != 0 || got != msg)
            return -103;
        if (prm && prmSize)
            std::memcpy(prm, msg->payload, std::min(prmSize, msgSize - SYSTEM_IPC_MSGQ_HEAD_SIZE));
        const int32_t status = msg->status;
        view_->msgFree(msg);
        if (freed)
            *freed = true;
        return status;
    }

    // A notification to the host: event 15 on line 0 with payload.
    int32_t notifyHost(uint32_t payload)
    {
        return view_->sendEvent(3, kNotifyLine, kNotifyEvent, payload, true);
    }
    // The next notification from the host: its payload, or false.
    bool waitNotify(uint32_t* payload, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        coreipc::CoreEvent ev;
        if (!view_->waitEvent(&ev, limit))
            return false;
        *payload = ev.payload;
        return true;
    }

    static constexpr uint16_t kNotifyLine = 0;
    static constexpr uint32_t kNotifyEvent = 15;

private:
    static uint32_t replyQueue(void* m)
    {
        auto* hdr = static_cast<coreipc::MessageQMsgHeader*>(m);
        return (uint32_t(hdr->replyProc) << 16) | hdr->replyId;
    }

    void run()
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> g(mu_);
                if (stalled_ && !stop_) {
                    parked_ = true;
                    cv_.notify_all();
                    cv_.wait(g, [this] { return !stalled_ || stop_; });
                    parked_ = false;
                }
                if (stop_)
                    return;
            }
            void* m = nullptr;
            const int32_t st = view_->msgGet(cmdKnl_, &m, 10);
            if (st == coreipc::kEMqUnblocked)
                return;
            if (st != 0 || !m)
                continue;
            serve(static_cast<System_IpcMsgQMsg*>(m));
        }
    }

    void serve(System_IpcMsgQMsg* msg)
    {
        std::unique_lock<std::mutex> g(mu_);
        const uint32_t room = msg->msgHeader.msgSize - SYSTEM_IPC_MSGQ_HEAD_SIZE;
        const uint32_t size = std::min(msg->prmSize, room);
        const bool quiet = quiet_.count(msg->linkId) != 0;
        if (!quiet)
            journal_.push_back({msg->linkId, msg->cmd, msg->prmSize, msg->waitAck,
                                std::vector<uint8_t>(msg->payload, msg->payload + size), nextSeq()});
        int32_t status = 0;
        uint32_t key = 0;
        if (size >= 4)
            std::memcpy(&key, msg->payload, 4);
        if (auto fn = replyFns_.find(std::make_pair(uint32_t(msg->linkId), uint32_t(msg->cmd))); fn != replyFns_.end()) {
            const auto bytes = fn->second(std::vector<uint8_t>(msg->payload, msg->payload + size));
            std::memcpy(msg->payload, bytes.data(), std::min<size_t>(size, bytes.size()));
        } else if (auto kit = keyedReplies_.find(std::make_tuple(uint32_t(msg->linkId), uint32_t(msg->cmd), key));
            size >= 4 && kit != keyedReplies_.end()) {
            std::memcpy(msg->payload, kit->second.data(), std::min<size_t>(size, kit->second.size()));
        } else if (auto it = replies_.find(std::make_pair(uint32_t(msg->linkId), uint32_t(msg->cmd))); it != replies_.end()) {
            std::memcpy(msg->payload, it->second.data(), std::min<size_t>(size, it->second.size()));
        } else switch (msg->cmd) {
        case SYSTEM_COMMON_CMD_CORE_STATUS:
            break;
        case SYSTEM_M3VPSS_CMD_GET_PLATFORM_INFO:
            if (size >= sizeof platform_)
                std::memcpy(msg->payload, &platform_, sizeof platform_);
            break;
        case SYSTEM_M3VPSS_CMD_9009:
            seen9009_ = true;
            break;
        case SYSTEM_M3VPSS_CMD_900B:
            if (size >= 4) {
                const uint32_t word = seen9009_ ? 1 : 0;
                std::memcpy(msg->payload, &word, 4);
            }
            break;
        case 0xa005u:  // AV-sync shared object: this core has none (reply left invalid)
            break;
        case SYSTEM_CMD_GET_INFO:
            if (auto it = linkInfo_.find(msg->linkId); it != linkInfo_.end() && size == sizeof(System_LinkInfo)) {
                std::memcpy(msg->payload, &it->second, sizeof(System_LinkInfo));
            } else if (size == sizeof(System_LinkInfo)) {
                auto* info = reinterpret_cast<System_LinkInfo*>(msg->payload);
                std::memset(info, 0, sizeof *info);
                info->numQue = 1;
                info->queInfo[0].numCh = SYSTEM_GET_LINK_INDEX(msg->linkId);
                info->queInfo[SYSTEM_MAX_OUT_QUE - 1].chInfo[SYSTEM_MAX_CH_PER_OUT_QUE - 1].word11 = 0xC0DE0000u | procId();
            } else {
                status = -2;
            }
            break;
        default:
            // Any other command answers with its block turned over.
            for (uint32_t i = 0; i < size; i++)
                msg->payload[i] = static_cast<uint8_t>(~msg->payload[i]);
            break;
        }
        if (auto it = linkStatus_.find(msg->linkId); it != linkStatus_.end())
            status = it->second;
        if (auto it = failNext_.find({uint32_t(msg->linkId), uint32_t(msg->cmd)}); it != failNext_.end()) {
            status = it->second;
            failNext_.erase(it);
        }
        msg->status = status;
        if (!quiet)
            served_++;  // counted before the answer can reach the sender
        cv_.notify_all();
        if (!msg->waitAck) {
            view_->msgFree(msg);
        } else if (ackOther_) {
            auto* copy = static_cast<uint8_t*>(view_->msgAlloc(0, msg->msgHeader.msgSize));
            if (copy) {
                const size_t head = sizeof(coreipc::MessageQMsgHeader);
                std::memcpy(copy + head, reinterpret_cast<uint8_t*>(msg) + head, SYSTEM_IPC_MSGQ_HEAD_SIZE - head + size);
                view_->msgPut(replyQueue(msg), copy);
            }
            stranded_.push_back(msg);
        } else {
            view_->msgPut(replyQueue(msg), msg);
        }
        if (!quiet)
            answered_++;
        cv_.notify_all();
    }

    std::string name_;
    std::unique_ptr<coreipc::CoreView> view_;
    uint32_t cmdKnl_ = 0, cmdQueue_ = 0, ackKnl_ = 0, ackQueue_ = 0;
    bool ok_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false, stalled_ = false, parked_ = false, ackOther_ = false, seen9009_ = false;
    std::map<uint32_t, int32_t> linkStatus_;
    std::map<std::pair<uint32_t, uint32_t>, int32_t> failNext_;
    std::map<uint32_t, System_LinkInfo> linkInfo_;
    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> replies_;
    std::map<std::pair<uint32_t, uint32_t>, std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)>> replyFns_;
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::vector<uint8_t>> keyedReplies_;
    std::set<uint32_t> quiet_;
    System_PlatformInfo platform_{};
    std::vector<Command> journal_;
    std::vector<void*> stranded_;
    std::atomic<uint32_t> served_{0};
    uint32_t answered_ = 0;
    std::thread thread_;
};
