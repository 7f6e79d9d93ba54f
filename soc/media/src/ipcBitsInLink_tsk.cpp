// Host link started and ended with the framework.
#include "system_priv.h"

int32_t IpcBitsInLink_init() { return 0; }

int32_t IpcBitsInLink_deInit() { return 0; }
