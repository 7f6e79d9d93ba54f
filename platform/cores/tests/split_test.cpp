// The split of one input queue's channels over several output queues by
// whole capture ports.
#include "frame_link.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The result has one entry per input channel, in input order, and channel numbers restart at 0 in
// each queue. Four ports of 4 over two queues give 8 channels each. A single port of 4 stays whole
// in queue 0 and leaves queue 1 unused. Ports {4, 4} add up to 8, not the 4 channels given, so
// each channel counts as its own port and the split is two and two.
TEST(SplitByPorts, WholePortsGoToOneQueueEach)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> ports;
        uint32_t channels, queues;
        std::vector<std::pair<uint32_t, uint32_t>> want;  // per input channel {queue, channel}
    };
    const Case cases[] = {
        {"four D1 ports over two queues", {4, 4, 4, 4}, 16, 2,
         {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7},
          {1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}}},
        {"SD port and HD port", {4, 1}, 5, 2, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}}},
        {"three ports: the first queue takes the odd one", {1, 1, 1}, 3, 2, {{0, 0}, {0, 1}, {1, 0}}},
        {"one port, two queues", {4}, 4, 2, {{0, 0}, {0, 1}, {0, 2}, {0, 3}}},
        {"one queue", {4, 1}, 5, 1, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}}},
        {"ports that do not match the input: each channel a port", {4, 4}, 4, 2, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
        {"no capture", {}, 6, 3, {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}},
        {"no channels", {4}, 0, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<cores::QueueChannel> got = cores::splitByPorts(c.ports, c.channels, c.queues);
        // Guards the indexing below; with no channels both sides are empty and the loop does
        // nothing.
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].queue, c.want[i].first) << "input channel " << i;
            EXPECT_EQ(got[i].channel, c.want[i].second) << "input channel " << i;
        }
    }
}

}  // namespace
