// The links of the board's media chain and the cores' resident links, per
// core. Plain constant data: nothing here runs before main.
#include "link_table.h"

#include "link_api/algLink.h"
#include "link_api/avsyncLink.h"
#include "link_api/captureLink.h"
#include "link_api/decLink.h"
#include "link_api/deiLink.h"
#include "link_api/displayLink.h"
#include "link_api/dupLink.h"
#include "link_api/encLink.h"
#include "link_api/ipcLink.h"
#include "link_api/mergeLink.h"
#include "link_api/mpSclrLink.h"
#include "link_api/nsfLink.h"
#include "link_api/nullSrcLink.h"
#include "link_api/sclrLink.h"
#include "link_api/selectLink.h"
#include "link_api/swMsLink.h"
#include "link_api/system.h"

namespace cores {

namespace {

// All the IPC kinds below are created from the same record type, so one size serves their rows.
constexpr uint32_t kIpcRecord = sizeof(System_IpcLinkCreateParams);

// Each row gives the link id, its kind and the size of its create record; the fourth value is set
// on just those rows that have no create record (size 0). The size has to match the record type of
// the row's kind, which nothing here checks. The kind strings have a separate copy in each source
// file, so compare them by text, not by address.
constexpr LinkEntry kDspLinks[] = {
    {SYSTEM_LINK_ID_IPC_FRAMES_IN_DSP_0, kind::kIpcIn, kIpcRecord},
    {SYSTEM_LINK_ID_IPC_FRAMES_IN_DSP_1, kind::kIpcIn, kIpcRecord},
    {SYSTEM_LINK_ID_IPC_BITS_OUT_DSP_0, kind::kIpcBitsOut, kIpcRecord},
    {SYSTEM_LINK_ID_ALG_0, kind::kAnalytics, sizeof(AlgLink_CreateParams)},
    {SYSTEM_LINK_ID_ALG_1, kind::kAnalytics, sizeof(AlgLink_CreateParams)},
    {SYSTEM_LINK_ID_DSP, kind::kSystem, 0, true},
};

// A link is identified by its id alone, so two rows may share kind and size, as the two IPC inputs
// do. A new link needs a row in the table of the processor that its id encodes.
constexpr LinkEntry kVideoLinks[] = {
    {SYSTEM_LINK_ID_IPC_OUT_VIDEO_0, kind::kIpcOut, kIpcRecord},
    {SYSTEM_LINK_ID_IPC_IN_VIDEO_0, kind::kIpcIn, kIpcRecord},
    {SYSTEM_LINK_ID_IPC_IN_VIDEO_1, kind::kIpcIn, kIpcRecord},  // the second pair from VPSS-M3
    {SYSTEM_LINK_ID_MERGE_VIDEO_0, kind::kMerge, sizeof(MergeLink_CreateParams)},
    {SYSTEM_LINK_ID_IPC_BITS_OUT_VIDEO_0, kind::kIpcBitsOut, kIpcRecord},
    {SYSTEM_LINK_ID_IPC_BITS_IN_VIDEO_0, kind::kIpcBitsIn, kIpcRecord},
    {SYSTEM_LINK_ID_VENC_0, kind::kEncoder, sizeof(EncLink_CreateParams)},
    {SYSTEM_LINK_ID_VDEC_0, kind::kDecoder, sizeof(DecLink_CreateParams)},
    {SYSTEM_LINK_ID_M3VIDEO, kind::kSystem, 0, true},
};

// Row order carries no meaning for LinkTable::find, which scans from the top and returns the first
// match; a repeated id would therefore hide the later row. The avsync row, like the system one,
// has size 0 and the flag set.
constexpr LinkEntry kVpssLinks[] = {
    {SYSTEM_LINK_ID_IPC_OUT_VPSS_0, kind::kIpcOut, kIpcRecord},
    {SYSTEM_LINK_ID_IPC_OUT_VPSS_1, kind::kIpcOut, kIpcRecord},  // the second pair to VIDEO-M3
    {SYSTEM_LINK_ID_IPC_IN_VPSS_0, kind::kIpcIn, kIpcRecord},
    {SYSTEM_LINK_ID_NULL_SRC_0, kind::kNullSource, sizeof(NullSrcLink_CreateParams)},
    {SYSTEM_LINK_ID_DUP_0, kind::kDup, sizeof(DupLink_CreateParams)},
    {SYSTEM_LINK_ID_DUP_1, kind::kDup, sizeof(DupLink_CreateParams)},
    {SYSTEM_LINK_ID_DUP_2, kind::kDup, sizeof(DupLink_CreateParams)},
    {SYSTEM_LINK_ID_DUP_3, kind::kDup, sizeof(DupLink_CreateParams)},
    {SYSTEM_LINK_ID_MERGE_VPSS_0, kind::kMerge, sizeof(MergeLink_CreateParams)},
    {SYSTEM_LINK_ID_MERGE_VPSS_1, kind::kMerge, sizeof(MergeLink_CreateParams)},
    {SYSTEM_LINK_ID_MERGE_VPSS_2, kind::kMerge, sizeof(MergeLink_CreateParams)},
    {SYSTEM_LINK_ID_MERGE_VPSS_3, kind::kMerge, sizeof(MergeLink_CreateParams)},
    {SYSTEM_LINK_ID_MERGE_VPSS_4, kind::kMerge, sizeof(MergeLink_CreateParams)},
    {SYSTEM_LINK_ID_IPC_FRAMES_OUT_VPSS_0, kind::kIpcFramesOut, kIpcRecord},
    {SYSTEM_LINK_ID_IPC_FRAMES_OUT_VPSS_1, kind::kIpcFramesOut, kIpcRecord},
    {SYSTEM_LINK_ID_IPC_FRAMES_IN_VPSS_0, kind::kIpcIn, kIpcRecord},  // frames from the host's IpcFramesOut link
    {SYSTEM_LINK_ID_SELECT_0, kind::kSelect, sizeof(SelectLink_CreateParams)},
    {SYSTEM_LINK_ID_SELECT_1, kind::kSelect, sizeof(SelectLink_CreateParams)},
    {SYSTEM_LINK_ID_CAPTURE, kind::kCapture, sizeof(CaptureLink_CreateParams)},
    {SYSTEM_LINK_ID_NSF_0, kind::kNsf, sizeof(NsfLink_CreateParams)},
    {SYSTEM_LINK_ID_NSF_1, kind::kNsf, sizeof(NsfLink_CreateParams)},
    {SYSTEM_LINK_ID_NSF_2, kind::kNsf, sizeof(NsfLink_CreateParams)},
    {SYSTEM_LINK_ID_DEI_0, kind::kDei, sizeof(DeiLink_CreateParams)},
    {SYSTEM_LINK_ID_DEI_1, kind::kDei, sizeof(DeiLink_CreateParams)},
    {SYSTEM_LINK_ID_DEI_2, kind::kDei, sizeof(DeiLink_CreateParams)},
    {SYSTEM_LINK_ID_DEI_3, kind::kDei, sizeof(DeiLink_CreateParams)},
    {SYSTEM_LINK_ID_DISPLAY_0, kind::kDisplay, sizeof(DisplayLink_CreateParams)},
    {SYSTEM_LINK_ID_DISPLAY_1, kind::kDisplay, sizeof(DisplayLink_CreateParams)},
    {SYSTEM_LINK_ID_DISPLAY_2, kind::kDisplay, sizeof(DisplayLink_CreateParams)},
    {SYSTEM_LINK_ID_DISPLAY_3, kind::kDisplay, sizeof(DisplayLink_CreateParams)},
    {SYSTEM_LINK_ID_DISPLAY_4, kind::kDisplay, sizeof(DisplayLink_CreateParams)},
    {SYSTEM_LINK_ID_SW_MS_0, kind::kSwms, sizeof(SwMsLink_CreateParams)},
    {SYSTEM_LINK_ID_SW_MS_1, kind::kSwms, sizeof(SwMsLink_CreateParams)},
    {SYSTEM_LINK_ID_SW_MS_2, kind::kSwms, sizeof(SwMsLink_CreateParams)},
    {SYSTEM_LINK_ID_SCLR_0, kind::kScaler, sizeof(SclrLink_CreateParams)},
    {SYSTEM_LINK_ID_SCLR_1, kind::kScaler, sizeof(SclrLink_CreateParams)},
    {SYSTEM_LINK_ID_AVSYNC, kind::kAvsync, 0, true},
    {SYSTEM_LINK_ID_MP_SCLR_0, kind::kMpScaler, sizeof(MpSclrLink_CreateParams)},
    {SYSTEM_LINK_ID_M3VPSS, kind::kSystem, 0, true},
};

// Checks a table at compile time. Taking the array by reference keeps its length N, so added rows
// are covered without further changes. It looks only at the ids: each must encode the given
// processor and an index below SYSTEM_LINK_ID_MAX. Duplicate ids and mismatched kinds or sizes
// pass unnoticed.
template <size_t N>
constexpr bool onProcessor(const LinkEntry (&t)[N], uint32_t proc)
{
    for (size_t i = 0; i < N; ++i)
        if (SYSTEM_GET_PROC_ID(t[i].linkId) != proc || SYSTEM_GET_LINK_INDEX(t[i].linkId) >= SYSTEM_LINK_ID_MAX)
            return false;
    return true;
}
// A row pasted into the wrong core's table, such as a VPSS-M3 id among the DSP links, stops the
// build here rather than failing as a lookup at run time.
static_assert(onProcessor(kDspLinks, SYSTEM_PROC_DSP), "DSP table");
static_assert(onProcessor(kVideoLinks, SYSTEM_PROC_M3VIDEO), "VIDEO-M3 table");
static_assert(onProcessor(kVpssLinks, SYSTEM_PROC_M3VPSS), "VPSS-M3 table");

}  // namespace

// Returns a small view by value. The entries it points to are constants that live as long as the
// program, so callers may keep the pointer and must not free it.
LinkTable linkTable(uint16_t procId)
{
    switch (procId) {
    case SYSTEM_PROC_DSP:
        // The count comes from the array itself, six rows here, so it follows the table when rows
        // are added or removed. This works only on the array, not on a pointer to it.
        return {kDspLinks, sizeof kDspLinks / sizeof kDspLinks[0]};
    case SYSTEM_PROC_M3VIDEO:
        return {kVideoLinks, sizeof kVideoLinks / sizeof kVideoLinks[0]};
    case SYSTEM_PROC_M3VPSS:
        return {kVpssLinks, sizeof kVpssLinks / sizeof kVpssLinks[0]};
    default:
        // With a count of 0, find returns null without touching the null entries pointer, so an
        // unknown processor needs no special handling before a lookup.
        return {nullptr, 0};
    }
}

}  // namespace cores
