// The RPX client against the DSP's root server and a test server on the DSP's
// own view and threads.
#include "rpx_fixture.h"

#include "cores/rpx_server.h"
#include "ipc/HeapMP.h"
#include "ipc/MultiProc.h"
#include "ipc/ProcMgr.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

// Class keys of the two test servers. The class lookup below uses the second one, and 0 is taken
// by the end marker.
constexpr uint32_t kReverseKey = 0x10000;
constexpr uint32_t kSecondKey = 0x10001;

// Test server: create keeps {scale, offset}; control turns arg 0 into arg 1
// (a value of -1 fails the call, -2 makes the next delete fail once);
// process reverses input buffer 0 into output buffer 0.
struct Params {
    int32_t scale;
    int32_t offset;
};
// The fields end at byte 10, but sizeof is 12 because of the int32_t alignment. The server
// declares and writes 10 bytes; the client's descriptor rounds the argument up to 12, so the whole
// struct can be read there.
struct ControlOut {
    int32_t scaled;
    int32_t shifted;
    // Calls served by this instance, counting the current one; a call that fails with -1 isn't
    // counted.
    uint16_t calls;
};
struct ProcessIn {
    // Non-zero makes the process call fail before it touches the buffers.
    uint32_t fail;
    uint32_t pad;
};
struct ProcessOut {
    uint32_t bytes;
    int32_t error;
};
// Server-side state of one client. Create allocates it, and a remove that succeeds deletes it; a
// refused remove keeps it usable.
struct Instance {
    Params params;
    uint16_t calls = 0;
    // Armed by a control input of -2 and cleared by the next remove, so the one after that
    // succeeds.
    bool failDelete = false;
};

// What the server callbacks received, kept for the tests to check. The callbacks run on the DSP's
// threads, hence the lock.
struct Seen {
    std::mutex lock;
    std::vector<uint32_t> inPhys, outPhys;  // buffers as the DSP received them
    rpx::ClientAttrs attrs{};
    // Counts the removes that succeeded, not the refused ones.
    int deletes = 0;
};
Seen gSeen;
// Second pointer to the view the suite owns, for the process callback, which has no capture. It
// must be set while the DSP serves calls.
coreipc::CoreView* gDsp = nullptr;

// Builds one complete, valid server entry. The callbacks keep their state in Instance and gSeen,
// so entries with different names and keys can share this code, and a test can spoil one field of
// a fresh copy.
cores::DspServer reverseServer(const std::string& name, uint32_t key)
{
    cores::DspServer s;
    s.name = name;
    s.classKey = key;
    s.createParamSize = sizeof(Params);
    s.numControlArgs = 2;
    // 10 is the unrounded size of ControlOut; the client's table must hand it on as it is.
    s.controlArgSizes = {4, 10};
    s.numProcessArgs = 4;
    // Two buffer descriptor sets of 196 bytes, input then output, followed by ProcessIn and
    // ProcessOut with 8 bytes each.
    s.processArgSizes = {196, 196, 8, 8};
    s.create = [](const void* p, const rpx::ClientAttrs& attrs, void** inst) {
        auto* i = new Instance;
        // The parameters are copied, so later calls don't depend on the memory behind p.
        std::memcpy(&i->params, p, sizeof i->params);
        {
            std::lock_guard<std::mutex> g(gSeen.lock);
            gSeen.attrs = attrs;
        }
        *inst = i;
        return 0;
    };
    s.control = [](void* inst, void* const* args) {
        auto* i = static_cast<Instance*>(inst);
        int32_t in;
        std::memcpy(&in, args[0], 4);
        // Leaves before the output is written or the call is counted.
        if (in == -1)
            return int32_t(rpx::kEServerControl);
        // The call that arms the failure still succeeds and returns its normal result.
        if (in == -2)
            i->failDelete = true;
        ControlOut out{in * i->params.scale, in + i->params.offset, ++i->calls};
        // Copies the 10 declared bytes, not sizeof out, which would write two bytes past the
        // declared size.
        std::memcpy(args[1], &out, 10);
        return int32_t(0);
    };
    // Records the buffer addresses, then reverses the first non-null input into the first non-null
    // output. The instance isn't used, since a reversal needs no state.
    s.process = [](void*, cores::RpxBuffers& in, cores::RpxBuffers& out, void* const* args) {
        auto* pin = static_cast<ProcessIn*>(args[2]);
        auto* pout = static_cast<ProcessOut*>(args[3]);
        {
            std::lock_guard<std::mutex> g(gSeen.lock);
            gSeen.inPhys.clear();
            gSeen.outPhys.clear();
            for (const auto& b : in.descs) {
                uint32_t pa = 0;
                // Null entries and addresses the DSP can't translate are left out, so the vector
                // sizes count the usable buffers.
                if (b.buf && gDsp->toPhys(b.buf, &pa))
                    gSeen.inPhys.push_back(pa);
            }
            for (const auto& b : out.descs) {
                uint32_t pa = 0;
                if (b.buf && gDsp->toPhys(b.buf, &pa))
                    gSeen.outPhys.push_back(pa);
            }
        }
        // Checked after the recording and before the reversal: a failed call has its addresses on
        // record but leaves buffers and access masks alone.
        if (pin->fail)
            return int32_t(rpx::kEServerProcess);
        cores::RpxBuffer* src = nullptr;
        cores::RpxBuffer* dst = nullptr;
        // Scans the whole array rather than numBufs entries, because a used entry may follow a
        // null one.
        for (auto& b : in.descs)
            if (!src && b.buf)
                src = &b;
        for (auto& b : out.descs)
            if (!dst && b.buf)
                dst = &b;
        if (!src || !dst)
            return int32_t(rpx::kEServerProcess);
        // The smaller buffer sets the length, so neither is overrun. With 4096 bytes, output byte
        // 0 is input byte 4095.
        const uint32_t n = std::min(src->size, dst->size);
        auto* s8 = static_cast<const uint8_t*>(src->buf);
        auto* d8 = static_cast<uint8_t*>(dst->buf);
        for (uint32_t k = 0; k < n; ++k)
            d8[k] = s8[n - 1 - k];
        // The masks travel back in the descriptors; the round-trip test checks that these values
        // replace the ones it put in.
        src->accessMask = 1;  // read
        dst->accessMask = 2;  // written
        pout->bytes = n;
        pout->error = 0;
        return int32_t(0);
    };
    s.remove = [](void* inst) {
        auto* i = static_cast<Instance*>(inst);
        // The refusal leaves the instance alive and clears the flag, so the client can go on and
        // delete again.
        if (i->failDelete) {
            i->failDelete = false;
            return int32_t(rpx::kEServerDelete);
        }
        delete i;
        std::lock_guard<std::mutex> g(gSeen.lock);
        ++gSeen.deletes;
        return int32_t(0);
    };
    return s;
}

