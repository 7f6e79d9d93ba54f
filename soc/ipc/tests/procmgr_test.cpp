/*
 * Checks the processor manager on the three cores: opening and sharing handles, translating
 * addresses, looking up symbols, reading core memory and undoing mappings. A core's view from
 * kernel_->attachCore writes a word that the host then finds through its own translated address,
 * which ties both sides to the same memory. The mapping test fills a handle's entry table and
 * checks that a refused mapping leaves no trace. The last test makes a request with the stack
 * down.
 */
#include "setup_fixture.h"

#include <cstring>

namespace {

// phys and slave are the same memory at two addresses, the first on the host's side and the second
// as the core sees it. symbol is where gExceptionInfo is expected in the file with id fileId.
struct CoreCase {
    const char* name;
    uint16_t procId;
    uint32_t phys;
    uint32_t slave;
    uint32_t fileId;
    uint32_t symbol;
};

const CoreCase kCores[] = {
    {"DSP", 0, 0x9F000000u, 0x10800000u, 0x101, 0x9F0F0000u},
    {"VIDEO-M3", 1, 0x9F100000u, 0x20000000u, 0x102, 0x9F1F0000u},
    {"VPSS-M3", 2, 0x9F200000u, 0x20100000u, 0x103, 0x9F2F0000u},
};

using Processors = LibUp;

TEST_F(Processors, OpenStateTranslateAndSymbolForEachCore)
{
    for (const auto& c : kCores) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(MultiProc_getId(c.name), c.procId);
        ProcMgr_Handle h = nullptr;
        ASSERT_GE(ProcMgr_open(&h, c.procId), 0);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(ProcMgr_getState(h), coreipc::kProcStateRunning);
        EXPECT_EQ(ProcMgr_getMaxMemoryRegions(h), 4u);

        // The core writes through its own view; the host reads at the translated address.
        auto view = kernel_->attachCore(c.procId);
        ASSERT_NE(view, nullptr);
        auto* coreSide = static_cast<uint32_t*>(view->phys(c.phys + 0x40));
        ASSERT_NE(coreSide, nullptr);
        *coreSide = 0xC0DE0000u | c.procId;
        uint32_t usr = 0;
        ASSERT_EQ(ProcMgr_translateAddr(h, &usr, ProcMgr_AddrType_MasterUsrVirt, c.phys + 0x40, ProcMgr_AddrType_MasterPhys), 0);
        // The id is part of the word, 0xC0DE0001 for VIDEO-M3, so reading another core's memory by
        // mistake would show.
        EXPECT_EQ(*static_cast<uint32_t*>(coreipc::fromU32(usr)), 0xC0DE0000u | c.procId);
        uint32_t phys = 0;
        // The offset within the region is kept: for the DSP 0x10800040 becomes 0x9F000040.
        EXPECT_EQ(ProcMgr_translateAddr(h, &phys, ProcMgr_AddrType_MasterPhys, c.slave + 0x40, ProcMgr_AddrType_SlaveVirt), 0);
        EXPECT_EQ(phys, c.phys + 0x40);
        // Starts at 7 so that the 0 expected below proves the failed call wrote the output. For
        // the DSP the address asked for is 0x9F100000, where the next core's memory begins.
        uint32_t past = 7;
        EXPECT_EQ(ProcMgr_translateAddr(h, &past, ProcMgr_AddrType_MasterUsrVirt, c.phys + 0x100000, ProcMgr_AddrType_MasterPhys), -13);
        EXPECT_EQ(past, 0u);

        const uint32_t fileId = ProcMgr_getLoadedFileId(h);
        EXPECT_EQ(fileId, c.fileId);
        uint32_t sym = 0;
        EXPECT_EQ(ProcMgr_getSymbolAddress(h, fileId, "gExceptionInfo", &sym), 0);
        EXPECT_EQ(sym, c.symbol);
        EXPECT_EQ(ProcMgr_getSymbolAddress(h, fileId, "noSuchSymbol", &sym), -5);

        // n passes the number of bytes wanted, one 32-bit word.
        uint32_t word = 0, n = 4;
        EXPECT_EQ(ProcMgr_read(h, c.slave + 0x40, &n, &word), 0);
        EXPECT_EQ(word, 0xC0DE0000u | c.procId) << "read at the core's own address";
        EXPECT_EQ(ProcMgr_close(&h), 0);
        EXPECT_EQ(h, nullptr);
    }
}

