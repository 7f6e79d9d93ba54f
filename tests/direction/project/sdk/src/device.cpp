// A product source on the platform's interfaces only.
#include "boardsys/sys.h"
#include <windows.h>
