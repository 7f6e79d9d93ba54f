// AV sync client, started and ended with the framework.
#include "system_priv.h"

int32_t AvsyncLink_init() { return 0; }

int32_t AvsyncLink_deInit() { return 0; }