TEST_F(Processors, OpenTwiceSharesOneHandle)
{
    ProcMgr_Handle a = nullptr, b = nullptr;
    ASSERT_EQ(ProcMgr_open(&a, 0), 0);
    // The second open succeeds with a status of its own and yields the same handle. Each open
    // needs its close, and only the last one returns 0 and clears the variable passed to it.
    EXPECT_EQ(ProcMgr_open(&b, 0), ProcMgr_S_OPENHANDLE);
    EXPECT_EQ(a, b);
    EXPECT_EQ(ProcMgr_close(&a), ProcMgr_S_OTHERHANDLES);
    EXPECT_NE(a, nullptr) << "the handle stays set";
    EXPECT_EQ(ProcMgr_close(&b), 0);
    EXPECT_EQ(b, nullptr);

    // An object that was never opened is refused with -12, a different answer from the -2 for a
    // bad argument.
    ProcMgr_Object closed{};
    ProcMgr_Handle c = &closed;
    EXPECT_EQ(ProcMgr_close(&c), -12);

    // Starts non-null to show that a failed open clears the handle.
    ProcMgr_Handle bad = reinterpret_cast<ProcMgr_Handle>(0x1);
    EXPECT_EQ(ProcMgr_open(&bad, 10), -2);
    EXPECT_EQ(bad, nullptr);
    EXPECT_EQ(ProcMgr_getState(nullptr), 0u);
}

// With every entry of the handle in use a further mapping is refused and
// taken back: in the kernel where it was mapped there, and in this process
// (a range this process had mapped already keeps its earlier mapping).
TEST_F(Processors, MapWithEveryEntryInUseFailsAndUndoesTheMapping)
{
    constexpr uint32_t kBase = 0x9F000000u;   // the DSP's memory
    constexpr uint32_t kOther = 0x9F100000u;  // memory this process has not mapped
    // One refused mapping. kernelUnmaps is how many unmap commands the undo must send: 1 where the
    // kernel mapped the range, 0 where only the process did.
    struct Row {
        const char* what;
        uint32_t mapType;
        uint32_t phys, size;
        uint64_t kernelUnmaps;
        bool sharesARecordedMapping;
    };
    const Row rows[] = {
        {"kernel and process, a new range", ProcMgr_MASTERKNLVIRT | ProcMgr_MASTERUSRVIRT, kOther + 0x8000u, 0x1000u, 1,
         false},
        {"process only, a range mapped already", ProcMgr_MASTERUSRVIRT, kBase + 0x1000u, 0x1000u, 0, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ProcMgr_Handle h = nullptr;
        ASSERT_EQ(ProcMgr_open(&h, 0), 0);
        // Fill the entries the open left free.
        for (uint32_t i = 0; h->numMemEntries < h->maxMemoryRegions; ++i) {
            // The first entry filled covers kBase + 0x1000, the very range the second row asks for
            // again.
            ProcMgr_AddrInfo fill{};
            fill.addr[ProcMgr_AddrType_MasterPhys] = kBase + 0x1000u * (i + 1);
            fill.size = 0x1000u;
            ASSERT_EQ(ProcMgr_map(h, ProcMgr_MASTERUSRVIRT, &fill, ProcMgr_AddrType_MasterPhys), 0);
        }
        const uint32_t entries = h->numMemEntries;
        // Taken before the refused call, so the second row can show that the address is still the
        // same afterwards.
        const uintptr_t sharedBefore = Memory_translate(coreipc::fromU32(kBase + 0x1000u), Memory_XltFlags_Phys2Virt);
        const uint64_t unmapsBefore = kernel_->commandCount(coreipc::kCmdProcUnmap);

        ProcMgr_AddrInfo ai{};
        ai.addr[ProcMgr_AddrType_MasterPhys] = r.phys;
        ai.size = r.size;
        EXPECT_LT(ProcMgr_map(h, r.mapType, &ai, ProcMgr_AddrType_MasterPhys), 0);
        EXPECT_EQ(h->numMemEntries, entries);
        // ai started zeroed, so all ones here come from the failed call: no user address was
        // given.
        EXPECT_EQ(ai.addr[ProcMgr_AddrType_MasterUsrVirt], 0xFFFFFFFFu);
        EXPECT_EQ(kernel_->commandCount(coreipc::kCmdProcUnmap) - unmapsBefore, r.kernelUnmaps);
        const uintptr_t now = Memory_translate(coreipc::fromU32(r.phys), Memory_XltFlags_Phys2Virt);
        if (r.sharesARecordedMapping) {
            EXPECT_EQ(now, sharedBefore) << "the recorded mapping stays";
            EXPECT_NE(now, 0u);
        } else {
            EXPECT_EQ(now, 0u) << "nothing of the refused mapping is left in this process";
        }

        // Closing also empties the entry table, so the next row opens the handle anew and fills it
        // from the start.
        EXPECT_EQ(ProcMgr_close(&h), 0);
        EXPECT_EQ(Memory_translate(coreipc::fromU32(kBase + 0x1000u), Memory_XltFlags_Phys2Virt), 0u)
            << "close undoes every recorded mapping";
    }
}

TEST_F(Processors, RequestBeforeSetUpOpensTheDriverForItAlone)
{
    CoreIpc_destroy();
    // The stack is already down, so the fixture must not take it down a second time.
    up_ = false;
    ASSERT_FALSE(ProcMgrDrvUsr_isOpen());
    ProcMgr_Config cfg{};
    ProcMgr_getConfig(&cfg);
    EXPECT_EQ(kernel_->commandCount(coreipc::kCmdProcGetConfig), 2u) << "one from set-up, one now";
    // The driver was opened for that one request and is closed again when the call returns.
    EXPECT_FALSE(ProcMgrDrvUsr_isOpen());
}

}  // namespace
