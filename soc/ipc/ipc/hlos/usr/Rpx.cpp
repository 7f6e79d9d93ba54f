// Remote procedure execution client: server table, client instances, call
// descriptors and their round trips over MessageQ.
#include "ipc/Rpx.h"

#include "ipc/abi_addr.h"
#include "ipc/MultiProc.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

using namespace rpx;

const uint16_t Rpx_messageqHeapId = 0;
// Number of rows in Rpx_clientConfigArray. freeClientConfig and Rpx_findServer use it as their
// bound, so it must match the allocated array.
uint16_t Rpx_numProcs = 0;
// One table per processor, indexed by processor id and ended by an entry with a null name. A row
// stays null for this processor and for one whose root queue did not open.
Rpx_ServerConfig** Rpx_clientConfigArray = nullptr;
// The entry with key 0 ends the list for Rpx_findClass, so new classes belong before it and cannot
// use 0 as their key.
Rpx_ClassConfig Rpx_clientClassConfigArray[] = {
    {0x10001, Rpx_marshalBufDescs, Rpx_unmarshalBufDescs, nullptr, nullptr},
    {0x10000, Rpx_marshalBufDescs, Rpx_unmarshalBufDescs, nullptr, nullptr},
    {0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

constexpr size_t kQueueNameLen = 48;

// Set only after a complete build, so that a failed attempt is repeated by the next Rpx_init.
bool gTableBuilt = false;
uint32_t gQueueNameCounter = 0;

// Clients alive in this process: a call finds its client through the handle
// word of a message that also travelled through the server, so the word is
// checked before it is followed.
std::mutex gClientsLock;
std::set<const Rpx_Client*> gClients;

// Uses the pointer only as a key and does not read through it, so any value can be tested.
bool liveClient(const Rpx_Client* c)
{
    std::lock_guard<std::mutex> g(gClientsLock);
    return gClients.count(c) != 0;
}

// Stores rounded sizes and clears the unused slots. Rpx_getCallArgs steps through the message by
// these sizes, and argsSize sums the same roundArg values; if the two rounded differently,
// arguments would run past the allocated message.
void setArgSizes(Rpx_Msg* m, uint32_t n, const uint16_t* sizes)
{
    m->numArgs = static_cast<uint8_t>(n);
    for (uint32_t i = 0; i < kMaxArgs; ++i)
        m->argSizes[i] = i < n ? static_cast<uint16_t>(roundArg(sizes[i])) : 0;
}

uint32_t argsSize(uint32_t n, const uint16_t* sizes)
{
    uint32_t sum = sizeof(Rpx_Msg);
    for (uint32_t i = 0; i < n; ++i)
        sum += roundArg(sizes[i]);
    return sum;
}

Rpx_Msg* allocMsg(uint32_t size)
{
    MessageQ_Msg m = MessageQ_alloc(Rpx_messageqHeapId, size);
    if (!m)
        return nullptr;
    // Clears only what follows the queue header, which MessageQ_alloc has filled in and
    // MessageQ_free needs. The size must not be smaller than that header, or the subtraction would
    // wrap to a huge length.
    std::memset(reinterpret_cast<char*>(m) + sizeof(MessageQ_MsgHeader), 0, size - sizeof(MessageQ_MsgHeader));
    return reinterpret_cast<Rpx_Msg*>(m);
}

// Takes the pointer by reference and sets it to null, so a second call on the same field does
// nothing. releaseClient depends on this for clients that are only partly built.
void freeMsg(Rpx_Msg*& m)
{
    if (m)
        MessageQ_free(&m->hdr);
    m = nullptr;
}

// Frees what a client holds (not its server instance).
void releaseClient(Rpx_Client* c)
{
    {
        // Comes first so that runCall already refuses the client while its queue and messages are
        // being taken down.
        std::lock_guard<std::mutex> g(gClientsLock);
        gClients.erase(c);
    }
    if (c->clientQueue)
        MessageQ_delete(&c->clientQueue);
    freeMsg(c->controlDesc);
    freeMsg(c->processDesc);
    coreipc::lowFree(c);
}

int32_t openRootQueue(uint16_t procId, MessageQ_QueueId* q)
{
    char name[kQueueNameLen];
    std::snprintf(name, sizeof name, kRootServerQueueFmt, procId);
    return MessageQ_open(name, q);
}

int32_t runCall(Rpx_CallDescriptor* desc, uint8_t kind)
{
    // The kind must match the entry point: a process descriptor given to Rpx_control would be run
    // with the wrong marshalling functions.
    if (!desc || desc->kind != kind)
        return kEInvalidArg;
    auto* client = static_cast<Rpx_Client*>(coreipc::fromU32(desc->clientHandle));
    if (!liveClient(client))
        return kEInvalidArg;
    // Slot 0 holds the client and the message's arguments follow, which is why the array has one
    // extra place and n + 1 is passed on below.
    void* args[kMaxArgs + 1] = {};
    uint32_t n = 0;
    args[0] = client;
    Rpx_getCallArgs(desc, &n, args + 1);
    const Rpx_ClassConfig* cls = client->classConfig;
    const Rpx_MarshalFxn marshal = kind == kKindControl ? cls->controlMarshal : cls->processMarshal;
    const Rpx_MarshalFxn unmarshal = kind == kKindControl ? cls->controlUnmarshal : cls->processUnmarshal;
    // A missing function is skipped, which the control calls of both built-in classes rely on. A
    // failing one gives 1, which differs from the negative status codes; if it is the marshalling
    // step, nothing has been sent.
    if (marshal && Rpx_callMarshalFxn(marshal, n + 1, args) != 0)
        return 1;
    const int32_t st = Rpx_sendAndWait(client->serverQueue, client->clientQueue, desc);
    if (st != 0)
        return st;
    // Runs only after the server reported success, as otherwise the arguments in the message need
    // not hold results.
    if (unmarshal && Rpx_callMarshalFxn(unmarshal, n + 1, args) != 0)
        return 1;
    return 0;
}

}  // namespace

// ---- server table ------------------------------------------------------------------------------------
void Rpx_makeClientQueueName(char* buf)
{
    // The buffer must have room for kQueueNameLen bytes, since the function cannot see its real
    // size. The counter gives each new queue of the process its own number.
    std::snprintf(buf, kQueueNameLen, kClientQueueFmt, unsigned(MultiProc_self()), unsigned(Osal_getPid()),
                  unsigned(gQueueNameCounter++));
}

// Frees the server table of every processor.
static void freeClientConfig()
{
    if (!Rpx_clientConfigArray)
        return;
    for (uint16_t p = 0; p < Rpx_numProcs; ++p) {
        Rpx_ServerConfig* table = Rpx_clientConfigArray[p];
        // The null name ends the walk. A table whose filling was broken off works too: its entries
        // come zeroed, so the first unfilled one acts as the end.
        for (Rpx_ServerConfig* e = table; e && e->name; ++e)
            std::free(e->name);
        std::free(table);
    }
    std::free(Rpx_clientConfigArray);
    Rpx_clientConfigArray = nullptr;
}

int32_t RpxClient_initConfigDB()
{
    // A table left by an earlier attempt that failed is built again.
    freeClientConfig();
    // Must follow freeClientConfig, which needs the old count to walk the old array.
    Rpx_numProcs = MultiProc_getNumProcessors();
    const uint16_t self = MultiProc_self();

    char qname[kQueueNameLen];
    Rpx_makeClientQueueName(qname);
    MessageQ_Handle cq = MessageQ_create(qname, nullptr);
    if (!cq)
        return kEOpenInput;
    // This single message serves all the queries below: the reply comes back in it, and only the
    // index is changed before it is sent again.
    auto* q = reinterpret_cast<QueryMsg*>(allocMsg(kQueryMsgSize));
    if (!q) {
        MessageQ_delete(&cq);
        return kEDescMemory;
    }
    MessageQ_setReplyQueue(cq, &q->head.hdr);
    q->head.cmd = kCmdQuery;

    int32_t status = kOk;
    // Asks for at least one element, because calloc may return null for zero elements and that
    // would look like a lack of memory.
    auto** array = static_cast<Rpx_ServerConfig**>(std::calloc(Rpx_numProcs ? Rpx_numProcs : 1, sizeof(Rpx_ServerConfig*)));
    if (!array)
        status = kEClientMemory;
    else
        Rpx_clientConfigArray = array;

    for (uint16_t p = 0; status == kOk && p < Rpx_numProcs; ++p) {
        if (p == self)
            continue;
        MessageQ_QueueId root = MessageQ_INVALIDMESSAGEQ;
        // A processor whose root queue cannot be opened is passed over without an error; its
        // servers are simply not in the table.
        if (openRootQueue(p, &root) != 0)
            continue;
        uint32_t n = 0;
        Rpx_ServerConfig* table = nullptr;
        // The number of servers is known only from the first reply, so query 0 is always sent.
        // With three servers the indexes 0, 1 and 2 are queried; with none the loop stops after
        // the first reply.
        for (uint32_t j = 0; j == 0 || j < n; ++j) {
            q->index = static_cast<uint16_t>(j);
            status = Rpx_sendAndWait(root, cq, &q->head);
            if (status != kOk)
                break;
            if (j == 0) {
                n = q->numServers;
                // One entry more than there are servers, left zeroed as the end mark. The row is
                // hooked into the array before it is filled, so that freeClientConfig finds it if
                // a later query fails.
                table = static_cast<Rpx_ServerConfig*>(std::calloc(n + 1, sizeof(Rpx_ServerConfig)));
                if (!table) {
                    status = kEClientMemory;
                    break;
                }
                array[p] = table;  // the end entry (null name) comes with the allocation
                if (n == 0)
                    break;
            }
            Rpx_ServerConfig& e = table[j];
            // The name field may be full and have no terminator, so the length is capped at
            // kNameLen and the terminator is added to the copy. A name of 5 characters takes 6
            // bytes.
            const size_t len = strnlen(q->name, kNameLen);
            e.name = static_cast<char*>(std::malloc(len + 1));
            if (!e.name) {
                status = kEClientMemory;
                break;
            }
            std::memcpy(e.name, q->name, len);
            e.name[len] = '\0';
            e.classKey = q->classKey;
            e.procId = q->procId;
            e.numControlArgs = q->numControlArgs;
            e.numProcessArgs = q->numProcessArgs;
            e.createParamSize = q->createParamSize;
            std::memcpy(e.controlArgSizes, q->controlArgSizes, sizeof e.controlArgSizes);
            std::memcpy(e.processArgSizes, q->processArgSizes, sizeof e.processArgSizes);
        }
        MessageQ_close(&root);
    }

    MessageQ_free(&q->head.hdr);
    MessageQ_delete(&cq);
    // All or nothing: one failed query discards the tables of the other processors too, and the
    // array pointer goes back to null.
    if (status != kOk)
        freeClientConfig();
    return status;
}

void Rpx_init()
{
    if (gTableBuilt)
        return;
    Utils_initSharedRegionTable();
    const int32_t st = RpxClient_initConfigDB();
    // The error is only printed. Rpx_create notices it because Rpx_findServer answers
    // kEClientNotFound while there is no table.
    if (st != 0)
        Osal_printf("RpxClient_initConfigDB() returned ERROR=%d\n", st);
    else
        gTableBuilt = true;
}

// Searches the processors in ascending order and returns the first match, so a name present on two
// of them resolves to the lower id. The entry still belongs to the table and becomes invalid when
// the table is rebuilt.
int32_t Rpx_findServer(const char* name, Rpx_ServerConfig** entry)
{
    if (!name || !entry || !Rpx_clientConfigArray)
        return kEClientNotFound;
    for (uint16_t p = 0; p < Rpx_numProcs; ++p) {
        for (Rpx_ServerConfig* e = Rpx_clientConfigArray[p]; e && e->name; ++e) {
            if (std::strcmp(e->name, name) == 0) {
                *entry = e;
                return kOk;
            }
        }
    }
    return kEClientNotFound;
}

// The entry pointer may be null when the caller only wants to know whether the key exists.
int32_t Rpx_findClass(uint32_t classKey, Rpx_ClassConfig** entry)
{
    for (Rpx_ClassConfig* c = Rpx_clientClassConfigArray; c->classKey != 0; ++c) {
        if (c->classKey == classKey) {
            if (entry)
                *entry = c;
            return kOk;
        }
    }
    return kEClassNotFound;
}

// Only the process functions are mandatory. The control functions may be null, as runCall then
// leaves that step out.
int32_t Rpx_checkClass(const Rpx_ClassConfig* entry)
{
    if (!entry->processMarshal)
        return kENullMarshal;
    if (!entry->processUnmarshal)
        return kENullUnmarshal;
    return kOk;
}

// ---- messages ---------------------------------------------------------------------------------------------
int32_t Rpx_sendAndWait(MessageQ_QueueId serverQueue, MessageQ_Handle clientQueue, Rpx_Msg* msg)
{
    if (MessageQ_put(serverQueue, &msg->hdr) != 0) {
        msg->status = kEWrite;
        return kEWrite;
    }
    MessageQ_Msg reply = nullptr;
    // Waits without a time limit, so the caller blocks until something arrives on its queue.
    if (MessageQ_get(clientQueue, &reply, MessageQ_FOREVER) != 0) {
        msg->status = kERead;
        return kERead;
    }
    // The server is expected to send back the very same message. Anything else is an error,
    // because the contents of msg could not be taken as an answer.
    if (reply != &msg->hdr) {
        msg->status = kEBadReply;
        return kEBadReply;
    }
    // The server's result, or the value the sender put there beforehand if the server left the
    // field alone.
    return msg->status;
}

// Arguments lie back to back behind the message header, and each pointer follows from the sizes
// before it. With sizes 128 and 256 the second argument starts 128 bytes after the first. The
// count is capped because callers pass arrays of kMaxArgs pointers.
void Rpx_getCallArgs(Rpx_Msg* msg, uint32_t* count, void** args)
{
    const uint32_t n = std::min<uint32_t>(msg->numArgs, kMaxArgs);
    char* p = reinterpret_cast<char*>(msg) + sizeof(Rpx_Msg);
    for (uint32_t i = 0; i < n; ++i) {
        args[i] = p;
        p += msg->argSizes[i];
    }
    *count = n;
}

// The count includes the client in slot 0, so it runs from 1 to kMaxArgs + 1. The function is
// always called with all seven parameters; with a count of 3, the last four are null.
int32_t Rpx_callMarshalFxn(Rpx_MarshalFxn fxn, uint32_t count, void* const* args)
{
    if (count < 1 || count > kMaxArgs + 1)
        return kETooManyArgs;
    void* a[kMaxArgs + 1] = {};
    std::copy(args, args + count, a);
    return fxn(static_cast<Rpx_ClientHandle>(a[0]), a[1], a[2], a[3], a[4], a[5], a[6]);
}

int32_t Rpx_sendRootCommand(uint16_t procId)
{
    MessageQ_QueueId root = MessageQ_INVALIDMESSAGEQ;
    if (openRootQueue(procId, &root) != 0)
        return kEOpenOutput;
    char qname[kQueueNameLen];
    Rpx_makeClientQueueName(qname);
    MessageQ_Handle cq = MessageQ_create(qname, nullptr);
    if (!cq) {
        MessageQ_close(&root);
        return kEOpenInput;
    }
    // Stays the result if no message can be allocated; otherwise the round trip overwrites it.
    int32_t st = kEDescMemory;
    if (Rpx_Msg* m = allocMsg(kRootCmdMsgSize)) {
        MessageQ_setReplyQueue(cq, &m->hdr);
        m->cmd = kCmdRoot;
        st = Rpx_sendAndWait(root, cq, m);
        freeMsg(m);
    }
    MessageQ_delete(&cq);
    MessageQ_close(&root);
    return st;
}

// ---- client instances -------------------------------------------------------------------------------------
int32_t Rpx_create(const char* name, const Rpx_ClientAttrs* attrs, const void* createParams, Rpx_ClientHandle* handle)
{
    if (!name || !handle)
        return kEInvalidArg;
    *handle = nullptr;
    Rpx_init();

    Rpx_ServerConfig* srv = nullptr;
    Rpx_ClassConfig* cls = nullptr;
    int32_t st = Rpx_findServer(name, &srv);
    if (st == kOk)
        st = Rpx_findClass(srv->classKey, &cls);
    if (st == kOk)
        st = Rpx_checkClass(cls);
    if (st != kOk)
        return st;
    // The entry came from the remote core: its counts and sizes must fit the
    // descriptors, and buffer descriptors must fit their arguments.
    st = checkServerEntry(srv->numControlArgs, srv->controlArgSizes, srv->numProcessArgs, srv->processArgSizes,
                          srv->createParamSize);
    if (st != kOk)
        return st;
    if (cls->processMarshal == Rpx_marshalBufDescs || cls->processUnmarshal == Rpx_unmarshalBufDescs) {
        for (uint32_t i = 0; i < 2 && i < srv->numProcessArgs; ++i)
            if (srv->processArgSizes[i] < sizeof(BufDescs))
                return kEProcessArgSize;
    }
    // Attributes are always required, creation parameters only when the server declares a size for
    // them.
    if (!attrs || (srv->createParamSize && !createParams))
        return kEInvalidArg;

    // The client's address travels in messages as one word, and runCall turns that word back into
    // a pointer. It therefore needs memory whose address fits, and an address that does not fit
    // ends the creation.
    auto* c = static_cast<Rpx_Client*>(coreipc::lowAlloc(sizeof(Rpx_Client)));
    uint32_t handleWord = 0;
    if (!c)
        return kEClientMemory;
    if (!coreipc::toU32(c, &handleWord)) {
        coreipc::lowFree(c);
        return kEClientMemory;
    }
    *c = Rpx_Client{cls, srv, *attrs, nullptr, nullptr, 0, MessageQ_INVALIDMESSAGEQ, MessageQ_INVALIDMESSAGEQ, nullptr};
    {
        std::lock_guard<std::mutex> g(gClientsLock);
        gClients.insert(c);
    }

    if (openRootQueue(srv->procId, &c->rootQueue) != 0) {
        releaseClient(c);
        return kEOpenOutput;
    }
    // Until the server names a queue for the new instance, the root queue stands in for it.
    c->serverQueue = c->rootQueue;
    char qname[kQueueNameLen];
    Rpx_makeClientQueueName(qname);
    c->clientQueue = MessageQ_create(qname, nullptr);
    if (!c->clientQueue) {
        releaseClient(c);
        return kEOpenInput;
    }

    const uint32_t paramSize = roundArg(srv->createParamSize);
    // One message serves first for creation and then for every control call, so it gets the larger
    // of the two sizes. If creation takes 400 bytes and the control arguments 700, it is allocated
    // with 700.
    const uint32_t ctlSize =
        std::max(kCreateParamsOffset + paramSize, argsSize(srv->numControlArgs, srv->controlArgSizes));
    c->controlDesc = allocMsg(ctlSize);
    if (!c->controlDesc) {
        releaseClient(c);
        return kEDescMemory;
    }
    auto* create = reinterpret_cast<CreateMsg*>(c->controlDesc);
    Rpx_Msg* d = c->controlDesc;
    d->clientHandle = handleWord;
    d->kind = kKindControl;
    d->cmd = kCmdCreate;
    d->inUse = 0;
    d->serverHandle = 0;
    // Preset to an error, so that a reply in which the server wrote no status is not taken for
    // success. The control, process and delete requests do the same with their own codes.
    d->status = kEServerCreate;
    MessageQ_setReplyQueue(c->clientQueue, &d->hdr);
    const uint16_t createSizes[3] = {kCreateArg0Size, kCreateArg1Size, static_cast<uint16_t>(paramSize)};
    setArgSizes(d, 3, createSizes);
    // Copies no terminator; for names shorter than kNameLen the zeroed message already provides
    // it.
    std::memcpy(create->name, srv->name, strnlen(srv->name, kNameLen));
    create->attrs = *attrs;
    create->instanceQueue = 0;
    if (srv->createParamSize)
        std::memcpy(reinterpret_cast<char*>(d) + kCreateParamsOffset, createParams, srv->createParamSize);

    st = Rpx_sendAndWait(c->rootQueue, c->clientQueue, d);
    if (st != kOk) {
        releaseClient(c);
        return st;
    }
    c->serverHandle = d->serverHandle;
    // Taken out of the reply now, because the caller's control arguments will later use the same
    // message. From here on requests go to the instance's own queue.
    c->serverQueue = create->instanceQueue;

    // Turns the creation message into the control descriptor. Client word, kind, server handle and
    // reply queue stay as they are; command, status and argument layout change.
    d->cmd = kCmdControl;
    d->inUse = 0;
    d->status = kEServerControl;
    setArgSizes(d, srv->numControlArgs, srv->controlArgSizes);

    c->processDesc = allocMsg(argsSize(srv->numProcessArgs, srv->processArgSizes));
    if (!c->processDesc) {
        releaseClient(c);
        return kEDescMemory;
    }
    Rpx_Msg* pd = c->processDesc;
    pd->clientHandle = handleWord;
    pd->kind = kKindProcess;
    pd->cmd = kCmdProcess;
    pd->inUse = 0;
    // Unlike the control descriptor, this message has never been to the server, so the server
    // handle has to be filled in from the creation reply.
    pd->serverHandle = c->serverHandle;
    pd->status = kEServerProcess;
    MessageQ_setReplyQueue(c->clientQueue, &pd->hdr);
    setArgSizes(pd, srv->numProcessArgs, srv->processArgSizes);

    *handle = c;
    return kOk;
}

// Borrows the control descriptor for the request and frees the client only after the server has
// confirmed, so the handle is invalid after kOk but remains valid after an error.
int32_t Rpx_delete(Rpx_ClientHandle handle)
{
    if (!handle)
        return kEInvalidArg;
    Rpx_Msg* d = handle->controlDesc;
    d->cmd = kCmdDelete;
    d->numArgs = 0;
    d->status = kEServerDelete;
    const int32_t st = Rpx_sendAndWait(handle->serverQueue, handle->clientQueue, d);
    if (st != kOk) {
        // The client stays usable: its descriptor goes back to control calls.
        d->cmd = kCmdControl;
        // Restoring the count is enough, since the argument sizes were not changed for the delete
        // request.
        d->numArgs = handle->serverConfig->numControlArgs;
        return st;
    }
    releaseClient(handle);
    return kOk;
}

// Claims the client's one descriptor of the given kind and hands out pointers to its arguments.
// The caller must pass one void** for each argument the server declares: with two process
// arguments, exactly two pointers follow desc.
int32_t Rpx_acquireCallDescriptor(Rpx_ClientHandle handle, uint32_t kind, Rpx_CallDescriptor** desc, ...)
{
    if (!handle || !desc || (kind != kKindControl && kind != kKindProcess))
        return kEInvalidArg;
    *desc = nullptr;
    Rpx_Msg* m = kind == kKindControl ? handle->controlDesc : handle->processDesc;
    if (m->inUse)
        return kEDescNotFree;
    void* args[kMaxArgs] = {};
    uint32_t n = 0;
    Rpx_getCallArgs(m, &n, args);
    va_list ap;
    va_start(ap, desc);
    // The number of variable arguments read comes from the message, not from the caller, so
    // passing too few is undefined behaviour. A null pointer ends the call before the descriptor
    // is claimed, though earlier outputs may already be written.
    for (uint32_t i = 0; i < n; ++i) {
        void** out = va_arg(ap, void**);
        if (!out) {
            va_end(ap);
            return kENullArgPtr;
        }
        *out = args[i];
    }
    va_end(ap);
    // Claimed only once every output is filled. While the mark is set, another acquire of the same
    // kind gets kEDescNotFree.
    m->inUse = 1;
    *desc = m;
    return kOk;
}

int32_t Rpx_control(Rpx_CallDescriptor* desc) { return runCall(desc, kKindControl); }
int32_t Rpx_process(Rpx_CallDescriptor* desc) { return runCall(desc, kKindProcess); }

// ---- status texts -----------------------------------------------------------------------------------------
const char* Rpx_getErrorString(int32_t status)
{
    static const struct {
        int32_t status;
        const char* text;
    } kTexts[] = {
        {0, "No error"},
        {-1001, "System failure"},
        {-1002, "Invalid argument"},
        {-1003, "Null argument pointer"},
        {-1004, "Already exists"},
        {-1006, "Client not found"},
        {-1008, "Invalid processor id"},
        {-1009, "Invalid number of control call arguments"},
        {-1010, "Invalid control call argumrnt size"},
        {-1011, "Invalid number of process call argumrnts"},
        {-1012, "Invalid process call argument size"},
        {-1013, "Invalid create param size"},
        {-1014, "NULL client marshalling function"},
        {-1015, "NULL client unmarshalling function"},
        {-1016, "Memory allocation failure in client"},
        {-1017, "No memory for call descriptor"},
        {-1018, "Call descriptor not free"},
        {-1021, "Client unable to open input IPC connection"},
        {-1022, "Client unable to open outut IPC connection"},
        {-1023, "Client unable to write to IPC connection"},
        {-1024, "Client unable to read from IPC connection"},
        {-1025, "Erroneous data received from IPC"},
        {-1031, "Shared memory not initialized"},
        {-1032, "Invalid shared memory"},
        {-1041, "Server unable to open input IPC connection"},
        {-1042, "OS error on remote processor"},
        {-1043, "OS task creation failure"},
        {-1044, "OS demaphore creation failure"},
        {-1051, "Server creation failed"},
        {-1052, "Server control call failed"},
        {-1053, "Server process call failed"},
        {-1054, "Server delete failed"},
        {-1061, "Server not found"},
        {-1062, "Memory allocation failure in Server"},
        {-1064, "Null Server Create Function"},
        {-1065, "Null Server Delete Function"},
        {-1066, "Null Server Control Function"},
        {-1067, "Null Server Process Function"},
        {-1068, "Null Server Thread Entry Function"},
        {-1069, "Invalid Task Stack Size"},
        {-1070, "Invalid Server Handle Size"},
        {-1081, "Too many arguments"},
        {-1101, "Null Cdi function table pointer in server"},
        {-1103, "NULL Xalg algAlloc Function"},
        {-1104, "NULL Xalg algFree Function"},
        {-1105, "NULL Xalg algInit Function"},
        {-1106, "Invalid Create Params for Cdi algorithm"},
        {-1107, "Alginit call failed in Cdi algorithm"},
        {-1108, "Null argument passed"},
        {-1109, "Xalg algorithm memory allocation failed"},
        {-1110, "Null pointer to process function in Cdi algorithm"},
        {-1111, "Null process function in Cdi algorithm"},
        {-1112, "Null pointer to control function in Cdi algorithm"},
        {-1113, "Null control function in Cdi algorithm"},
    };
    // Codes not in the table get the general text below. That includes the value 1, which runCall
    // returns when marshalling or unmarshalling fails.
    for (const auto& t : kTexts)
        if (t.status == status)
            return t.text;
    return "Unknown error code";
}
