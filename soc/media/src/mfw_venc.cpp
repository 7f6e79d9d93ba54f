#include "mfw_venc.h"

#include <mutex>

namespace {

struct {
    std::mutex lock;
    System_IpcCbFxn bitsCb = nullptr;  // handed to the host bits-in link
    void* bitsCbCtx = nullptr;
} gVencModuleContext;

}  // namespace

int32_t Venc_registerBitsCallback(const Venc_Callbacks* callbacks, void* context)
{
    std::lock_guard<std::mutex> g(gVencModuleContext.lock);
    gVencModuleContext.bitsCb = callbacks ? callbacks->newDataCb : nullptr;
    gVencModuleContext.bitsCbCtx = context;
    return 0;
}

void Venc_getBitsCallback(System_IpcCbFxn* fxn, void** context)
{
    std::lock_guard<std::mutex> g(gVencModuleContext.lock);
    if (fxn)
        *fxn = gVencModuleContext.bitsCb;
    if (context)
        *context = gVencModuleContext.bitsCbCtx;
}
