/* The public header compiles as C with its layout checks. */
#include "kcap_sdk.h"

int kcap_header_is_c(void) { return (int)sizeof(kCAPBoardCaps_t); }
