// A recording of real media on several channels, with what every packet must read back as.
#pragma once

#include "TestMedia.h"
#include "TestSupport.h"

#include <algorithm>
#include <memory>

namespace pstest {

// Builds a repeatable recording from encoded test media: MixedPackets makes the list of packets,
// WriteExpected writes one of them, and the same list then serves as the expected result when
// reading back. Times, flags and extra bytes follow from the frame number and channel alone.
// MixedTable supplies the matching stream table, and MediaSuite holds the media that tests derived
// from it share.
struct ExpectedPacket {
    uint16_t channel = 0;
    uint16_t frameType = 0;
    uint32_t ms = 0;
    uint8_t flags = 0;
    std::vector<uint8_t> data;
    std::vector<uint8_t> extra;
};

// Channels 0-1 H.264, 2-3 MJPEG, 16-17 G.711; all on 2018-03-23 from 10:14:56.000 UTC.
constexpr uint32_t kRecordingStartMs = (10 * 3600 + 14 * 60 + 56) * 1000;

inline StreamTable MixedTable()
{
    // The constructor arguments apply to the table as a whole; channels 2 and 3 are then switched
    // to type 0x80 with ids 0xD2 and 0xD3.
    StreamTable t(0x85, 11, 9);
    for (int i : {2, 3}) {
        t.entries[i].streamType = 0x80;
        t.entries[i].streamId = static_cast<uint8_t>(0xD0 + i);
    }
    return t;
}

inline std::vector<ExpectedPacket> MixedPackets(const TestMedia& media)
{
    std::vector<ExpectedPacket> out;
    auto video = [&](uint16_t channel, const std::vector<MediaFrame>& frames, uint32_t offset, uint32_t step) {
        for (size_t f = 0; f < frames.size(); ++f) {
            ExpectedPacket p;
            p.channel = channel;
            p.frameType = frames[f].key ? 1 : 2;
            p.ms = kRecordingStartMs + offset + step * static_cast<uint32_t>(f);
            // The periods 7 and 11 give all four flag combinations: frame 0 has 0x80, frame 3
            // none, frame 5 0x40 and frame 16 both.
            p.flags = (f % 7 < 3) ? 0x80 : 0x00;
            if (f % 11 == 5) {
                p.flags |= 0x40;
            }
            p.data = frames[f].data;
            p.extra.resize(72);
            for (size_t i = 0; i < p.extra.size(); ++i) {
                p.extra[i] = static_cast<uint8_t>(f * 31 + i * 7 + channel);
            }
            out.push_back(std::move(p));
        }
    };
    video(0, media.h264, 0, 40);
    video(1, media.h264, 10, 40);
    video(2, media.mjpeg, 5, 120);
    video(3, media.mjpeg, 15, 120);
    for (uint16_t channel : {16, 17}) {
        for (size_t b = 0; b < media.g711.size(); ++b) {
            ExpectedPacket p;
            p.channel = channel;
            p.frameType = 0;
            // Block 2 of channel 17 is at 3 + 256 = 259 ms after the start.
            p.ms = kRecordingStartMs + 3 * (channel - 16) + 128 * static_cast<uint32_t>(b);
            p.data = media.g711[b].data;
            out.push_back(std::move(p));
        }
    }
    // Packets were added channel by channel but are written in time order. Stability settles ties:
    // at offset 0 channel 0 stays ahead of channel 16.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ms < b.ms; });
    return out;
}

inline int WriteExpected(PsFile& file, const ExpectedPacket& e)
{
    PsPacketInfo p = Packet(e.channel, e.frameType, e.ms, e.data.data(), static_cast<uint32_t>(e.data.size()));
    p.flags = e.flags;
    p.streamIndex = static_cast<uint8_t>(e.channel % 16);
    if (!e.extra.empty()) {
        // The field is a plain pointer because reads fill it.
        p.extraData = const_cast<uint8_t*>(e.extra.data());
        p.extraDataLength = static_cast<uint32_t>(e.extra.size());
    }
    return file.WritePacket(&p);
}

// Shared media, made once per test program.
class MediaSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (FfmpegPath().empty()) {
            return;
        }
        s_dir = std::make_unique<TempDir>();
        s_media = std::make_unique<TestMedia>();
        if (!MakeTestMedia(s_dir->Path().string(), s_media.get(), &s_error)) {
            // An empty s_media tells SetUp that making the media failed; s_error keeps the reason.
            s_media.reset();
        }
    }
    static void TearDownTestSuite()
    {
        s_media.reset();
        s_dir.reset();
    }
    void SetUp() override
    {
        if (FfmpegPath().empty()) {
            // GTEST_SKIP returns from SetUp, so a machine without ffmpeg skips these tests instead
            // of failing the assertion below.
            GTEST_SKIP() << "no ffmpeg program";
        }
        ASSERT_TRUE(s_media) << s_error;
    }

    static inline std::unique_ptr<TempDir> s_dir;
    static inline std::unique_ptr<TestMedia> s_media;
    static inline std::string s_error;
};

}  // namespace pstest
