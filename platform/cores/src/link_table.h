// Which link lives on which core: per core the link ids, their kinds and
// create-record sizes (private).
#pragma once

#include "cores/link.h"

#include <cstddef>

namespace cores {

struct LinkTable {
    const LinkEntry* entries;
    size_t count;
    const LinkEntry* find(uint32_t linkId) const
    {
        for (size_t i = 0; i < count; ++i)
            if (entries[i].linkId == linkId)
                return &entries[i];
        return nullptr;
    }
};

// The table of processor procId (0 DSP, 1 VIDEO-M3, 2 VPSS-M3); empty otherwise.
LinkTable linkTable(uint16_t procId);

// Kind names of the tables.
namespace kind {
constexpr const char kSystem[] = "system";
constexpr const char kAvsync[] = "avsync";
constexpr const char kCapture[] = "capture";
constexpr const char kSelect[] = "select";
constexpr const char kDei[] = "dei";
constexpr const char kMerge[] = "merge";
constexpr const char kDup[] = "dup";
constexpr const char kSwms[] = "swms";
constexpr const char kDisplay[] = "display";
constexpr const char kNsf[] = "nsf";
constexpr const char kScaler[] = "scaler";
constexpr const char kMpScaler[] = "mp-scaler";
constexpr const char kNullSource[] = "null-source";
constexpr const char kIpcOut[] = "ipc-out";
constexpr const char kIpcIn[] = "ipc-in";
constexpr const char kIpcFramesOut[] = "ipc-frames-out";
constexpr const char kIpcBitsOut[] = "ipc-bits-out";
constexpr const char kIpcBitsIn[] = "ipc-bits-in";
constexpr const char kEncoder[] = "encoder";
constexpr const char kDecoder[] = "decoder";
constexpr const char kAnalytics[] = "analytics";
}  // namespace kind

}  // namespace cores
