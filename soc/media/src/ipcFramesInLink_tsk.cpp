// Host link started and ended with the framework.
#include "system_priv.h"

int32_t IpcFramesInLink_init() { return 0; }

int32_t IpcFramesInLink_deInit() { return 0; }
