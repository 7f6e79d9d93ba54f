// Encoder side of the media framework for the board application: the
// callback the host bits-in link calls when encoded buffers arrived.
#pragma once

#include "link_api/ipcLink.h"

#include <cstdint>

// The callbacks of the encoder module: the first function of the record is used.
typedef struct {
    System_IpcCbFxn newDataCb;
} Venc_Callbacks;

int32_t Venc_registerBitsCallback(const Venc_Callbacks* callbacks, void* context);
// The stored bits callback and its context (null when none).
void Venc_getBitsCallback(System_IpcCbFxn* fxn, void** context);
