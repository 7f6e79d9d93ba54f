// A thread on one core's view that puts every message of its queue
// "BENCH_ECHO_MSGQ" back into the message's reply queue.
#pragma once

#include "coreipc/kernel.h"

#include <cstdint>
#include <memory>
#include <thread>

class EchoThread {
public:
    EchoThread(coreipc::Kernel& k, uint16_t proc) : view_(k.attachCore(proc))
    {
        // Short-circuits when attachCore gave no view, so ok_ stays false and no thread is
        // started.
        ok_ = view_ && view_->msgqCreate("BENCH_ECHO_MSGQ", &knl_, &queue_) == 0;
        if (ok_)
            thread_ = std::thread([this] {
                for (;;) {
                    void* m = nullptr;
                    const int32_t st = view_->msgGet(knl_, &m, coreipc::kMqWaitForever);
                    if (st == coreipc::kEMqUnblocked)
                        return;
                    // Other failures, or success without a message, are retried at once; only
                    // kEMqUnblocked ends the loop.
                    if (st != 0 || !m)
                        continue;
                    auto* hdr = static_cast<coreipc::MessageQMsgHeader*>(m);
                    // Builds the destination id with the processor in the upper 16 bits: replyProc
                    // 2 and replyId 5 give 0x00020005.
                    view_->msgPut((uint32_t(hdr->replyProc) << 16) | hdr->replyId, m);
                }
            });
    }
    ~EchoThread()
    {
        if (ok_) {
            // Unblocking first gets the thread out of its endless wait so join can return; the
            // queue is deleted last because the thread uses it until then.
            view_->msgqUnblock(knl_);
            thread_.join();
            view_->msgqDelete(knl_);
        }
    }
    EchoThread(const EchoThread&) = delete;
    EchoThread& operator=(const EchoThread&) = delete;
    bool ok() const { return ok_; }

private:
    std::unique_ptr<coreipc::CoreView> view_;
    uint32_t knl_ = 0, queue_ = 0;
    bool ok_ = false;
    std::thread thread_;
};
