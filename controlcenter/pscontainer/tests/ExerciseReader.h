// Runs every read operation of an open reader with buffers of exactly the size
// it asks for, so that a read outside them shows under AddressSanitizer.
#pragma once

#include "pscontainer/PsFile.h"

#include <cstring>
#include <memory>

namespace pstest {

struct ExerciseResult {
    uint32_t packetsRead = 0;  // packets read whole
    uint32_t failures = 0;     // reads that reported an error
};

inline int ReadExact(PsFile& file, PsPacketInfo* p, ExerciseResult* out)
{
    // First learn the size, then read into a buffer of exactly that size.
    PsPacketInfo probe = *p;
    probe.packetBuffer = nullptr;
    int rc = file.ReadPacket(&probe);
    if (rc != kPsOk) {
        ++out->failures;
        return rc;
    }
    const uint32_t size = probe.formattedSize;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size ? size : 1]);
    std::unique_ptr<uint8_t[]> extra(new uint8_t[7]);
    p->packetBuffer = buffer.get();
    p->formattedSize = size;
    p->extraData = extra.get();
    p->extraDataLength = 7;
    rc = file.ReadPacket(p);
    p->packetBuffer = nullptr;
    p->extraData = nullptr;
    if (rc == kPsOk) {
        ++out->packetsRead;
    } else {
        ++out->failures;
    }
    return rc;
}

inline ExerciseResult ExerciseReader(PsFile& file, uint32_t maxPackets = 256)
{
    ExerciseResult out;
    PsFileInfo fi{};
    if (file.GetFileInfo(&fi) == kPsOk && fi.name != nullptr) {
        out.failures += std::strlen(fi.name) > kPsNameLength;
    }
    for (uint32_t s = 0; s <= kPsChannelCount; ++s) {
        PsStreamInfo si{};
        if (file.GetStreamInfo(s, &si) == kPsOk && si.name != nullptr) {
            out.failures += std::strlen(si.name) > kPsNameLength;
        }
    }
    for (uint32_t r = 0; r < 64; ++r) {
        PsRunInfo run{};
        if (file.GetRun(r, &run) != kPsOk) {
            break;
        }
    }
    PsPacketInfo first{}, last{};
    file.GetTimeRange(kPsAllChannels, &first, &last);
    const uint32_t all = file.GetPacketCount(kPsAllChannels);
    for (uint32_t n = 0; n < all && n < maxPackets; ++n) {
        PsPacketInfo p{};
        p.channel = kPsAllChannels;
        p.packetNumber = n;
        ReadExact(file, &p, &out);
    }
    for (uint16_t c = 0; c < kPsChannelCount; ++c) {
        const uint32_t count = file.GetPacketCount(c);
        if (count == 0) {
            continue;
        }
        file.GetTimeRange(c, &first, &last);
        // Last first, then the first ones: the channel walk goes both ways.
        for (uint32_t n : {count - 1, 0u, 1u}) {
            if (n < count && n < maxPackets) {
                PsPacketInfo p{};
                p.channel = c;
                p.packetNumber = n;
                ReadExact(file, &p, &out);
            }
        }
    }
    const uint16_t set[] = {0, 1, 16};
    const uint32_t inSet = file.GetPacketCount(3, set);
    for (uint32_t m : {0u, inSet / 2, inSet ? inSet - 1 : 0u, 1u}) {
        PsPacketInfo p{};
        p.packetNumber = m;
        if (file.ReadPacketOfSet(&p, 3, set) != kPsOk) {
            ++out.failures;
        }
    }
    file.GetTotalSize();
    return out;
}

}  // namespace pstest
