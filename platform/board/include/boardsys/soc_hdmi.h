// The chip's on-chip HDMI output driver, "/dev/SOC_HDMI": requests and the
// records they carry. Shared by the board program and the device model.
#pragma once

#include <cstddef>
#include <cstdint>

namespace boardsys {

constexpr char kSocHdmiNode[] = "/dev/SOC_HDMI";

// u32 out: 1 while a sink is connected.
constexpr unsigned long kSocHdmiGetSinkConnected = 0x80044E02ul;
// SocHdmiEdid out: the sink's raw EDID.
constexpr unsigned long kSocHdmiReadEdid = 0x80044E03ul;
// SocHdmiParse in/out: the raw EDID in, the parsed record out.
constexpr unsigned long kSocHdmiParseEdid = 0xC0044E04ul;
// No argument: start / stop the output.
constexpr unsigned long kSocHdmiStart = 0x4E00ul;
constexpr unsigned long kSocHdmiStop = 0x4E01ul;

constexpr size_t kSocHdmiEdidSize = 256;  // base block and one extension
constexpr size_t kSocHdmiMaxVideoCodes = 32;
constexpr size_t kSocHdmiMaxAudioDescs = 16;
constexpr size_t kSocHdmiMaxDetailedTimings = 8;

struct __attribute__((packed)) SocHdmiEdid {
    uint8_t data[kSocHdmiEdidSize];
};

// One short audio descriptor: channel count, format (1 LPCM), sample-rate
// bits (1 32 kHz, 2 44.1, 4 48, 8 88.2, 0x10 96, 0x20 176.4, 0x40 192 kHz),
// and the format's third byte (for LPCM the sample-size bits, bit 0 16 bits).
struct __attribute__((packed)) SocHdmiAudioDesc {
    uint32_t channels;
    uint32_t format;
    uint32_t rates;
    uint32_t sizes;
};

struct __attribute__((packed)) SocHdmiTiming {
    uint32_t xRes;
    uint32_t yRes;
    uint32_t hPulseWidth;
    uint32_t hFrontPorch;
    uint32_t hBackPorch;
    uint32_t vPulseWidth;
    uint32_t vFrontPorch;
    uint32_t vBackPorch;
    uint32_t pixelClockKhz;
};

struct __attribute__((packed)) SocHdmiParsedEdid {
    uint32_t isHdmi;              // an HDMI vendor block is present (else DVI)
    uint8_t establishedTimings;   // EDID byte 36: bit 0x08 1024 x 768 at 60 Hz
    uint8_t pad[3];
    uint8_t standardTimings[4][2];  // EDID bytes 38..45
    uint32_t numVideoCodes;
    uint32_t videoCodes[kSocHdmiMaxVideoCodes];  // short video descriptors, native bit cleared
    uint32_t numAudioDescs;
    SocHdmiAudioDesc audioDescs[kSocHdmiMaxAudioDescs];
    uint32_t numTimings;
    SocHdmiTiming timings[kSocHdmiMaxDetailedTimings];
};

struct __attribute__((packed)) SocHdmiParse {
    SocHdmiEdid edid;         // in
    SocHdmiParsedEdid parsed;  // out
};

static_assert(sizeof(SocHdmiAudioDesc) == 16, "SocHdmiAudioDesc layout");
static_assert(sizeof(SocHdmiTiming) == 36, "SocHdmiTiming layout");
static_assert(offsetof(SocHdmiParsedEdid, numVideoCodes) == 16, "SocHdmiParsedEdid layout");
static_assert(offsetof(SocHdmiParsedEdid, numAudioDescs) == 148, "SocHdmiParsedEdid layout");
static_assert(offsetof(SocHdmiParsedEdid, numTimings) == 408, "SocHdmiParsedEdid layout");
static_assert(sizeof(SocHdmiParsedEdid) == 700, "SocHdmiParsedEdid layout");
static_assert(offsetof(SocHdmiParse, parsed) == 256, "SocHdmiParse layout");

}  // namespace boardsys
