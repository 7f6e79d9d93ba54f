// Records the calls of a notification callback (they arrive on the Notify thread).
#pragma once

#include "setup_fixture.h"

#include <condition_variable>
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
        {
            std::lock_guard<std::mutex> l(r->m);
            r->calls.push_back({client, payload});
        }
        r->cv.notify_all();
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
