// Records the calls of a notification callback (they arrive on the Notify thread).
#pragma once

#include "setup_fixture.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

struct CallbackRecorder {
    struct Call {
        void* client;
        uint32_t payload;
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<Call> calls;

    static int32_t fn(void* client, void* ctx, uint32_t payload)
    {
        auto* r = static_cast<CallbackRecorder*>(ctx);
        std::lock_guard<std::mutex> l(r->m);
        r->calls.push_back({client, payload});
        r->cv.notify_all();  // under the lock: the waiter may destroy the recorder once it has it
        return 0;
    }
    bool waitFor(size_t n)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, kLongWait, [&] { return calls.size() >= n; });
    }
    size_t count()
    {
        std::lock_guard<std::mutex> l(m);
        return calls.size();
    }
    std::vector<Call> snapshot()
    {
        std::lock_guard<std::mutex> l(m);
        return calls;
    }
};

// Recorders that outlive the test body: the fixture's tear-down closes the
// handles (and so the callbacks) before they go.
class RecordersUp : public LibUp {
protected:
    CallbackRecorder& recorder()
    {
        recorders_.emplace_back();
        return recorders_.back();
    }

private:
    std::list<CallbackRecorder> recorders_;
};