class Rpx : public ::testing::Test {
protected:
    // gDsp has to be set before the service can run the process callback. Both servers must be
    // registered before the first Rpx_init, since the client's table lists them in this order and
    // isn't built again.
    static void SetUpTestSuite()
    {
        world_ = new RpxWorld;
        world_->setUp();
        // The suite takes ownership of the view here and deletes it in TearDownTestSuite.
        dsp_ = world_->kernel->attachCore(0).release();
        gDsp = dsp_;
        ASSERT_EQ(cores::registerDspServer(reverseServer("REVERSE_DSP", kReverseKey)), 0);
        ASSERT_EQ(cores::registerDspServer(reverseServer("SECOND_DSP", kSecondKey)), 0);
        ASSERT_EQ(cores::installDspRootService(*dsp_), 0);
    }
    // Undoes the set-up backwards: the service goes before the entries and the view it works with,
    // and the world goes last because the view came from its kernel.
    static void TearDownTestSuite()
    {
        cores::uninstallDspRootService();
        cores::unregisterDspServer("REVERSE_DSP");
        cores::unregisterDspServer("SECOND_DSP");
        gDsp = nullptr;
        delete dsp_;
        world_->tearDown();
        delete world_;
    }
    void SetUp() override
    {
        if (HasFatalFailure())
            GTEST_SKIP();
    }

    // A client of REVERSE_DSP with both descriptors acquired.
    struct Client {
        Rpx_ClientHandle h = nullptr;
        Rpx_CallDescriptor* ctl = nullptr;
        Rpx_CallDescriptor* proc = nullptr;
        // This pointer and the ones below lead into the two descriptors and own nothing. They are
        // dead once Rpx_delete succeeds, as it frees the descriptors.
        int32_t* ctlIn = nullptr;
        ControlOut* ctlOut = nullptr;
        Rpx_BufDescs* inDescs = nullptr;
        Rpx_BufDescs* outDescs = nullptr;
        ProcessIn* pin = nullptr;
        ProcessOut* pout = nullptr;
    };
    // Creates the client and acquires both descriptors. A failed ASSERT leaves just this helper,
    // not the calling test, so a caller that goes on must look at c.h. The expected control
    // results in the tests are worked out from the default {3, 100}.
    static void open(Client& c, Params params = {3, 100})
    {
        const Rpx_ClientAttrs attrs{2, 2, 1, 0};
        ASSERT_EQ(Rpx_create("REVERSE_DSP", &attrs, &params, &c.h), 0);
        ASSERT_NE(c.h, nullptr);
        // One out pointer per argument of the server's entry: two for control, four for process,
        // in the order of the size arrays.
        ASSERT_EQ(Rpx_acquireCallDescriptor(c.h, Rpx_CALLDESC_CONTROL, &c.ctl, &c.ctlIn, &c.ctlOut), 0);
        ASSERT_EQ(Rpx_acquireCallDescriptor(c.h, Rpx_CALLDESC_PROCESS, &c.proc, &c.inDescs, &c.outDescs, &c.pin, &c.pout),
                  0);
    }

    // Region-1 buffers for process calls.
    static void* regionBuf(uint32_t size)
    {
        // A failed allocation is reported but still returns null, so callers check the pointer
        // before they write to it.
        void* p = Memory_alloc(world_->heaps[1], size, 128, nullptr);
        EXPECT_NE(p, nullptr);
        return p;
    }
    static void freeRegionBuf(void* p, uint32_t size) { Memory_free(world_->heaps[1], p, size); }

    static RpxWorld* world_;
    static coreipc::CoreView* dsp_;
};
RpxWorld* Rpx::world_ = nullptr;
coreipc::CoreView* Rpx::dsp_ = nullptr;

