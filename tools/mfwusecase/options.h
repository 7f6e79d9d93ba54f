// Command line of mfwusecase.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mfwusecase {

struct DecoderChannel {
    uint32_t width = 720, height = 576;
    char codec = 'B';  // the codec letter: 'B' H.264, 'M' and 'X' MJPEG
    uint32_t fps = 30;
    std::string stream;  // frames to feed: [u32 size][bytes] ...; empty: none
};

struct MosaicChange {
    uint32_t atMs = 0;
    uint32_t device = 0;
    uint32_t rows = 1, cols = 1;
    std::vector<uint32_t> channels;  // window -> channel; empty: 0, 1, ...
};

struct Options {
    uint32_t useCase = 16;
    // Vsys_Params members set on the command line, by name.
    std::vector<std::pair<std::string, uint32_t>> vsys;
    int captureChannels = -1;  // -1: the module's default
    int mainStreams = -1, subStreams = -1, extraCount = -1;
    int vcapDevices = -1;
    std::vector<DecoderChannel> decoders;
    std::vector<std::pair<uint32_t, uint32_t>> displays;  // device, resolution id
    std::vector<MosaicChange> mosaics;
    // Encoder channels coded; every other one is disabled after the start. Empty: all.
    std::vector<uint32_t> encodeOnly;
    uint32_t runMs = 2000;
    uint32_t drainMaxMs = 5000;  // longest wait for the chain to go idle after the capture stops
    uint32_t cycles = 1;
    uint32_t builds = 1;  // Vsys_create calls of a cycle, before its one Vsys_delete
    uint32_t expectAsserts = 0;  // more than this many assertions fail the run
    std::string outDir;          // empty: <board root>/var/mfwusecase
    bool assertWait = false;
    bool encoderStats = false;  // per encoder channel: coded, skipped, dropped (encoder command 0x5011)
};

// The Vsys_Params members that --<name>=<value> sets.
const std::vector<std::string>& vsysMemberNames();

// Parses argv; false with *error set on a bad option.
bool parseOptions(int argc, char** argv, Options* out, std::string* error);

std::string usage();

}  // namespace mfwusecase
