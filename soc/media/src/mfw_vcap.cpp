#include "mfw_vcap.h"

#include <mutex>

namespace {

struct {
    std::mutex lock;
    System_IpcCbFxn framesCb = nullptr;  // handed to the host frames-in link
    void* framesCbCtx = nullptr;
} gVcapModuleContext;

}  // namespace

int32_t Vcap_registerFramesCallback(const Vcap_Callbacks* callbacks, void* context)
{
    std::lock_guard<std::mutex> g(gVcapModuleContext.lock);
    gVcapModuleContext.framesCb = callbacks ? callbacks->newDataCb : nullptr;
    gVcapModuleContext.framesCbCtx = context;
    return 0;
}

void Vcap_getFramesCallback(System_IpcCbFxn* fxn, void** context)
{
    std::lock_guard<std::mutex> g(gVcapModuleContext.lock);
    if (fxn)
        *fxn = gVcapModuleContext.framesCb;
    if (context)
        *context = gVcapModuleContext.framesCbCtx;
}
