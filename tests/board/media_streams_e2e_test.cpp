// Live streams across the real boundary: kcapsim with its board programs
// and emulated cores, a host client reading frame records.
#include "media_client.h"

#include <gtest/gtest.h>

using namespace mediatest;

namespace {

// An 0x8008 with PAL cameras: the main stream of channel 0, enabled by
// command, arrives as H.264 4CIF that decodes with the channel's stamps.
TEST(MediaStreams, MainStreamOfAnEight)
{
    SimOptions o;
    o.model = "8008";
    o.inputs = allInputs(8, "present pal motion");
    MediaSim sim(o);
    ASSERT_EQ(sim.start(), "");
    MediaClient& c = sim.client();
    ASSERT_EQ(c.setEncoderEnable(0, 0, true), 0);
    ASSERT_TRUE(c.frames().waitFrames(0, 0, 30));
    const auto d = decodeRecords(c.frames().stream(0, 0));
    EXPECT_EQ(d.refused, 0u);
    ASSERT_GE(d.pictures.size(), 30u);
    for (const Picture& p : d.pictures) {
        EXPECT_EQ(p.width, 704);
        EXPECT_EQ(p.height, 576);
        EXPECT_TRUE(p.stamped);
        EXPECT_EQ(p.st.source, 0u);
    }
}

}  // namespace
