// A product source on the KMDF names.
#include "kcap/Message.h"
