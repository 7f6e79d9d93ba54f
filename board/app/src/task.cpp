/*
 * Runs one worker thread per task: start() launches threadMain(), which calls onStart() and then
 * repeats run() until stop() sets stopped_ or run() returns a negative code. The atomic flags
 * stopped_ and settings_ carry requests to the thread, which looks at them only between two run()
 * calls, so a long run() delays both.
 */
#include "task.h"

#include "log.h"

#include "kcap/IpcStatus.h"

#include <exception>
#include <sstream>

namespace kcap {

task::task(std::string name) : name_(std::move(name)) {}

task::~task() { stop(); }

int task::start()
{
    if (stopped_.load() == 0)
        return IPC_TASK_RUNNING;
    if (thread_.joinable())
        thread_.join();  // a thread that ended on its own after a stop
    stopped_.store(0);
    thread_ = boost::thread([this] { threadMain(); });
    return 0;
}

int task::stop()
{
    stopped_.store(1);
    if (!thread_.joinable())
        return IPC_TASK_STOPPED;
    // A join from the task's own thread would wait for itself. stopped_ is already set, so the
    // loop still ends once the current hook returns.
    if (thread_.get_id() == boost::this_thread::get_id()) {
        std::ostringstream s;
        s << name_ << " task cannot stop itself\n";
        logStream(s, 4, 5);
        return IPC_TASK_RUNNING;
    }
    thread_.join();
    return 0;
}

int task::settingsChanged()
{
    settings_.store(1);
    return 0;
}

void task::setStatus(int code)
{
    std::lock_guard<std::mutex> g(mutex_);
    status_ = code;
}

int task::status() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return status_;
}

int task::onStart()
{
    std::ostringstream s;
    s << name_ << " task started\n";
    logStream(s, 5, 5);
    return 0;
}

int task::onStop()
{
    std::ostringstream s;
    s << name_ << " task stopped\n";
    logStream(s, 5, 5);
    return 0;
}

int task::onSettings()
{
    std::ostringstream s;
    s << name_ << " task settings initialized\n";
    logStream(s, 5, 5);
    return 0;
}

void task::threadMain()
{
    try {
        int r = onStart();
        if (r < 0) {
            setStatus(r);
            return;
        }
        // Makes onSettings() run before the first run(), even when nobody called
        // settingsChanged().
        settings_.store(1);
        for (;;) {
            if (stopped_.load()) {
                onStop();
                return;
            }
            // exchange() clears the flag before the hook runs, so a request arriving during
            // onSettings() is kept for the next pass.
            if (settings_.exchange(0))
                onSettings();
            r = run();
            if (r < 0) {
                setStatus(r);
                onStop();
                return;
            }
        }
    } catch (const std::exception& e) {
        setStatus(IPC_COMMAND_FAILED);
        std::ostringstream s;
        s << "EXCEPTION in thread " << name_ << " : " << e.what() << "\n";
        logStream(s, 4, 5);
    } catch (...) {
        setStatus(IPC_COMMAND_FAILED);
    }
}

}  // namespace kcap
