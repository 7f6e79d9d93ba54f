// The DSP's remote procedure execution servers. The DSP keeps a list of the
// servers it offers; its root server ("RPX_ROOT_SERVER_MQ_<procId>") answers
// table queries, creates one instance per client (a queue and a thread each)
// and hands control, process and delete requests to the server's functions.
// Buffers of process calls (arguments 0 and 1) arrive as physical addresses
// and reach the server as pointers in the DSP's own view.
#pragma once

#include "coreipc/core.h"
#include "ipc/RpxMsg.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace cores {

struct RpxBuffer {
    void* buf = nullptr;  // in the DSP's view; null for an unused entry
    uint32_t size = 0;
    uint32_t accessMask = 0;  // written back into the caller's descriptor
};
struct RpxBuffers {
    uint32_t numBufs = 0;
    std::array<RpxBuffer, rpx::kMaxBufs> descs{};
};

// One server of the DSP's list. Counts above six and sizes whose message
// would not fit 16 bits are refused when it is registered.
struct DspServer {
    std::string name;  // at most 31 characters
    uint32_t classKey = 0;
    uint32_t createParamSize = 0;
    uint32_t numControlArgs = 0;
    uint32_t numProcessArgs = 0;  // arguments 0 and 1 are buffer descriptors
    std::array<uint16_t, rpx::kMaxArgs> controlArgSizes{};
    std::array<uint16_t, rpx::kMaxArgs> processArgSizes{};
    // Each returns 0 or an RPX status; args point at the call's arguments in
    // the message, in the DSP's view.
    std::function<int32_t(const void* params, const rpx::ClientAttrs& attrs, void** instance)> create;
    std::function<int32_t(void* instance, void* const* args)> control;
    std::function<int32_t(void* instance, RpxBuffers& in, RpxBuffers& out, void* const* args)> process;
    std::function<int32_t(void* instance)> remove;
};

// Adds a server to the DSP's list: 0, -1002 (name), -1004 (name taken),
// -1009 .. -1013 (counts and sizes), -1064 .. -1067 (a missing function).
int32_t registerDspServer(const DspServer& server);
// Takes a server off the list (instances already made keep running).
int32_t unregisterDspServer(const std::string& name);

// Starts the root server on the given core (the DSP core thread calls it with
// its view, which must outlive the service): 0, -1004 when already running,
// -1041 when the root queue cannot be created, -1043 when its thread cannot start.
// While down() says true (the core crashed), every request is answered with
// -1042 and nothing is run.
int32_t installDspRootService(coreipc::CoreView& dsp, std::function<bool()> down = {});
// Stops the root server and every instance (deleting the instances' state).
void uninstallDspRootService();

// Adds the AAC-LC encoder "AAC_AENC_DSP" and decoder "AAC_ADEC_DSP" to the
// DSP's list (link_api/audioCodecCdi.h); 0 also when they are listed already.
int32_t registerAacServers();

// Requests served so far by the root server and by all instances.
uint64_t dspRootRequests();
uint64_t dspInstanceRequests();

}  // namespace cores
