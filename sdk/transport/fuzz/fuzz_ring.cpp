// libFuzzer target: the ring consumer over a hostile peer, who writes any
// bytes into the control block and the data area between the consumer's
// reads, next to a well-behaved producer on the same region.
// Input: steps, each an operation byte and its operands:
//   0 control block: 28 bytes (the lock flags stay down: a held lock only
//     makes a read wait for its time-out)
//   1 data bytes: offset (2 bytes), count (1 byte), the bytes
//   2 read: buffer size (2 bytes); a buffer of exactly that size
//   3 the consumer asks for a reset
//   4 the producer writes a record: length (2 bytes), bytes made up
//   5 the producer synchronises, 6 the consumer synchronises
#include "kcap/IpcRing.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kCapacity = 2048;
constexpr size_t kRegionSize = kcap::kIpcRingControlSize + kCapacity;

struct Input {
    const uint8_t* p;
    size_t left;
    bool take(void* out, size_t n)
    {
        if (left < n)
            return false;
        std::memcpy(out, p, n);
        p += n;
        left -= n;
        return true;
    }
    uint16_t u16()
    {
        uint16_t v = 0;
        take(&v, 2);
        return v;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The region of exactly its size: a read outside it shows at once.
    std::unique_ptr<uint8_t[]> region(new uint8_t[kRegionSize]());
    auto* control = reinterpret_cast<kcap::IpcRingControl_t*>(region.get());
    uint8_t* area = region.get() + kcap::kIpcRingControlSize;
    const uint32_t peer = 1 - kcap::kIpcParty;
    kcap::IpcRingConsumer consumer(region.get(), kRegionSize);
    kcap::IpcRingProducer producer(region.get(), kRegionSize, peer);
    consumer.sync();
    Input in{data, size};
    std::vector<uint8_t> record;
    while (in.left > 0) {
        uint8_t op = 0;
        in.take(&op, 1);
        switch (op % 7) {
        case 0: {
            uint8_t block[kcap::kIpcRingControlSize];
            if (!in.take(block, sizeof block))
                return 0;
            std::memcpy(control, block, sizeof block);
            control->flag[0] = control->flag[1] = 0;
            break;
        }
        case 1: {
            const uint16_t offset = in.u16() % kCapacity;
            uint8_t count = 0;
            in.take(&count, 1);
            const size_t n = std::min<size_t>({count, in.left, kCapacity - offset});
            in.take(area + offset, n);
            break;
        }
        case 2: {
            const uint16_t max = in.u16();
            std::unique_ptr<uint8_t[]> buffer(new uint8_t[max ? max : 1]);
            const int r = consumer.read(max ? buffer.get() : nullptr, max);
            if (r > static_cast<int>(max) || r == 0) {
                std::fprintf(stderr, "read of %u bytes returned %d\n", max, r);
                std::abort();
            }
            break;
        }
        case 3:
            consumer.requestReset();
            break;
        case 4: {
            const uint16_t length = in.u16() % (kCapacity + 16);
            record.assign(length, static_cast<uint8_t>(length));
            producer.writeOne(record.data(), length);
            break;
        }
        case 5:
            producer.sync();
            break;
        default:
            consumer.sync();
            break;
        }
    }
    return 0;
}
