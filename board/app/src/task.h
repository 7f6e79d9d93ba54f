// The board's tasks: one thread each, running a fixed life cycle of hooks
// around a repeated operation.
#pragma once

#include "kcap/IpcStatus.h"

#include <atomic>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <mutex>
#include <string>

namespace kcap {

// A derived task's destructor calls stop() first, so that the thread never
// runs a hook of a partly destroyed object.
class task {
public:
    explicit task(std::string name);
    virtual ~task();
    task(const task&) = delete;
    task& operator=(const task&) = delete;

    int start();
    int stop();
    uint8_t isStopped() const { return stopped_.load(); }
    int settingsChanged();
    void setStatus(int code);
    int status() const;
    const std::string& name() const { return name_; }

protected:
    virtual int run() = 0;
    virtual int onStart();
    virtual int onStop();
    virtual int onSettings();

private:
    void threadMain();

    boost::thread thread_;
    mutable std::mutex mutex_;
    std::atomic<uint8_t> stopped_{1};
    std::atomic<uint8_t> settings_{1};
    int status_ = IPC_TASK_STOPPED;
    std::string name_;
};

}  // namespace kcap
