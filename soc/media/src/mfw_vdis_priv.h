// Inside the display module: the external display devices.
#pragma once

#include "mfw_vdis.h"

#include <cstdint>

#define VDIS_EXT_TX_START 1u
#define VDIS_EXT_TX_STOP 2u

// HDMI transmitter and THS filters as the parameters ask; 0 or the first
// failing status.
int32_t Vdis_extDevicesInit(const Vdis_Params& prm);
void Vdis_extDevicesExit(const Vdis_Params& prm);
// Start or stop command to the transmitter; -1 without one.
int32_t Vdis_extTransmitterCmd(uint32_t cmd);
