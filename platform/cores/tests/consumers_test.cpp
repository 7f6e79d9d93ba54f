// Outputs whose consumer is missing: the frames put there are dropped at
// once, so the producer gets every buffer back however long the chain runs.
#include "chip_fixture.h"

#include "link_api/ipcLink.h"

#include <set>

namespace {

using namespace chiptest;

constexpr uint32_t kSource = 0x20000007u, kDup = 0x2000000au, kDupB = 0x2000000bu;
constexpr uint32_t kChannels = 3;
constexpr uint32_t kCmdEmit = 0x7101;         // one frame of each channel, now
constexpr uint32_t kCmdOutstanding = 0x7102;  // reply: frames not given back yet

// A source (in the null source's place, record word 0 its consumer) whose
// frames are plain elements; it counts the frames its consumer still holds.
class CountingSource : public cores::Link {
public:
    using Link::Link;
    int32_t create(const cores::Block& prm) override
    {
        std::memcpy(&next_, prm.data, 4);
        return cores::kOk;
    }
    uint32_t prevLinkId() const override { return SYSTEM_LINK_ID_INVALID; }
    int32_t getInfo(System_LinkInfo* info) override
    {
        info->numQue = 1;
        info->queInfo[0].numCh = kChannels;
        return cores::kOk;
    }
    int32_t control(uint32_t cmd, const cores::Block& b) override
    {
        if (cmd == kCmdEmit) {
            for (uint32_t c = 0; c < kChannels; ++c) {
                auto* e = new System_IpcFramesListElem{};
                e->channelNum = c;
                full_.push_back(e);
                out_.insert(e);
            }
            framework().command(next_, SYSTEM_CMD_NEW_DATA, nullptr, 0, false);
            return cores::kOk;
        }
        if (cmd == kCmdOutstanding && b.size == 4) {
            const uint32_t n = static_cast<uint32_t>(out_.size());
            std::memcpy(b.data, &n, 4);
            return cores::kOk;
        }
        return cores::kErrUnknownCommand;
    }
    int32_t getFullBuffers(uint32_t, cores::BufferList* out) override
    {
        out->type = cores::BufferType::Frame;
        out->elems.assign(full_.begin(), full_.end());
        full_.clear();
        return cores::kOk;
    }
    int32_t putEmptyBuffers(uint32_t, const cores::BufferList& in) override
    {
        for (void* e : in.elems) {
            CORES_CHECK(out_.erase(static_cast<System_IpcFramesListElem*>(e)) == 1);
            delete static_cast<System_IpcFramesListElem*>(e);
        }
        return cores::kOk;
    }
    void remove() override
    {
        for (auto* e : out_)
            delete e;
        out_.clear();
        full_.clear();
    }

private:
    uint32_t next_ = SYSTEM_LINK_ID_INVALID;
    std::vector<System_IpcFramesListElem*> full_;
    std::set<System_IpcFramesListElem*> out_;
};

class Consumers : public Chip {
protected:
    void registerKinds() override { cores::registerKindClass<CountingSource>("null-source"); }

    uint32_t outstanding()
    {
        const Reply r = send(kSource, kCmdOutstanding, Chip::words({0}));
        EXPECT_EQ(r.status, 0);
        return wordAt(r.prm, 0);
    }
};

std::vector<uint8_t> dupRecord(uint32_t prev, std::vector<uint32_t> next)
{
    std::vector<uint32_t> w(9, 0);
    w[0] = prev;
    w[2] = static_cast<uint32_t>(next.size());
    for (size_t q = 0; q < next.size(); ++q)
        w[3 + q] = next[q];
    w[8] = 1;
    std::vector<uint8_t> b(36);
    std::memcpy(b.data(), w.data(), 36);
    return b;
}

// Dup outputs to a link id outside the table (a disabled output), to a
// mosaic never created (a chain without mosaics), and to another dup that
// itself feeds only missing consumers: the source has every frame back as
// soon as it is put out. A consumer that exists and takes nothing holds a
// bounded share, as before.
TEST_F(Consumers, FramesForAMissingConsumerAreDroppedAtOnce)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> outputs;
        bool withDupB;
        uint32_t held;  // frames the source has out after each emit
    } cases[] = {
        {"link id outside the table", {0x20000004u}, false, 0},
        {"mosaic never created", {0x20000030u, 0x20000031u}, false, 0},
        {"a dup feeding only missing consumers", {kDupB, 0x20000004u}, true, 0},
        {"no consumer named", {SYSTEM_LINK_ID_INVALID}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(send(kSource, SYSTEM_CMD_CREATE, [] {
                      std::vector<uint8_t> r(3088, 0);
                      const uint32_t d = kDup;
                      std::memcpy(r.data(), &d, 4);
                      return r;
                  }()).status,
                  0);
        ASSERT_EQ(send(kDup, SYSTEM_CMD_CREATE, dupRecord(kSource, c.outputs)).status, 0);
        if (c.withDupB) {
            ASSERT_EQ(send(kDupB, SYSTEM_CMD_CREATE, dupRecord(kDup, {0x20000004u, 0x20000032u})).status, 0);
        }
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(send(kSource, kCmdEmit).status, 0);
            EXPECT_EQ(outstanding(), c.held) << "after emit " << i;
        }
        if (c.withDupB) {
            EXPECT_EQ(send(kDupB, SYSTEM_CMD_DELETE).status, 0);
        }
        EXPECT_EQ(send(kDup, SYSTEM_CMD_DELETE).status, 0);
        EXPECT_EQ(outstanding(), 0u) << "all back after the delete";
        EXPECT_EQ(send(kSource, SYSTEM_CMD_DELETE).status, 0);
    }

    // A consumer that exists but never takes: the dup keeps the newest frame of each channel.
    ASSERT_EQ(send(kSource, SYSTEM_CMD_CREATE, [] {
                  std::vector<uint8_t> r(3088, 0);
                  const uint32_t d = kDup;
                  std::memcpy(r.data(), &d, 4);
                  return r;
              }()).status,
              0);
    ASSERT_EQ(send(kDup, SYSTEM_CMD_CREATE, dupRecord(kSource, {kDupB})).status, 0);
    ASSERT_EQ(send(kDupB, SYSTEM_CMD_CREATE, dupRecord(0x20000004u, {0x20000004u})).status, 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(send(kSource, kCmdEmit).status, 0);
    EXPECT_EQ(outstanding(), kChannels);
    for (uint32_t id : {kDupB, kDup})
        EXPECT_EQ(send(id, SYSTEM_CMD_DELETE).status, 0);
    EXPECT_EQ(outstanding(), 0u);
    EXPECT_EQ(send(kSource, SYSTEM_CMD_DELETE).status, 0);
}

}  // namespace
