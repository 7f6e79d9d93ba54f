// Remote procedure execution messages: what the RPX client in this program and
// the root and instance servers on a remote core exchange over MessageQ. Every
// message starts with the MessageQ header; the fields below follow it. All
// addresses in these records are 32 bits wide (physical on the wire).
#pragma once

#include "ipc/abi.h"

#include <cstddef>
#include <cstdint>

namespace rpx {

constexpr uint32_t kMaxArgs = 6;
constexpr uint32_t kNameLen = 32;

// Root server queue of processor %d; client reply queues (self, pid, counter).
constexpr const char* kRootServerQueueFmt = "RPX_ROOT_SERVER_MQ_%d";
constexpr const char* kClientQueueFmt = "RPX_CL_MQ_%u_%u_%u";

// Descriptor kinds and commands.
enum : uint8_t { kKindControl = 1, kKindProcess = 2 };
enum : uint8_t { kCmdCreate = 0, kCmdDelete = 1, kCmdControl = 2, kCmdProcess = 3, kCmdQuery = 4, kCmdRoot = 5 };

#pragma pack(push, 1)
// The common part of every RPX message (60 bytes); arguments follow at 60.
struct MsgHead {
    coreipc::MessageQMsgHeader hdr;
    uint32_t clientHandle;
    uint8_t kind;
    uint8_t cmd;
    uint8_t inUse;
    uint8_t numArgs;
    uint32_t serverHandle;
    int32_t status;
    uint16_t argSizes[kMaxArgs];
};
static_assert(sizeof(MsgHead) == 60, "RPX message head");
static_assert(offsetof(MsgHead, clientHandle) == 32 && offsetof(MsgHead, kind) == 36, "RPX handle, kind");
static_assert(offsetof(MsgHead, cmd) == 37 && offsetof(MsgHead, inUse) == 38 && offsetof(MsgHead, numArgs) == 39,
              "RPX cmd, inUse, numArgs");
static_assert(offsetof(MsgHead, serverHandle) == 40 && offsetof(MsgHead, status) == 44, "RPX server handle, status");
static_assert(offsetof(MsgHead, argSizes) == 48, "RPX argument sizes");

// Four words handed to create and sent to the server; words 1 and 2 hold two
// cache-mode bits per buffer (see kCacheMode*).
struct ClientAttrs {
    uint32_t word0;
    uint32_t inBufCacheModes;
    uint32_t outBufCacheModes;
    uint32_t word3;
};
static_assert(sizeof(ClientAttrs) == 16, "RPX client attributes");
enum : uint32_t { kCacheModeInv = 1, kCacheModeNone = 3 };  // 0 and 2: write back and invalidate

// Create request (to the root queue): three arguments {32, 20, parameters}.
struct CreateMsg {
    MsgHead head;
    char name[kNameLen];
    ClientAttrs attrs;
    uint32_t instanceQueue;  // written by the server
    // create parameters at 112
};
static_assert(offsetof(CreateMsg, name) == 60 && offsetof(CreateMsg, attrs) == 92, "RPX create name, attrs");
static_assert(offsetof(CreateMsg, instanceQueue) == 108 && sizeof(CreateMsg) == 112, "RPX create queue word");
constexpr uint16_t kCreateArg0Size = 32;
constexpr uint16_t kCreateArg1Size = 20;
constexpr uint32_t kCreateParamsOffset = 112;

// Server-table query (to the root queue): the client writes the index, the
// server everything else.
struct QueryMsg {
    MsgHead head;
    uint16_t index;
    uint16_t numServers;
    char name[kNameLen];
    uint32_t classKey;
    uint8_t procId;
    uint8_t numControlArgs;
    uint8_t numProcessArgs;
    uint8_t pad;
    uint16_t createParamSize;
    uint16_t controlArgSizes[kMaxArgs];
    uint16_t processArgSizes[kMaxArgs];
};
static_assert(offsetof(QueryMsg, index) == 60 && offsetof(QueryMsg, numServers) == 62, "RPX query index, count");
static_assert(offsetof(QueryMsg, name) == 64 && offsetof(QueryMsg, classKey) == 96, "RPX query name, class");
static_assert(offsetof(QueryMsg, procId) == 100 && offsetof(QueryMsg, numControlArgs) == 101, "RPX query counts");
static_assert(offsetof(QueryMsg, numProcessArgs) == 102 && offsetof(QueryMsg, createParamSize) == 104, "RPX query");
static_assert(offsetof(QueryMsg, controlArgSizes) == 106 && offsetof(QueryMsg, processArgSizes) == 118, "RPX sizes");
static_assert(sizeof(QueryMsg) == 130, "RPX query fields");
constexpr uint32_t kQueryMsgSize = 132;
constexpr uint32_t kRootCmdMsgSize = sizeof(MsgHead);

// Buffer descriptor of a process call (arguments 0 and 1): a count, then 16
// entries {address, size, access mask}.
constexpr uint32_t kMaxBufs = 16;
struct BufDesc {
    uint32_t buf;
    uint32_t bufSize;
    uint32_t accessMask;
};
struct BufDescs {
    uint32_t numBufs;
    BufDesc descs[kMaxBufs];
};
static_assert(sizeof(BufDescs) == 196, "buffer descriptor");
#pragma pack(pop)

// Sizes travel rounded up to a multiple of 4.
constexpr uint32_t roundArg(uint32_t size) { return (size + 3u) & ~3u; }

// Statuses that both sides produce or check (texts: Rpx_getErrorString).
constexpr int32_t kOk = 0;
constexpr int32_t kESystem = -1001;
constexpr int32_t kEInvalidArg = -1002;
constexpr int32_t kENullArgPtr = -1003;
constexpr int32_t kEAlreadyExists = -1004;
constexpr int32_t kEClientNotFound = -1006;
constexpr int32_t kEClassNotFound = -1007;
constexpr int32_t kEInvalidProcId = -1008;
constexpr int32_t kEControlArgCount = -1009;
constexpr int32_t kEControlArgSize = -1010;
constexpr int32_t kEProcessArgCount = -1011;
constexpr int32_t kEProcessArgSize = -1012;
constexpr int32_t kECreateParamSize = -1013;
constexpr int32_t kENullMarshal = -1014;
constexpr int32_t kENullUnmarshal = -1015;
constexpr int32_t kEClientMemory = -1016;
constexpr int32_t kEDescMemory = -1017;
constexpr int32_t kEDescNotFree = -1018;
constexpr int32_t kEOpenInput = -1021;
constexpr int32_t kEOpenOutput = -1022;
constexpr int32_t kEWrite = -1023;
constexpr int32_t kERead = -1024;
constexpr int32_t kEBadReply = -1025;
constexpr int32_t kESharedMemNotInit = -1031;
constexpr int32_t kEInvalidSharedMem = -1032;
constexpr int32_t kEServerOpenInput = -1041;
constexpr int32_t kERemoteOs = -1042;
constexpr int32_t kETaskCreate = -1043;
constexpr int32_t kESemCreate = -1044;
constexpr int32_t kEServerCreate = -1051;
constexpr int32_t kEServerControl = -1052;
constexpr int32_t kEServerProcess = -1053;
constexpr int32_t kEServerDelete = -1054;
constexpr int32_t kEServerNotFound = -1061;
constexpr int32_t kEServerMemory = -1062;
constexpr int32_t kENullServerCreate = -1064;
constexpr int32_t kENullServerDelete = -1065;
constexpr int32_t kENullServerControl = -1066;
constexpr int32_t kENullServerProcess = -1067;
constexpr int32_t kETooManyArgs = -1081;

// Checks of a server entry's counts and sizes, made where an entry enters a
// table (the remote core's list, the client's use of a queried entry): more
// than six arguments would overrun the size arrays, and every message size is
// a 16-bit sum. Returns 0 or -1009 .. -1013.
inline int32_t checkServerEntry(uint32_t numControlArgs, const uint16_t* controlArgSizes, uint32_t numProcessArgs,
                                const uint16_t* processArgSizes, uint32_t createParamSize)
{
    if (numControlArgs > kMaxArgs)
        return kEControlArgCount;
    if (numProcessArgs > kMaxArgs)
        return kEProcessArgCount;
    uint32_t sum = sizeof(MsgHead);
    for (uint32_t i = 0; i < numControlArgs; ++i)
        sum += roundArg(controlArgSizes[i]);
    if (sum > 0xFFFFu)
        return kEControlArgSize;
    sum = sizeof(MsgHead);
    for (uint32_t i = 0; i < numProcessArgs; ++i)
        sum += roundArg(processArgSizes[i]);
    if (sum > 0xFFFFu)
        return kEProcessArgSize;
    if (kCreateParamsOffset + roundArg(createParamSize) > 0xFFFFu)
        return kECreateParamSize;
    return kOk;
}

}  // namespace rpx
