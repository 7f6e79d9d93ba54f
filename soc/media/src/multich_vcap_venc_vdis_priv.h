// What the two capture-encode-display chains (use cases 2 and 3) build
// alike: the start (board, video devices, codec-engine map, module link
// ids), the optional DSP branch for OSD and SCD, the encode path to the
// host, the preview's visit to the host, and the deletion. Each builder
// adds its capture, scaling and display links around these steps and keeps
// its own create order and assertions.
#pragma once

#include "multich_usecase_priv.h"

#include "link_api/algLink.h"
#include "link_api/captureLink.h"
#include "link_api/deiLink.h"
#include "link_api/displayLink.h"
#include "link_api/encLink.h"
#include "link_api/ipcLink.h"
#include "link_api/nsfLink.h"
#include "mfw_vcap_device.h"

#include <cstdint>
#include <initializer_list>
#include <memory>

// Link ids of the links both chains build.
namespace vcap_venc_vdis {
constexpr uint32_t kInvalid = SYSTEM_LINK_ID_INVALID;
constexpr uint32_t kCapture = SYSTEM_LINK_ID_CAPTURE;
constexpr uint32_t kDei[2] = {SYSTEM_LINK_ID_DEI_0, SYSTEM_LINK_ID_DEI_2};
constexpr uint32_t kNsf = SYSTEM_LINK_ID_NSF_0;
constexpr uint32_t kFramesOutHostward = SYSTEM_LINK_ID_IPC_FRAMES_OUT_VPSS_1;
constexpr uint32_t kFramesInFromHost = SYSTEM_LINK_ID_IPC_FRAMES_IN_VPSS_0;
constexpr uint32_t kHdmi = SYSTEM_LINK_ID_DISPLAY_0;
constexpr uint32_t kFramesOutDsp = SYSTEM_LINK_ID_IPC_FRAMES_OUT_VPSS_0;
constexpr uint32_t kFramesInDsp = SYSTEM_LINK_ID_IPC_FRAMES_IN_DSP_0;
}  // namespace vcap_venc_vdis

// The chain's settings and the records of its shared links, kept until the
// links are created.
struct VcapVencVdisChain {
    bool osd = false;
    bool scd = false;
    bool dsp = false;  // the DSP branch: with OSD or SCD
    bool secondary = false;
    bool mjpeg = false;
    // The encoder's host IpcBitsIn: the second one beside SCD's, else the first.
    uint32_t encBitsInHostId = SYSTEM_LINK_ID_INVALID;

    // DSP branch
    System_IpcLinkCreateParams framesOutDsp{}, framesInDsp{}, bitsOutDsp{};
    std::unique_ptr<AlgLink_CreateParams> alg;
    System_IpcBitsInHostCreateParams scdBitsIn{};
    // encode path
    System_IpcLinkCreateParams ipcOutVpss{}, ipcInVideo{}, bitsOutVideo{};
    std::unique_ptr<EncLink_CreateParams> enc;
    System_IpcBitsInHostCreateParams encBitsIn{};
    // preview through the host and back
    System_IpcLinkCreateParams framesOutHostward{}, framesInFromHost{};
    System_IpcFramesInHostCreateParams framesInHost{};
    std::unique_ptr<System_IpcFramesOutHostCreateParams> framesOutHost;
};

// Reads the system parameters into the chain; the board detected, the video
// devices reset, the use case's codec-engine map sent, System_vpssCmd9009;
// the link ids both chains keep in the capture, encoder and display modules
// stored.
void MultiCh_startVcapVencVdis(uint32_t useCase, VcapVencVdisChain* chain);

// The link the encode merge feeds: the DSP frames-out with the DSP branch,
// else the VPSS IPC-out.
uint32_t MultiCh_getVcapVencVdisEncodeNext(const VcapVencVdisChain& chain);

// Capture record of four ports, port k on VIP k with decoder code 0x400,
// the standard and scaling given and output queue 0 for ports 0 and 1, 1
// for ports 2 and 3; queue 0 feeds duplicator 0, queue 1 duplicator 1.
void MultiCh_initVcapVencVdisCapture(CaptureLink_CreateParams* prm, uint32_t standard, uint32_t scWidth,
                                     uint32_t scHeight, const uint32_t (&tailWord)[8]);
// DEI record fed by a duplicator's queue 0: queue 0 to the preview merge,
// queue 1 to the encode merge, both enabled.
void MultiCh_initVcapVencVdisDei(DeiLink_CreateParams* prm, uint32_t dupId, uint32_t previewMerge,
                                 uint32_t encodeMerge);

// DSP branch records: the encode merge's frames visit the algorithm link on
// their way to the VPSS IPC-out. The decoder chips are configured here, so
// that the SCD frame follows the standard they detect; SCD analyses the
// first scdChannels channels.
void MultiCh_initVcapVencVdisDsp(VcapVencVdisChain* chain, uint32_t encodeMerge, const Vcap_DeviceCreatePrm* chips,
                                 uint32_t numChips, uint32_t scdChannels);
// Encode path records from the encode merge (through the DSP branch when it
// exists) to the encoder's host IpcBitsIn, with the encoder channels of the
// encoder module. False when the channels were cut at what the encoder
// record holds.
bool MultiCh_initVcapVencVdisEncode(VcapVencVdisChain* chain, uint32_t encodeMerge);
// Preview records: previewSource's queue 0 to the host IpcFramesIn (the
// capture module's callback), back through the host IpcFramesOut and the
// VPSS IPC frames-in to displayNext.
void MultiCh_initVcapVencVdisPreview(VcapVencVdisChain* chain, uint32_t previewSource, uint32_t displayNext);

// The creation steps, in this order around the builder's own links. Each
// returns 0, or the status of the first creation that failed.
// The DSP branch, when it exists.
int32_t MultiCh_createVcapVencVdisDsp(VcapVencVdisChain* chain);
// The encode path, then the preview's links to the host.
int32_t MultiCh_createVcapVencVdisToHost(VcapVencVdisChain* chain);
// The host IpcFramesOut takes the host IpcFramesIn's queue 0 as its input,
// its channel count cut at what a queue holds; false when that link (the
// frames producer) describes other than one queue.
bool MultiCh_takeVcapVencVdisFramesProducer(VcapVencVdisChain* chain);
// The preview's links back from the host.
int32_t MultiCh_createVcapVencVdisFromHost(VcapVencVdisChain* chain);

// The links of the capture, encoder and display modules deleted, then the
// chain's own links (each valid one, in this order) and, with SCD, the DSP
// IpcBits-out; core statistics off, System_vpssCmd900A; the module link ids
// that MultiCh_startVcapVencVdis stored back to invalid.
void MultiCh_deleteVcapVencVdisLinks(std::initializer_list<uint32_t> ownLinks, bool scd);
