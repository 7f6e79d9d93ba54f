// Audio module: placeholders until capture and the codecs are in.
#include "mfw_audio.h"

int32_t Audio_captureParamsInit(Audio_CaptureParams*) { return -1; }
int32_t Audio_setCaptureParams(const Audio_CaptureParams*) { return -1; }
int32_t Audio_setSampleRate(uint32_t, uint32_t) { return -1; }
int32_t Audio_setVolume(uint32_t, uint32_t) { return -1; }
int32_t Audio_enableCapChannel(uint32_t) { return -1; }
int32_t Audio_disableCapChannel(uint32_t) { return -1; }
int32_t Audio_start() { return -1; }
int32_t Audio_stop() { return -1; }
int32_t Audio_getCapturedData(uint32_t, Audio_CapChData*) { return -1; }
int32_t Audio_releaseCapturedData(uint32_t, Audio_CapChData*) { return -1; }
int32_t Audio_printCaptureStats(uint32_t) { return -1; }
Audio_EncHandle Audio_createEncoder(Audio_EncCreatePrm*) { return nullptr; }
int32_t Audio_encode(Audio_EncHandle, Audio_EncProcessPrm*) { return -1; }
int32_t Audio_deleteEncoder(Audio_EncHandle) { return -1; }
Audio_DecHandle Audio_createDecoder(Audio_DecCreatePrm*) { return nullptr; }
int32_t Audio_decode(Audio_DecHandle, Audio_DecProcessPrm*) { return -1; }
int32_t Audio_deleteDecoder(Audio_DecHandle) { return -1; }
void* Audio_allocSRBuf(uint32_t) { return nullptr; }
int32_t Audio_freeSRBuf(void*, uint32_t) { return -1; }
int32_t Audio_printMemStats() { return -1; }
int32_t Audio_systemProcInit() { return -1; }
int32_t Audio_systemProcDeInit() { return -1; }
int32_t Audio_deInit() { return -1; }
int32_t Audio_startCapture(const Audio_CaptureParams*) { return -1; }
int32_t Audio_stopCapture() { return -1; }
int32_t Audio_getCapChData(uint32_t, Audio_CapChData*) { return -1; }
int32_t Audio_setCapConsumedChData(uint32_t, Audio_CapChData*) { return -1; }
