/*
 * Keeps the life cycle flags that derived subsystems build on. A repeated start or init, or a stop
 * or deinit without its counterpart, returns an error before logging or changing anything, so an
 * override can quit on it. The two flags are independent, and post start-up and defaults may be
 * repeated freely.
 */
#include "subsystem.h"

#include "log.h"

#include "kcap/IpcStatus.h"

#include <sstream>

namespace mfw {

SubSystem::~SubSystem() = default;

void SubSystem::logStep(const char* step) const
{
    std::ostringstream s;
    s << name() << step << "\n";
    kcap::logStream(s, 1, 5);
}

int SubSystem::start()
{
    if (started_)
        return kcap::IPC_TASK_RUNNING;
    logStep(" starting");
    started_ = 1;
    return 0;
}

int SubSystem::stop()
{
    if (!started_)
        return kcap::IPC_TASK_STOPPED;
    logStep(" stopping");
    started_ = 0;
    return 0;
}

int SubSystem::init()
{
    if (initialised_)
        return kcap::IPC_TASK_RUNNING;
    logStep(" init");
    initialised_ = 1;
    return 0;
}

int SubSystem::deinit()
{
    if (!initialised_)
        return kcap::IPC_TASK_STOPPED;
    logStep(" deinit");
    initialised_ = 0;
    return 0;
}

int SubSystem::postStartup()
{
    logStep(" post startup");
    return 0;
}

int SubSystem::setDefaults()
{
    logStep(" setting default");
    return 0;
}

}  // namespace mfw
