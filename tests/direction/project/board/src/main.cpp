// A product source that includes a stand-in's header.
#include "boardsys/sys.h"
#include "stamp/stamp.h"
