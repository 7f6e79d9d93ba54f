// Frame-buffer manager, frame queue and the frame header accessors.
#pragma once

#include "coreipc/abi.h"

#include <cstdint>

using FrameQBufMgr_Config = coreipc::FrameQBufMgrConfigWire;
using FrameQ_Config = coreipc::FrameQConfigWire;
using FrameQ_FrameBufInfo = coreipc::FrameBufInfoWire;
using FrameQ_FrameHeader = coreipc::FrameHeaderWire;
using FrameQ_Frame = FrameQ_FrameHeader*;

int32_t FrameQBufMgr_getConfig(FrameQBufMgr_Config* cfg);
int32_t FrameQBufMgr_setup(const FrameQBufMgr_Config* cfg);
int32_t FrameQBufMgr_destroy();
int32_t FrameQ_getConfig(FrameQ_Config* cfg);
int32_t FrameQ_setup(const FrameQ_Config* cfg);
int32_t FrameQ_destroy();

uint32_t FrameQ_getNumFrameBuffers(FrameQ_Frame frame);
uint32_t FrameQ_getFrameBuffer(FrameQ_Frame frame, uint32_t frameBufNum);
uint32_t FrameQ_getFrameBufSize(FrameQ_Frame frame, uint32_t frameBufNum);
uint32_t FrameQ_getFrameBufDataStartOffset(FrameQ_Frame frame, uint32_t frameBufNum);
uint32_t FrameQ_getFrameBufValidSize(FrameQ_Frame frame, uint32_t frameBufNum);
int32_t FrameQ_setFrameBufDataStartOffset(FrameQ_Frame frame, uint32_t frameBufNum, uint32_t dataStartOffset);
int32_t FrameQ_setFrameBufValidSize(FrameQ_Frame frame, uint32_t frameBufNum, uint32_t validDataSize);
void* FrameQ_getHeaderExtension(FrameQ_Frame frame);
uint32_t FrameQBufMgr_getFrameHeaderSize(uint32_t numFrameBufs);
