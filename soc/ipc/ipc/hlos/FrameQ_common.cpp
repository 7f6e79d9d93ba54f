// Accessors of a frame's header and buffer descriptors.
#include "ipc/FrameQ.h"
#include "ipc/Osal.h"

namespace {

// Reported by info() for an index past the last buffer. A null frame gives an assert report
// without this text.
const char* const kRange = "frameBufNum provided should be less from 0 to number of frame buffers -1 .!\n";

// The descriptor of buffer n, or null (reported) when the frame has no such buffer.
FrameQ_FrameBufInfo* info(const char* func, FrameQ_Frame frame, uint32_t n)
{
    Trace_enter(func, "frame", frame, "frameBufNum", n);
    if (!frame) {
        IPC_ASSERT_T(false, "(NULL != frame)");
        return nullptr;
    }
    // Valid indexes run from 0 to numFrameBuffers - 1, so a frame with 2 buffers takes 0 and 1,
    // and a frame with none refuses every index.
    if (n >= frame->numFrameBuffers) {
        IPC_ASSERT_T(false, "(frame->numFrameBuffers > frameBufNum)");
        IPC_FAILURE(func, -2, kRange);
        return nullptr;
    }
    return &frame->frameBufInfo[n];
}

// Reads one field of a descriptor through the given accessor. outOfRange is returned when info()
// refused the frame or the index, so where a getter passes 0, a refusal looks the same as a field
// that holds 0.
template <class F>
uint32_t get(const char* func, FrameQ_Frame frame, uint32_t n, uint32_t outOfRange, F field)
{
    const FrameQ_FrameBufInfo* i = info(func, frame, n);
    const uint32_t v = i ? field(*i) : outOfRange;
    Trace_leave(func, true, v);
    return v;
}

}  // namespace

uint32_t FrameQ_getNumFrameBuffers(FrameQ_Frame frame)
{
    if (!frame) {
        IPC_ASSERT_T(false, "(NULL != frame)");
        IPC_FAILURE("FrameQ_getNumFrameBuffers", -2, "frame passed is null !\n");
        return 0;
    }
    return frame->numFrameBuffers;
}

uint32_t FrameQ_getFrameBuffer(FrameQ_Frame frame, uint32_t n)
{
    return get("FrameQ_getFrameBuffer", frame, n, 0, [](const FrameQ_FrameBufInfo& i) { return i.frmBuffer; });
}

uint32_t FrameQ_getFrameBufSize(FrameQ_Frame frame, uint32_t n)
{
    return get("FrameQ_getFrameBufSize", frame, n, 0, [](const FrameQ_FrameBufInfo& i) { return i.bufSize; });
}

uint32_t FrameQ_getFrameBufDataStartOffset(FrameQ_Frame frame, uint32_t n)
{
    // Zero is a legitimate start offset, so a refusal is answered with 0xFFFFFFFF instead.
    return get("FrameQ_getFrameBufDataStartOffset", frame, n, 0xFFFFFFFFu,
               [](const FrameQ_FrameBufInfo& i) { return i.dataStartOffset; });
}

uint32_t FrameQ_getFrameBufValidSize(FrameQ_Frame frame, uint32_t n)
{
    return get("FrameQ_getFrameBufValidSize", frame, n, 0, [](const FrameQ_FrameBufInfo& i) { return i.validSize; });
}

int32_t FrameQ_setFrameBufDataStartOffset(FrameQ_Frame frame, uint32_t n, uint32_t dataStartOffset)
{
    FrameQ_FrameBufInfo* i = info("FrameQ_setFrameBufDataStartOffset", frame, n);
    if (!i)
        return -2;
    // With validSize 2, an offset of 0xFFFFFFFF would wrap to 1 in 32 bits and pass; in 64 bits
    // the sum is 0x100000001 and is refused.
    if (uint64_t(i->bufSize) < uint64_t(dataStartOffset) + i->validSize) {  // no 32-bit wrap-around
        IPC_FAILURE("FrameQ_setFrameBufDataStartOffset", -2, "(dataStartOffset + validSize) is more than the bufSize.!\n");
        return -2;
    }
    i->dataStartOffset = dataStartOffset;
    return 0;
}

int32_t FrameQ_setFrameBufValidSize(FrameQ_Frame frame, uint32_t n, uint32_t validDataSize)
{
    FrameQ_FrameBufInfo* i = info("FrameQ_setFrameBufValidSize", frame, n);
    if (!i)
        return -2;
    // The offset now stored takes part in the check, so order matters when both fields change:
    // with bufSize 100, offset 0 and validSize 100, moving to offset 20 needs validSize 80 set
    // first.
    if (uint64_t(i->bufSize) < uint64_t(validDataSize) + i->dataStartOffset) {  // no 32-bit wrap-around
        IPC_FAILURE("FrameQ_setFrameBufValidSize", -2, "(dataStartOffset+validSize) is more than the bufSize.!\n");
        return -2;
    }
    i->validSize = validDataSize;
    return 0;
}

void* FrameQ_getHeaderExtension(FrameQ_Frame frame)
{
    if (!frame) {
        IPC_ASSERT_T(false, "(NULL != frame)");
        return nullptr;
    }
    // The extension follows 24 fixed bytes and 32 bytes per buffer: with 2 buffers it starts at
    // byte 88.
    return reinterpret_cast<char*>(frame) + 24 + 32 * frame->numFrameBuffers;
}
