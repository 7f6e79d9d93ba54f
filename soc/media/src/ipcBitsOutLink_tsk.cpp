// Host link started and ended with the framework.
#include "system_priv.h"

int32_t IpcBitsOutLink_init() { return 0; }

int32_t IpcBitsOutLink_deInit() { return 0; }
