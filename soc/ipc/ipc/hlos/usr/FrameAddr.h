// Frames cross the kernel boundary in physical form (header and buffers);
// a frame held by this process carries local addresses.
#pragma once

#include "ipc/FrameQ.h"

namespace frameaddr {

// The local header of a physical one; with buffers, its buffer addresses are
// made local in place too. Null when the header is not mapped here.
FrameQ_Frame toLocal(uint32_t phys, bool buffers);
// Makes the buffer addresses physical in place and gives the physical
// header; false (nothing changed) when an address is not mapped here.
bool toPhys(FrameQ_Frame frame, uint32_t* phys);
// Buffer addresses back to local after a refused hand-over.
void buffersToLocal(FrameQ_Frame frame);

}  // namespace frameaddr