// Checks the table built from the DSP's answers, the lookups into it and the shared-region table.
TEST_F(Rpx, ServerTableHasTheDspEntriesAndNullsForTheOtherProcessors)
{
    Rpx_init();
    ASSERT_EQ(Rpx_numProcs, 4);
    ASSERT_NE(Rpx_clientConfigArray, nullptr);
    EXPECT_EQ(MultiProc_self(), 3);
    // Processors 1 and 2 run no root server in this suite, and 3 is the client itself.
    for (uint16_t p : {1, 2, 3})
        EXPECT_EQ(Rpx_clientConfigArray[p], nullptr) << "processor " << p;
    const Rpx_ServerConfig* t = Rpx_clientConfigArray[0];
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t[0].name, nullptr);
    ASSERT_NE(t[1].name, nullptr);
    EXPECT_EQ(t[2].name, nullptr) << "end entry";
    EXPECT_STREQ(t[0].name, "REVERSE_DSP");
    EXPECT_STREQ(t[1].name, "SECOND_DSP");
    EXPECT_EQ(t[0].classKey, kReverseKey);
    EXPECT_EQ(t[1].classKey, kSecondKey);
    EXPECT_EQ(t[0].procId, 0);
    EXPECT_EQ(t[0].numControlArgs, 2);
    EXPECT_EQ(t[0].numProcessArgs, 4);
    EXPECT_EQ(t[0].createParamSize, sizeof(Params));
    EXPECT_EQ(t[0].controlArgSizes[1], 10) << "sizes as the server gave them";
    EXPECT_EQ(t[0].processArgSizes[0], 196);
    EXPECT_EQ(t[0].processArgSizes[3], 8);

    Rpx_ServerConfig* found = nullptr;
    EXPECT_EQ(Rpx_findServer("SECOND_DSP", &found), 0);
    // The lookup returns a pointer into the table, not a copy.
    EXPECT_EQ(found, &t[1]);
    Rpx_ClassConfig* cls = nullptr;
    EXPECT_EQ(Rpx_findClass(0x10001, &cls), 0);
    EXPECT_EQ(cls->processMarshal, &Rpx_marshalBufDescs);
    EXPECT_EQ(Rpx_findClass(0, &cls), -1007) << "the end marker is no class";
    EXPECT_EQ(Rpx_findClass(0x20000, &cls), -1007);

    // The shared-region table: both regions with their physical bases.
    EXPECT_EQ(Utils_sharedRegion[0].isValid, 1u);
    EXPECT_EQ(Utils_sharedRegion[0].physBase, 0x9C000000u);
    EXPECT_EQ(Utils_sharedRegion[1].isValid, 1u);
    EXPECT_EQ(Utils_sharedRegion[1].physBase, 0xB0000000u);
    EXPECT_EQ(Utils_sharedRegion[1].len, 0x04000000u);
    EXPECT_EQ(Utils_sharedRegion[1].cacheEnable, 1);
    // Turns the base into a shared-region pointer and back; getting the same address shows that
    // both tables agree on where region 1 starts.
    EXPECT_EQ(Utils_sharedRegion[1].base, SharedRegion_getPtr(SharedRegion_getSRPtr(Utils_sharedRegion[1].base, 1)));
    for (uint32_t i = 4; i < Utils_MAX_SHAREDREGIONS; ++i)
        EXPECT_EQ(Utils_sharedRegion[i].isValid, 0u) << "no region " << i;
}

// One client goes through its whole life: control calls, three process calls on the same
// descriptor, then delete, with the heap compared before and after.
TEST_F(Rpx, ControlTransformsArgumentsAndProcessRoundTripsRegionOneBuffers)
{
    Rpx_init();
    Memory_Stats before{};
    // Taken before the client exists, so that the comparison at the end covers what the client
    // takes from heap 0.
    Memory_getStats(world_->heaps[0], &before);
    Client c;
    open(c);
    {
        std::lock_guard<std::mutex> g(gSeen.lock);
        EXPECT_EQ(gSeen.attrs.word0, 2u);
        EXPECT_EQ(gSeen.attrs.inBufCacheModes, 2u);
        EXPECT_EQ(gSeen.attrs.outBufCacheModes, 1u);
        EXPECT_EQ(gSeen.attrs.word3, 0u);
    }
    EXPECT_EQ(c.ctl->argSizes[0], 4);
    EXPECT_EQ(c.ctl->argSizes[1], 12) << "rounded up to 4";
    // The header is 60 bytes and the first argument 4, which puts the second at 64.
    EXPECT_EQ(reinterpret_cast<char*>(c.ctlOut) - reinterpret_cast<char*>(c.ctl), 64);

    // The expected values follow from {3, 100}: -7 gives -7 * 3 = -21 and -7 + 100 = 93. The
    // 1000000 row stays within int32_t after scaling.
    struct {
        int32_t in, scaled, shifted;
    } controls[] = {{5, 15, 105}, {-7, -21, 93}, {0, 0, 100}, {1000000, 3000000, 1000100}};
    uint16_t calls = 0;
    for (const auto& k : controls) {
        *c.ctlIn = k.in;
        ASSERT_EQ(Rpx_control(c.ctl), 0) << k.in;
        EXPECT_EQ(c.ctlOut->scaled, k.scaled);
        EXPECT_EQ(c.ctlOut->shifted, k.shifted);
        // Counting up from 1 shows that the calls reach one and the same instance.
        EXPECT_EQ(c.ctlOut->calls, ++calls);
        EXPECT_EQ(c.ctl->status, 0);
    }

    // Process: the input in entry 1 behind a null entry 0; the output in entry 0.
    constexpr uint32_t kSize = 4096;
    auto* in = static_cast<uint8_t*>(regionBuf(kSize));
    auto* out = static_cast<uint8_t*>(regionBuf(kSize));
    ASSERT_TRUE(in && out);
    // The pattern repeats after 256 bytes and differs from its own reverse at each position, so an
    // unreversed copy can't pass: byte 0 is 1 and byte 4095 is 250.
    for (uint32_t i = 0; i < kSize; ++i)
        in[i] = static_cast<uint8_t>(i * 7 + 1);
    std::memset(out, 0, kSize);
    // The descriptor is reused, so both buffer sets are cleared each round to drop the masks of
    // the round before.
    for (int round = 0; round < 3; ++round) {
        *c.inDescs = Rpx_BufDescs{};
        *c.outDescs = Rpx_BufDescs{};
        // The count covers used entries, not the highest index: it is 1 although the buffer sits
        // in entry 1.
        c.inDescs->numBufs = 1;
        // 0x55, like 0x77 below, is a value the server doesn't write, so the masks checked after
        // the call must have come from the server.
        c.inDescs->descs[1] = {u32(in), kSize, 0x55};
        c.outDescs->numBufs = 1;
        c.outDescs->descs[0] = {u32(out), kSize, 0x77};
        *c.pin = ProcessIn{0, 0};
        ASSERT_EQ(Rpx_process(c.proc), 0);
        {
            std::lock_guard<std::mutex> g(gSeen.lock);
            ASSERT_EQ(gSeen.inPhys.size(), 1u);
            ASSERT_EQ(gSeen.outPhys.size(), 1u);
            EXPECT_EQ(gSeen.inPhys[0], physOf(in)) << "the DSP received the physical address";
            EXPECT_EQ(gSeen.outPhys[0], physOf(out));
            EXPECT_GE(gSeen.inPhys[0], 0xB0000000u) << "in region 1";
            EXPECT_LT(gSeen.inPhys[0], 0xB4000000u);
        }
        // On success the unmarshal puts the user addresses back, so the caller sees the
        // descriptors in the form it wrote them.
        EXPECT_EQ(c.inDescs->descs[1].buf, u32(in)) << "back to the local address";
        EXPECT_EQ(c.outDescs->descs[0].buf, u32(out));
        EXPECT_EQ(c.inDescs->descs[0].buf, 0u);
        EXPECT_EQ(c.inDescs->descs[1].accessMask, 1u) << "as the server left it";
        EXPECT_EQ(c.outDescs->descs[0].accessMask, 2u);
        EXPECT_EQ(c.pout->bytes, kSize);
        for (uint32_t i = 0; i < kSize; ++i)
            ASSERT_EQ(out[i], in[kSize - 1 - i]) << i;
        // The changed byte shows up at out[kSize - 1 - round], so output left over from the round
        // before would fail the comparison.
        in[round] ^= 0xFF;  // next round's input differs
    }

    const int deletes = gSeen.deletes;
    EXPECT_EQ(Rpx_delete(c.h), 0);
    EXPECT_EQ(gSeen.deletes, deletes + 1);
    Memory_Stats after{};
    Memory_getStats(world_->heaps[0], &after);
    EXPECT_EQ(after.totalFreeSize, before.totalFreeSize) << "both descriptors freed";
    freeRegionBuf(in, kSize);
    freeRegionBuf(out, kSize);
}

