// Helpers the chain builders use on IPC link create records.
#pragma once

#include "link_api/ipcLink.h"

#include <cstdint>

// The framework's default IPC link record: every word written. No input
// (prevLinkId none, queue 0), no outputs, one output queue, no process link,
// word10 1, notify {next 1, prev 1, noNotifyMode 0}, input and output frame
// rates 30, words 16 to 21 0, word22 1.
void MultiCh_initIpcLinkDefaults(System_IpcLinkCreateParams* prm);

// notifyNextLink = value, notifyPrevLink = 0, noNotifyMode = 1.
int32_t MultiCh_initIpcOutLinkPrm(System_IpcLinkCreateParams* prm, uint32_t value);
// notifyNextLink = 0, notifyPrevLink = value, noNotifyMode = 1.
int32_t MultiCh_initIpcInLinkPrm(System_IpcLinkCreateParams* prm, uint32_t value);
// Both notify flags 0; with queInfo its copy becomes the record's input queue.
int32_t MultiCh_setIpcLinkInQueInfo(System_IpcFramesOutHostCreateParams* prm, const System_LinkQueInfo* queInfo);
int32_t MultiCh_setIpcLinkInQueInfo(System_IpcBitsOutHostCreateParams* prm, const System_LinkQueInfo* queInfo);
// noNotifyMode 1, both notify flags 0, and the capture module's frames
// callback (the encoder module's bits callback) with its context. Both fit
// either host in-link record: the callback fields sit at the same place.
int32_t MultiCh_initIpcFramesInHostPrm(System_IpcFramesInHostCreateParams* prm);
int32_t MultiCh_initIpcFramesInHostPrm(System_IpcBitsInHostCreateParams* prm);
int32_t MultiCh_initIpcBitsInHostPrm(System_IpcBitsInHostCreateParams* prm);
int32_t MultiCh_initIpcBitsInHostPrm(System_IpcFramesInHostCreateParams* prm);

// Statistics of the other cores' system links (VPSS-M3, VIDEO-M3, DSP in
// this order); results of the cores are ignored, all return 0.
int32_t MultiCh_enableCoreStatistics();
int32_t MultiCh_printCoreStatistics(uint32_t printFlag, uint32_t reset);
int32_t MultiCh_setCoreStatistics(uint32_t enable, uint32_t print, uint32_t printFlag);
// Asks VPSS-M3 for the platform and prints the CPU revision, board and
// revisions.
int32_t MultiCh_detectBoard();
