// The board's own chain of media-framework links: capture, deinterlace and
// scale, encode a main and a sub stream per input plus the mosaic stream,
// raw previews to the host, decode host streams, compose three mosaics, and
// the motion and tamper analytics. Mosaic changes land in
// kcap_usecase_set_mosaic, which keeps the previews and the decoder matched
// to what the mosaics show.
#pragma once

#include "media_api.h"

#include "link_api/system.h"
#include "mfw_vdis.h"

#include <cstdint>

// Link ids of the chain.
namespace chain {
constexpr uint32_t kCapture = 0x20000021;
constexpr uint32_t kSelectCapture = 0x2000001c;
constexpr uint32_t kDei0 = 0x20000026;
constexpr uint32_t kDei1 = 0x20000028;
constexpr uint32_t kMergePreview = 0x2000000f;
constexpr uint32_t kDupPreview = 0x2000000a;
constexpr uint32_t kSwMs0 = 0x20000030;
constexpr uint32_t kSwMs1 = 0x20000031;
constexpr uint32_t kSwMs2 = 0x20000032;
constexpr uint32_t kDisplay0 = 0x2000002a;
constexpr uint32_t kDisplay1 = 0x2000002b;
constexpr uint32_t kDisplay2 = 0x2000002c;
constexpr uint32_t kNsfMosaic = 0x20000023;
constexpr uint32_t kMergeEncode = 0x2000000e;
constexpr uint32_t kDupEncode = 0x2000000b;
constexpr uint32_t kSelectRaw = 0x2000001d;
constexpr uint32_t kIpcFramesOutRaw = 0x20000014;
constexpr uint32_t kIpcFramesInHost = 0x30000016;
constexpr uint32_t kIpcOutVpss = 0x20000000;
constexpr uint32_t kIpcInVideo = 0x10000002;
constexpr uint32_t kEncoder = 0x10000021;
constexpr uint32_t kIpcBitsOutVideo = 0x10000018;
constexpr uint32_t kIpcBitsInHost0 = 0x3000001a;
constexpr uint32_t kIpcBitsInHost1 = 0x3000001b;
constexpr uint32_t kIpcBitsOutHost = 0x30000018;
constexpr uint32_t kIpcBitsInVideo = 0x1000001a;
constexpr uint32_t kDecoder = 0x10000022;
constexpr uint32_t kIpcOutVideo = 0x10000000;
constexpr uint32_t kIpcInVpss = 0x20000002;
constexpr uint32_t kMergeAnalytics = 0x20000010;
constexpr uint32_t kNsfAnalytics = 0x20000022;
constexpr uint32_t kIpcOutAnalytics = 0x20000013;
constexpr uint32_t kIpcInDsp = 0x00000016;
constexpr uint32_t kAnalytics = 0x00000022;
constexpr uint32_t kIpcBitsOutDsp = 0x00000018;
constexpr uint32_t kVpssSystem = 0x2000003f;
constexpr uint32_t kVideoSystem = 0x1000003f;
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