// Runs a table of misuse and failure cases, each on a fresh client, and checks that a failed call
// leaves the client fit for further use or delete.
TEST_F(Rpx, EdgeCases)
{
    Rpx_init();
    constexpr uint32_t kSize = 256;
    auto* in = static_cast<uint8_t*>(regionBuf(kSize));
    auto* out = static_cast<uint8_t*>(regionBuf(kSize));
    // The address fits a descriptor's buf field, so the refusal comes from the missing region and
    // not from a cut address.
    void* outside = coreipc::lowAlloc(kSize);  // 32-bit address in no shared region
    ASSERT_TRUE(in && out && outside);

    // run returns the status to compare with expected. after, which may be null, checks what the
    // call left behind.
    struct Case {
        const char* what;
        std::function<int32_t(Client&)> run;
        int32_t expected;
        std::function<void(Client&)> after;
    };
    const Case cases[] = {
        {"create of a name no core offers",
         [](Client&) {
             // Starts non-null to show that the failed create clears it.
             Rpx_ClientHandle h = reinterpret_cast<Rpx_ClientHandle>(1);
             const Rpx_ClientAttrs a{};
             const int32_t st = Rpx_create("NOBODY", &a, nullptr, &h);
             EXPECT_EQ(h, nullptr);
             EXPECT_STREQ(Rpx_getErrorString(st), "Client not found");
             return st;
         },
         -1006, nullptr},
        {"create without a name or handle",
         [](Client&) {
             Rpx_ClientHandle h = nullptr;
             const Rpx_ClientAttrs a{};
             EXPECT_EQ(Rpx_create("REVERSE_DSP", &a, nullptr, nullptr), -1002);
             return Rpx_create(nullptr, &a, nullptr, &h);
         },
         -1002, nullptr},
        {"second acquire of a kind",
         [](Client& c) {
             // open() has already taken the control descriptor, and a client has one of a kind.
             Rpx_CallDescriptor* d = nullptr;
             void *a, *b;
             return Rpx_acquireCallDescriptor(c.h, Rpx_CALLDESC_CONTROL, &d, &a, &b);
         },
         -1018, nullptr},
        {"acquire of kind 3",
         [](Client& c) {
             Rpx_CallDescriptor* d = nullptr;
             void *a, *b;
             return Rpx_acquireCallDescriptor(c.h, 3, &d, &a, &b);
         },
         -1002, nullptr},
        {"acquire with a null argument pointer, then again",
         [](Client&) {
             // Needs a client of its own, since open() has acquired both descriptors of c. The
             // loop doesn't know this client, so the case deletes it itself.
             Rpx_ClientHandle h = nullptr;
             const Rpx_ClientAttrs a{2, 2, 1, 0};
             const Params p{1, 1};
             EXPECT_EQ(Rpx_create("SECOND_DSP", &a, &p, &h), 0);
             Rpx_CallDescriptor* d = nullptr;
             void *a0 = nullptr, *a1 = nullptr;
             // The missing pointer for the second argument fails the acquire. The kind isn't
             // marked as taken, so the next acquire works.
             const int32_t st = Rpx_acquireCallDescriptor(h, Rpx_CALLDESC_CONTROL, &d, &a0, nullptr);
             EXPECT_EQ(d, nullptr);
             EXPECT_EQ(Rpx_acquireCallDescriptor(h, Rpx_CALLDESC_CONTROL, &d, &a0, &a1), 0) << "still free";
             // Argument 1 follows the 4 bytes of argument 0 directly.
             EXPECT_EQ(static_cast<char*>(a1) - static_cast<char*>(a0), 4);
             EXPECT_EQ(Rpx_delete(h), 0);
             return st;
         },
         -1003, nullptr},
        {"control or process of a wrong descriptor",
         [](Client& c) {
             EXPECT_EQ(Rpx_control(nullptr), -1002);
             // A descriptor is tied to its kind: process refuses the control descriptor, and
             // control refuses the process one.
             EXPECT_EQ(Rpx_process(c.ctl), -1002);
             return Rpx_control(c.proc);
         },
         -1002, nullptr},
        {"process with an input outside every shared region",
         [&](Client& c) {
             *c.inDescs = Rpx_BufDescs{};
             *c.outDescs = Rpx_BufDescs{};
             // The first input is valid and the second isn't, so the marshal meets a good entry
             // before the bad one. It must not leave that first entry translated.
             c.inDescs->numBufs = 2;
             c.inDescs->descs[0] = {u32(in), kSize, 9};
             c.inDescs->descs[1] = {u32(outside), kSize, 9};
             c.outDescs->numBufs = 1;
             c.outDescs->descs[0] = {u32(out), kSize, 9};
             const uint64_t served = cores::dspInstanceRequests();
             // The failure comes back as 1, a positive value, so a caller that tests for negative
             // statuses would miss it.
             const int32_t st = Rpx_process(c.proc);
             EXPECT_EQ(cores::dspInstanceRequests(), served) << "nothing sent";
             return st;
         },
         1,
         [&](Client& c) {
             EXPECT_EQ(c.inDescs->descs[0].buf, u32(in)) << "descriptors left as written";
             EXPECT_EQ(c.inDescs->descs[0].accessMask, 9u);
             EXPECT_EQ(c.outDescs->descs[0].buf, u32(out));
         }},
        {"a reply with a failure status skips the unmarshal",
         [&](Client& c) {
             *c.inDescs = Rpx_BufDescs{};
             *c.outDescs = Rpx_BufDescs{};
             // Both buffers are good, so the marshal succeeds and the request goes out; the server
             // then fails it because fail is 1.
             c.inDescs->numBufs = 1;
             c.inDescs->descs[0] = {u32(in), kSize, 0};
             c.outDescs->numBufs = 1;
             c.outDescs->descs[0] = {u32(out), kSize, 0};
             *c.pin = ProcessIn{1, 0};
             return Rpx_process(c.proc);
         },
         -1053,
         [&](Client& c) {
             // A caller has to fill in the user addresses again before it reuses this descriptor.
             EXPECT_EQ(c.outDescs->descs[0].buf, physOf(out)) << "still physical: no unmarshal";
             EXPECT_EQ(c.proc->status, -1053);
         }},
        {"a control call the server fails",
         [](Client& c) {
             *c.ctlIn = -1;
             return Rpx_control(c.ctl);
         },
         -1052, nullptr},
        {"a delete the server refuses keeps the client",
         [](Client& c) {
             *c.ctlIn = -2;  // arms the failure
             EXPECT_EQ(Rpx_control(c.ctl), 0);
             // The refusal must leave the handle, the server's instance and the control descriptor
             // in place, because the check after this case uses them.
             return Rpx_delete(c.h);
         },
         -1054,
         [](Client& c) {
             *c.ctlIn = 4;
             EXPECT_EQ(Rpx_control(c.ctl), 0) << "descriptor back to control calls";
             // 4 * 3 = 12, so the instance still has its parameters. The refused delete cleared
             // the flag, so this one goes through, and c.h is nulled to keep the loop from
             // deleting twice.
             EXPECT_EQ(c.ctlOut->scaled, 12);
             EXPECT_EQ(Rpx_delete(c.h), 0);
             c.h = nullptr;
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Client c;
        open(c);
        ASSERT_NE(c.h, nullptr);
        EXPECT_EQ(k.run(c), k.expected);
        if (k.after)
            k.after(c);
        if (c.h) {
            EXPECT_EQ(Rpx_delete(c.h), 0);
        }
    }
    coreipc::lowFree(outside);
    freeRegionBuf(in, kSize);
    freeRegionBuf(out, kSize);
}

// Requests that break the server's entry or the layout reach the server
// (straight through Rpx_sendAndWait) and come back with its statuses.
TEST_F(Rpx, ServerChecksCountsSizesHandlesAndBuffers)
{
    Rpx_init();
    constexpr uint32_t kSize = 64;
    auto* buf = static_cast<uint8_t*>(regionBuf(kSize));
    ASSERT_NE(buf, nullptr);
    // First address after region 1, 0xB4000000. A 64-byte buffer starting 16 bytes below it runs
    // 48 bytes past the region.
    const uint32_t region1End = 0xB0000000u + 0x04000000u;

    struct Case {
        const char* what;
        bool process;
        // Breaks one field of a well-formed request. The buffer cases reach the input descriptors
        // at d + 1, where the arguments begin behind the header.
        std::function<void(Rpx_CallDescriptor*)> spoil;
        int32_t expected;
    };
    // Sizes are compared in their rounded form, so 8 in place of 12 fails. A msgSize of 70 is
    // short of the 60 + 4 + 12 = 76 bytes the sizes add up to. A size of 0xFFFFFFF0 added to the
    // start address wraps to 16 bytes below it, so an end check in plain 32-bit sums could pass.
    // The unspoiled last row shows that the failures come from the changes.
    const Case cases[] = {
        {"control count", false, [](Rpx_CallDescriptor* d) { d->numArgs = 1; }, -1009},
        {"control size", false, [](Rpx_CallDescriptor* d) { d->argSizes[1] = 8; }, -1010},
        {"process count", true, [](Rpx_CallDescriptor* d) { d->numArgs = 3; }, -1011},
        {"process size", true, [](Rpx_CallDescriptor* d) { d->argSizes[2] = 12; }, -1012},
        {"message shorter than its sizes", false, [](Rpx_CallDescriptor* d) { d->hdr.msgSize = 70; }, -1010},
        {"another instance's handle", false, [](Rpx_CallDescriptor* d) { d->serverHandle += 1000; }, -1061},
        {"unknown command", false, [](Rpx_CallDescriptor* d) { d->cmd = 9; }, -1001},
        {"buffer in the DSP's private memory", true,
         [](Rpx_CallDescriptor* d) { reinterpret_cast<Rpx_BufDescs*>(d + 1)->descs[0].buf = 0x9F000100u; }, -1053},
        {"buffer outside the chip's memory", true,
         [](Rpx_CallDescriptor* d) { reinterpret_cast<Rpx_BufDescs*>(d + 1)->descs[0].buf = 0x00001000u; }, -1053},
        {"buffer running past its region", true,
         [&](Rpx_CallDescriptor* d) { reinterpret_cast<Rpx_BufDescs*>(d + 1)->descs[0].buf = region1End - 16; }, -1053},
        {"buffer size wrapping the address space", true,
         [](Rpx_CallDescriptor* d) { reinterpret_cast<Rpx_BufDescs*>(d + 1)->descs[0].bufSize = 0xFFFFFFF0u; }, -1053},
        {"well-formed physical buffers", true, [](Rpx_CallDescriptor*) {}, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Client c;
        open(c);
        Rpx_CallDescriptor* d = k.process ? c.proc : c.ctl;
        *c.ctlIn = 1;
        *c.inDescs = Rpx_BufDescs{};
        *c.outDescs = Rpx_BufDescs{};
        c.inDescs->numBufs = 1;
        // Rpx_sendAndWait doesn't marshal, so the descriptors get physical addresses here. Input
        // and output share one buffer, as this test looks at statuses and not at the reversed
        // bytes.
        c.inDescs->descs[0] = {physOf(buf), kSize, 0};
        c.outDescs->numBufs = 1;
        c.outDescs->descs[0] = {physOf(buf), kSize, 0};
        *c.pin = ProcessIn{0, 0};
        // Copies the header alone, where the spoiled counts, sizes, command and handle live;
        // changes to the arguments aren't undone.
        const Rpx_CallDescriptor saved = *d;
        k.spoil(d);
        EXPECT_EQ(Rpx_sendAndWait(c.h->serverQueue, c.h->clientQueue, d), k.expected);
        EXPECT_EQ(d->status, k.expected);
        // Puts the size, command and handle back before Rpx_delete has to reuse or free the
        // descriptor.
        std::memcpy(static_cast<void*>(d), &saved, sizeof saved);
        EXPECT_EQ(Rpx_delete(c.h), 0) << "the instance still answers";
    }
    freeRegionBuf(buf, kSize);
}

// Create and root requests built by hand against the root queue.
TEST_F(Rpx, RootServerChecksCreateRequests)
{
    Rpx_init();
    MessageQ_QueueId root = MessageQ_INVALIDMESSAGEQ;
    ASSERT_EQ(MessageQ_open("RPX_ROOT_SERVER_MQ_0", &root), 0);
    char qname[48];
    // The replies need a queue of this process; it gets a name of the same form as a client's own
    // queue.
    Rpx_makeClientQueueName(qname);
    MessageQ_Handle cq = MessageQ_create(qname, nullptr);
    ASSERT_NE(cq, nullptr);

    struct Case {
        const char* what;
        const char* name;
        // arg1 covers the attributes and the queue-id word, 16 + 4 = 20; arg2 is the size of the
        // parameters.
        uint16_t arg1, arg2;
        // The 112 bytes before the parameters plus 8 make 120. A message of 116 has room for four
        // of the eight bytes.
        uint32_t msgSize;
        int32_t expected;
    };
    const Case cases[] = {
        {"queue-id word counted", "REVERSE_DSP", 20, 8, 120, 0},
        {"queue-id word missing", "REVERSE_DSP", 16, 8, 120, -1051},
        {"parameter size unlike the entry", "REVERSE_DSP", 20, 12, 124, -1013},
        {"message too short for the parameters", "REVERSE_DSP", 20, 8, 116, -1013},
        {"no such server", "AAC_NOTHING", 20, 8, 120, -1061},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto* m = reinterpret_cast<rpx::CreateMsg*>(MessageQ_alloc(Rpx_messageqHeapId, k.msgSize));
        ASSERT_NE(m, nullptr);
        // Starts at byte 32 to keep the MessageQ header that MessageQ_alloc filled in.
        std::memset(reinterpret_cast<char*>(m) + 32, 0, k.msgSize - 32);
        MessageQ_setReplyQueue(cq, &m->head.hdr);
        m->head.kind = 1;
        m->head.cmd = 0;
        m->head.numArgs = 3;
        // A failure is preset, so a status of 0 must have been written by the server.
        m->head.status = -1051;
        m->head.argSizes[0] = 32;
        m->head.argSizes[1] = k.arg1;
        m->head.argSizes[2] = k.arg2;
        std::memcpy(m->name, k.name, strnlen(k.name, sizeof m->name));
        // The 116-byte message ends inside the parameters; copying them would write past its end.
        if (k.msgSize >= 120) {
            const Params p{2, 2};
            std::memcpy(reinterpret_cast<char*>(m) + 112, &p, sizeof p);
        }
        EXPECT_EQ(Rpx_sendAndWait(root, cq, &m->head), k.expected);
        if (k.expected == 0) {
            EXPECT_NE(m->head.serverHandle, 0u);
            EXPECT_EQ(m->instanceQueue >> 16, 0u) << "the instance queue lives on the DSP";
            // The message becomes the delete request. It still carries the serverHandle from the
            // create reply and goes to the instance queue, not to the root; without it the
            // instance would outlive the test.
            m->head.cmd = 1;
            m->head.numArgs = 0;
            EXPECT_EQ(Rpx_sendAndWait(m->instanceQueue, cq, &m->head), 0) << "delete";
        } else {
            // Still zero from the memset: a refused create hands out no handle.
            EXPECT_EQ(m->head.serverHandle, 0u);
        }
        MessageQ_free(&m->head.hdr);
    }

    // A query past the table and the root command.
    auto* q = reinterpret_cast<rpx::QueryMsg*>(MessageQ_alloc(Rpx_messageqHeapId, rpx::kQueryMsgSize));
    ASSERT_NE(q, nullptr);
    MessageQ_setReplyQueue(cq, &q->head.hdr);
    q->head.cmd = 4;
    // The table has entries 0 and 1. The reply gives the count even though the query fails.
    q->index = 2;
    EXPECT_EQ(Rpx_sendAndWait(root, cq, &q->head), -1061);
    EXPECT_EQ(q->numServers, 2);
    MessageQ_free(&q->head.hdr);
    EXPECT_EQ(Rpx_sendRootCommand(0), 0);
    EXPECT_EQ(Rpx_sendRootCommand(1), -1022) << "VIDEO-M3 runs no root server";

    MessageQ_delete(&cq);
    MessageQ_close(&root);
}

// The limits are applied at registration, so a bad entry is refused before a client can be offered
// it.
TEST_F(Rpx, ServerEntriesAreCheckedWhenRegistered)
{
    // The name BAD_DSP is free, so a refusal comes from the spoiled field and not from a clash.
    auto base = [] { return reverseServer("BAD_DSP", kReverseKey); };
    struct Case {
        const char* what;
        std::function<void(cores::DspServer&)> spoil;
        int32_t expected;
    };
    // 0xFF00 + 0x0100 is exactly 0x10000, which 16 bits keep as 0. 0xFFA0 plus the 112 bytes
    // before the parameters is 0x10010. The two-argument minimum for process calls comes from the
    // input and output descriptors, which lead the argument list.
    const Case cases[] = {
        {"seven control arguments", [](cores::DspServer& s) { s.numControlArgs = 7; }, -1009},
        {"control sizes wrapping 16 bits",
         [](cores::DspServer& s) {
             s.numControlArgs = 2;
             s.controlArgSizes = {0xFF00, 0x0100};
         },
         -1010},
        {"a control size rounding past 16 bits", [](cores::DspServer& s) { s.controlArgSizes = {0xFFFE, 4}; }, -1010},
        {"seven process arguments", [](cores::DspServer& s) { s.numProcessArgs = 7; }, -1011},
        {"process sizes wrapping 16 bits",
         [](cores::DspServer& s) { s.processArgSizes = {196, 196, 0xFF00, 8}; }, -1012},
        {"create parameters wrapping 16 bits", [](cores::DspServer& s) { s.createParamSize = 0xFFA0; }, -1013},
        {"create parameters over 16 bits", [](cores::DspServer& s) { s.createParamSize = 0x10000; }, -1013},
        {"one process argument", [](cores::DspServer& s) { s.numProcessArgs = 1; }, -1011},
        {"buffer descriptor too small", [](cores::DspServer& s) { s.processArgSizes[1] = 100; }, -1012},
        {"no name", [](cores::DspServer& s) { s.name.clear(); }, -1002},
        {"name of 32 characters", [](cores::DspServer& s) { s.name = std::string(32, 'N'); }, -1002},
        {"name taken", [](cores::DspServer& s) { s.name = "REVERSE_DSP"; }, -1004},
        {"no create", [](cores::DspServer& s) { s.create = nullptr; }, -1064},
        {"no delete", [](cores::DspServer& s) { s.remove = nullptr; }, -1065},
        {"no control", [](cores::DspServer& s) { s.control = nullptr; }, -1066},
        {"no process", [](cores::DspServer& s) { s.process = nullptr; }, -1067},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        cores::DspServer s = base();
        k.spoil(s);
        EXPECT_EQ(cores::registerDspServer(s), k.expected);
    }
    cores::DspServer edge = base();
    // One character less than the refused 32, which makes 31 the longest name accepted.
    edge.name = std::string(31, 'E');
    // 0xFFFF - 115 is 65420, and 65420 + 112 = 65532 is already a multiple of 4. One byte more
    // gives 65533, which rounds up to 65536 and no longer fits 16 bits.
    edge.createParamSize = 0xFFFF - 112 - 3;  // the largest that fits
    EXPECT_EQ(cores::registerDspServer(edge), 0);
    EXPECT_EQ(cores::unregisterDspServer(edge.name), 0);
    EXPECT_EQ(cores::unregisterDspServer("BAD_DSP"), -1061) << "none was added";
}

TEST_F(Rpx, StatusTextsAndQueueNames)
{
    struct {
        int32_t status;
        const char* text;
    } texts[] = {
        {0, "No error"},
        {-1006, "Client not found"},
        {-1007, "Unknown error code"},
        {-1010, "Invalid control call argumrnt size"},
        {-1022, "Client unable to open outut IPC connection"},
        {-1044, "OS demaphore creation failure"},
        {-1081, "Too many arguments"},
        {-1113, "Null control function in Cdi algorithm"},
        {1, "Unknown error code"},
    };
    // The texts are compared letter by letter, so a change of wording has to be made in both
    // places.
    for (const auto& t : texts)
        EXPECT_STREQ(Rpx_getErrorString(t.status), t.text) << t.status;

    char a[48], b[48];
    Rpx_makeClientQueueName(a);
    Rpx_makeClientQueueName(b);
    unsigned self = 99, pid = 0, n1 = 0, n2 = 0;
    ASSERT_EQ(std::sscanf(a, "RPX_CL_MQ_%u_%u_%u", &self, &pid, &n1), 3) << a;
    ASSERT_EQ(std::sscanf(b, "RPX_CL_MQ_%u_%u_%u", &self, &pid, &n2), 3) << b;
    EXPECT_EQ(self, 3u);
    EXPECT_EQ(pid, unsigned(getpid()));
    // The running number keeps two queues of one process apart, and the process id keeps processes
    // apart.
    EXPECT_EQ(n2, n1 + 1);

    void* args[8] = {};
    // 0 arguments and 8 arguments give the same status, although the text for it speaks of too
    // many.
    EXPECT_EQ(Rpx_callMarshalFxn(Rpx_marshalBufDescs, 0, args), -1081);
    EXPECT_EQ(Rpx_callMarshalFxn(Rpx_marshalBufDescs, 8, args), -1081);
}

TEST_F(Rpx, AddressTranslationAndSingleBuffers)
{
    Rpx_init();
    constexpr uint32_t kSize = 128;
    auto* a = static_cast<uint8_t*>(regionBuf(kSize));
    ASSERT_NE(a, nullptr);
    uint32_t phys = 0, virt = 0;
    ASSERT_EQ(Utils_virtToPhys(u32(a), &phys), 0);
    EXPECT_EQ(phys, physOf(a));
    ASSERT_EQ(Utils_physToVirt(phys, &virt), 0);
    EXPECT_EQ(virt, u32(a));
    EXPECT_EQ(Utils_virtToPhys(0x1000, &phys), -1032);
    // DSP memory, but in no shared region, so there is no user address to give.
    EXPECT_EQ(Utils_physToVirt(0x9F000000u, &virt), -1032);
    // Starts at 9, so a 1 must have been written by the call.
    uint8_t flag = 9;
    EXPECT_EQ(Utils_getCacheFlag(u32(a), &flag), 0);
    EXPECT_EQ(flag, 1);
    // The address lies in no region, yet mode 3 returns 0; mode 1 with the same address fails.
    EXPECT_EQ(Utils_cacheOp(0x1000, 16, 3), 0) << "mode 3 does nothing";
    EXPECT_EQ(Utils_cacheOp(0x1000, 16, 1), -1032);
    EXPECT_EQ(Utils_cacheOp(u32(a), kSize, 2), 0);

    Rpx_Client client{};
    // Input mode 3, which does nothing, and output mode 1. The null output gives mode 1 no address
    // to work on, and the marshal must still succeed.
    client.attrs = Rpx_ClientAttrs{0, 3, 1, 0};
    Rpx_SingleBuf in{u32(a), kSize}, out{0, 0};
    EXPECT_EQ(Rpx_marshalSingleBufs(&client, &in, &out, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(in.buf, physOf(a));
    EXPECT_EQ(out.buf, 0u) << "a null buffer stays null";
    EXPECT_EQ(Rpx_unmarshalSingleBufs(&client, &in, &out, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(in.buf, u32(a));

    freeRegionBuf(a, kSize);
}

// Physical memory reached through the DSP's processor-manager handle: the
// DSP's own memory is mapped already, other ranges are mapped on demand.
TEST_F(Rpx, PhysicalMappingsThroughTheDspHandle)
{
    EXPECT_EQ(procMgrHandle, nullptr) << "set by the audio layer";
    EXPECT_EQ(Utils_mapPhysToUsr(0x9F000000u, 0x1000), 0u) << "no DSP handle";

    ProcMgr_Handle h = nullptr;
    ASSERT_GE(ProcMgr_open(&h, 0), 0);
    // The Utils mapping calls depend on this global. It is reset before ProcMgr_close, so later
    // tests don't find a closed handle in it.
    procMgrHandle = h;
    struct {
        uint32_t phys;
        uint32_t value;
    } ranges[] = {{0x9F000040u, 0xD5D50001u}, {0x9D180000u, 0xD5D50002u}};
    for (const auto& r : ranges) {
        SCOPED_TRACE(r.phys);
        // The DSP's own view of the same physical address. Writing here and reading through the
        // mapping shows that both lead to the same memory.
        auto* coreSide = static_cast<uint32_t*>(dsp_->phys(r.phys));
        ASSERT_NE(coreSide, nullptr);
        *coreSide = r.value;
        // 0x9F000040 isn't at a page start, so the address returned must include the offset 0x40
        // for the value to match.
        const uint32_t usr = Utils_mapPhysToUsr(r.phys, 0x1000);
        ASSERT_NE(usr, 0u);
        EXPECT_EQ(*static_cast<uint32_t*>(coreipc::fromU32(usr)), r.value) << "the DSP's write seen here";
    }
    // Stdout is captured because the test reads the outcome of the unmap from the printed text;
    // 4096 in the expected line is the 0x1000 passed in.
    testing::internal::CaptureStdout();
    Utils_unmapPhys(0x9D180000u, 0x1000);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("User Virtual Address"), std::string::npos) << printed;
    EXPECT_NE(printed.find("ProcMgr_unmap Success Unmap done:9d180000:4096:0\n"), std::string::npos) << printed;
    uint32_t usr = 0;
    // A failed translation confirms the unmap independently of the printed text.
    EXPECT_LT(ProcMgr_translateAddr(h, &usr, ProcMgr_AddrType_MasterUsrVirt, 0x9D180000u, ProcMgr_AddrType_MasterPhys), 0)
        << "unmapped";
    procMgrHandle = nullptr;
    EXPECT_EQ(ProcMgr_close(&h), 0);
}

}  // namespace
