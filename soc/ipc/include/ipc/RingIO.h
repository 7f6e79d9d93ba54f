// RingIO stream buffers and their shared-memory transport RingIOShm.
#pragma once

#include "coreipc/abi.h"

#include <cstdint>

using RingIO_Config = coreipc::RingIOConfigWire;
using RingIOShm_Config = coreipc::RingIOShmConfigWire;

void RingIO_getConfig(RingIO_Config* cfg);
int32_t RingIO_setup(const RingIO_Config* cfg);
int32_t RingIO_destroy();
void RingIOShm_getConfig(RingIOShm_Config* cfg);
int32_t RingIOShm_setup(const RingIOShm_Config* cfg);
int32_t RingIOShm_destroy();
