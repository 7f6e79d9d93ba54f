// The board's own chain of media-framework links: capture, deinterlace and
// scale, encode a main and a sub stream per input plus the mosaic stream,
// raw previews to the host, decode host streams, compose three mosaics, and
// the motion and tamper analytics. Mosaic changes land in
// kcap_usecase_set_mosaic, which keeps the previews and the decoder matched
// to what the mosaics show.
#pragma once

#include "media_api.h"

#include "link_api/algLink.h"
#include "link_api/captureLink.h"
#include "link_api/decLink.h"
#include "link_api/deiLink.h"
#include "link_api/displayLink.h"
#include "link_api/dupLink.h"
#include "link_api/encLink.h"
#include "link_api/ipcLink.h"
#include "link_api/mergeLink.h"
#include "link_api/nsfLink.h"
#include "link_api/selectLink.h"
#include "link_api/swMsLink.h"
#include "link_api/system.h"
#include "mfw_vdis.h"

#include <cstdint>

// Link ids of the chain.
namespace chain {
constexpr uint32_t kCapture = SYSTEM_LINK_ID_CAPTURE;
constexpr uint32_t kSelectCapture = SYSTEM_LINK_ID_SELECT_0;
constexpr uint32_t kDei0 = SYSTEM_LINK_ID_DEI_0;
constexpr uint32_t kDei1 = SYSTEM_LINK_ID_DEI_2;
constexpr uint32_t kMergePreview = SYSTEM_LINK_ID_MERGE_VPSS_1;
constexpr uint32_t kDupPreview = SYSTEM_LINK_ID_DUP_0;
constexpr uint32_t kSwMs0 = SYSTEM_LINK_ID_SW_MS_0;
constexpr uint32_t kSwMs1 = SYSTEM_LINK_ID_SW_MS_1;
constexpr uint32_t kSwMs2 = SYSTEM_LINK_ID_SW_MS_2;
constexpr uint32_t kDisplay0 = SYSTEM_LINK_ID_DISPLAY_0;
constexpr uint32_t kDisplay1 = SYSTEM_LINK_ID_DISPLAY_1;
constexpr uint32_t kDisplay2 = SYSTEM_LINK_ID_DISPLAY_2;
constexpr uint32_t kNsfMosaic = SYSTEM_LINK_ID_NSF_1;
constexpr uint32_t kMergeEncode = SYSTEM_LINK_ID_MERGE_VPSS_0;
constexpr uint32_t kDupEncode = SYSTEM_LINK_ID_DUP_1;
constexpr uint32_t kSelectRaw = SYSTEM_LINK_ID_SELECT_1;
constexpr uint32_t kIpcFramesOutRaw = SYSTEM_LINK_ID_IPC_FRAMES_OUT_VPSS_1;
constexpr uint32_t kIpcFramesInHost = SYSTEM_LINK_ID_IPC_FRAMES_IN_HOST_0;
constexpr uint32_t kIpcOutVpss = SYSTEM_LINK_ID_IPC_OUT_VPSS_0;
constexpr uint32_t kIpcInVideo = SYSTEM_LINK_ID_IPC_IN_VIDEO_0;
constexpr uint32_t kEncoder = SYSTEM_LINK_ID_VENC_0;
constexpr uint32_t kIpcBitsOutVideo = SYSTEM_LINK_ID_IPC_BITS_OUT_VIDEO_0;
constexpr uint32_t kIpcBitsInHost0 = SYSTEM_LINK_ID_IPC_BITS_IN_HOST_0;
constexpr uint32_t kIpcBitsInHost1 = SYSTEM_LINK_ID_IPC_BITS_IN_HOST_1;
constexpr uint32_t kIpcBitsOutHost = SYSTEM_LINK_ID_IPC_BITS_OUT_HOST_0;
constexpr uint32_t kIpcBitsInVideo = SYSTEM_LINK_ID_IPC_BITS_IN_VIDEO_0;
constexpr uint32_t kDecoder = SYSTEM_LINK_ID_VDEC_0;
constexpr uint32_t kIpcOutVideo = SYSTEM_LINK_ID_IPC_OUT_VIDEO_0;
constexpr uint32_t kIpcInVpss = SYSTEM_LINK_ID_IPC_IN_VPSS_0;
constexpr uint32_t kMergeAnalytics = SYSTEM_LINK_ID_MERGE_VPSS_2;
constexpr uint32_t kNsfAnalytics = SYSTEM_LINK_ID_NSF_0;
constexpr uint32_t kIpcOutAnalytics = SYSTEM_LINK_ID_IPC_FRAMES_OUT_VPSS_0;
constexpr uint32_t kIpcInDsp = SYSTEM_LINK_ID_IPC_FRAMES_IN_DSP_0;
constexpr uint32_t kAnalytics = SYSTEM_LINK_ID_ALG_1;
constexpr uint32_t kIpcBitsOutDsp = SYSTEM_LINK_ID_IPC_BITS_OUT_DSP_0;
constexpr uint32_t kVpssSystem = SYSTEM_LINK_ID_M3VPSS;
constexpr uint32_t kVideoSystem = SYSTEM_LINK_ID_M3VIDEO;
// Inputs each DEI takes: channels 0..7 go to the first, 8..15 to the second.
constexpr uint32_t kDeiBlock = 8;
}  // namespace chain

// The encoder streams' codec types and profiles as the encoder subsystem
// last wrote them (read when the chain builds the encoder).
void kcap_usecase_set_encoder_config(const mfw::EncoderConfig& config);
// The analytics blocks of the capture channels (read when the chain builds
// the analytics link).
void kcap_usecase_set_capture_config(const mfw::CaptureConfig& config);

int32_t kcap_usecase_create();
void kcap_usecase_delete();
int32_t kcap_usecase_select_raw_stream(uint32_t index, uint32_t raw);
int32_t kcap_usecase_set_frame_rate(uint32_t index, uint32_t frameRate);
int32_t kcap_usecase_get_frame_rate();
// Whether the chain carries the analytics links (the system parameters' flag).
bool kcap_usecase_analytics();

// Mosaic and preview control.
int32_t kcap_usecase_set_mosaic(uint32_t device, const Vdis_MosaicParams* mosaic);
int32_t kcap_usecase_set_dec2disp_chmap(uint32_t ipcInLinkId, uint32_t mergeLinkId);
void kcap_usecase_get_dei_preview_info(uint32_t mergeLinkId);
uint32_t kcap_usecase_get_swms_window_num(uint32_t device, uint32_t channel);
bool kcap_usecase_is_channel_hidden(uint32_t device, uint32_t channel);
bool kcap_usecase_is_channel_on_several_displays(uint32_t channel);
void kcap_usecase_get_swms_channel_out_resolution(uint32_t device, uint32_t channel, uint32_t* width, uint32_t* height);
void kcap_usecase_get_decode_visibility_channels_list(uint32_t* invisible, uint32_t* numInvisible, uint32_t maxInvisible,
                                                      uint32_t* visible, uint32_t* numVisible, uint32_t maxVisible);
void kcap_usecase_enable_visible_decode_channels();
void kcap_usecase_get_invisible_deipreview_channels_list(uint32_t dei, uint32_t* list, uint32_t* count, uint32_t max);
void kcap_usecase_disable_invisible_deipreview_channels();
void kcap_usecase_map_swms2deiprms(uint32_t device, uint32_t channel);
