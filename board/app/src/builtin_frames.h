// Built-in key frames that keep a decoder channel fed while its stream is
// away: one 176 x 144 picture each, as baseline JPEG and as H.264.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kcap {

// SOI, frame header (SOF0, three components, Y 2 x 2), one DHT segment with
// the four Huffman tables, one DQT segment with the two quantisation tables,
// the scan header, the entropy-coded data and EOI.
extern const uint8_t kBuiltinJpeg[990];
// Annex B, four NAL units behind 4-byte start codes: sequence parameter set
// (High, level 3.1, 11 x 9 macroblocks, with VUI), picture parameter set,
// buffering-period SEI and one IDR slice.
extern const uint8_t kBuiltinH264[120];

}  // namespace kcap
