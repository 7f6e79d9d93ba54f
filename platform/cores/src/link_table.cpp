// The links of the board's media chain and the cores' resident links, per
// core. Plain constant data: nothing here runs before main.
#include "link_table.h"

namespace cores {

namespace {

constexpr uint32_t kIpcRecord = 92;

constexpr LinkEntry kDspLinks[] = {
    {0x00000016u, kind::kIpcIn, kIpcRecord},
    {0x00000017u, kind::kIpcIn, kIpcRecord},
    {0x00000018u, kind::kIpcBitsOut, kIpcRecord},
    {0x00000021u, kind::kAnalytics, 52752},
    {0x00000022u, kind::kAnalytics, 52752},
    {0x0000003fu, kind::kSystem, 0, true},
};

constexpr LinkEntry kVideoLinks[] = {
    {0x10000000u, kind::kIpcOut, kIpcRecord},
    {0x10000002u, kind::kIpcIn, kIpcRecord},
    {0x10000003u, kind::kIpcIn, kIpcRecord},  // the second pair from VPSS-M3
    {0x1000000eu, kind::kMerge, 60},
    {0x10000018u, kind::kIpcBitsOut, kIpcRecord},
    {0x1000001au, kind::kIpcBitsIn, kIpcRecord},
    {0x10000021u, kind::kEncoder, 5672},
    {0x10000022u, kind::kDecoder, 3596},
    {0x1000003fu, kind::kSystem, 0, true},
};

constexpr LinkEntry kVpssLinks[] = {
    {0x20000000u, kind::kIpcOut, kIpcRecord},
    {0x20000001u, kind::kIpcOut, kIpcRecord},  // the second pair to VIDEO-M3
    {0x20000002u, kind::kIpcIn, kIpcRecord},
    {0x20000007u, kind::kNullSource, 3088},
    {0x2000000au, kind::kDup, 36},
    {0x2000000bu, kind::kDup, 36},
    {0x2000000cu, kind::kDup, 36},
    {0x2000000du, kind::kDup, 36},
    {0x2000000eu, kind::kMerge, 60},
    {0x2000000fu, kind::kMerge, 60},
    {0x20000010u, kind::kMerge, 60},
    {0x20000011u, kind::kMerge, 60},
    {0x20000012u, kind::kMerge, 60},
    {0x20000013u, kind::kIpcFramesOut, kIpcRecord},
    {0x20000014u, kind::kIpcFramesOut, kIpcRecord},
    {0x20000016u, kind::kIpcIn, kIpcRecord},  // frames from the host's IpcFramesOut link
    {0x2000001cu, kind::kSelect, 1620},
    {0x2000001du, kind::kSelect, 1620},
    {0x20000021u, kind::kCapture, 340},
    {0x20000022u, kind::kNsf, 40},
    {0x20000023u, kind::kNsf, 40},
    {0x20000024u, kind::kNsf, 40},
    {0x20000026u, kind::kDei, 988},
    {0x20000027u, kind::kDei, 988},
    {0x20000028u, kind::kDei, 988},
    {0x20000029u, kind::kDei, 988},
    {0x2000002au, kind::kDisplay, 44},
    {0x2000002bu, kind::kDisplay, 44},
    {0x2000002cu, kind::kDisplay, 44},
    {0x2000002du, kind::kDisplay, 44},
    {0x2000002eu, kind::kDisplay, 44},
    {0x20000030u, kind::kSwms, 1508},
    {0x20000031u, kind::kSwms, 1508},
    {0x20000032u, kind::kSwms, 1508},
    {0x20000034u, kind::kScaler, 60},
    {0x20000035u, kind::kScaler, 60},
    {0x20000036u, kind::kAvsync, 0, true},
    {0x20000037u, kind::kMpScaler, 24},
    {0x2000003fu, kind::kSystem, 0, true},
};

template <size_t N>
constexpr bool onProcessor(const LinkEntry (&t)[N], uint32_t proc)
{
    for (size_t i = 0; i < N; ++i)
        if ((t[i].linkId >> 28) != proc || (t[i].linkId & 0x0fffffffu) >= SYSTEM_LINK_ID_MAX)
            return false;
    return true;
}
static_assert(onProcessor(kDspLinks, SYSTEM_PROC_DSP), "DSP table");
static_assert(onProcessor(kVideoLinks, SYSTEM_PROC_M3VIDEO), "VIDEO-M3 table");
static_assert(onProcessor(kVpssLinks, SYSTEM_PROC_M3VPSS), "VPSS-M3 table");

}  // namespace

LinkTable linkTable(uint16_t procId)
{
    switch (procId) {
    case SYSTEM_PROC_DSP:
        return {kDspLinks, sizeof kDspLinks / sizeof kDspLinks[0]};
    case SYSTEM_PROC_M3VIDEO:
        return {kVideoLinks, sizeof kVideoLinks / sizeof kVideoLinks[0]};
    case SYSTEM_PROC_M3VPSS:
        return {kVpssLinks, sizeof kVpssLinks / sizeof kVpssLinks[0]};
    default:
        return {nullptr, 0};
    }
}

}  // namespace cores
