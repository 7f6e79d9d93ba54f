// The per-core journal of the messages received: one line a message, in
// order, with the status answered and create and control blocks whole.
#include "chip_fixture.h"

#include <sstream>

namespace {

using namespace chiptest;

// A journal left by an earlier run: the cores start it afresh.
class Journal : public Chip {
protected:
    // The stale line planted in each core's journal gives the emptiness check at the start of the
    // first test its meaning: had a core appended to its old file, that line would still be there.
    std::string coresConf() override
    {
        fs::create_directories(root_ + "/var/log/cores");
        for (const char* core : {"dsp", "video", "vpss"})
            std::ofstream(root_ + "/var/log/cores/" + core + ".journal") << "1 create 0x00000000 0x0000 0 0 stale\n";
        return "";
    }

    // Returns the journal split at newlines. A file that can't be opened gives no lines, the same
    // result as an empty one.
    std::vector<std::string> lines(const char* core)
    {
        std::ifstream f(root_ + "/var/log/cores/" + core + ".journal");
        std::vector<std::string> out;
        for (std::string l; std::getline(f, l);)
            out.push_back(l);
        return out;
    }

    // Two lowercase digits a byte, without separators, as the journal writes a block. The bytes 09
    // 00 00 00 become "09000000", so a little-endian word shows its low byte first.
    static std::string hex(const std::vector<uint8_t>& b)
    {
        std::ostringstream s;
        for (uint8_t c : b) {
            static const char d[] = "0123456789abcdef";
            s << d[c >> 4] << d[c & 15];
        }
        return s.str();
    }
};

TEST_F(Journal, EveryMessageInOrderWithItsAnswerAndBlock)
{
    for (const char* core : {"dsp", "video", "vpss"})
        EXPECT_TRUE(lines(core).empty()) << core << ": truncated when the core starts";

    std::vector<uint8_t> rec(92, 0);
    std::memset(rec.data(), 0xff, 4);  // no producer
    const std::vector<uint8_t> map = [] {
        std::vector<uint8_t> m(1180, 0);
        m[0] = 1;
        m[4] = 2;
        m[8] = 5;
        return m;
    }();
    // The rows depend on their order, since each finds the link as the rows before left it: the
    // second create gets -106 because the first succeeded, the second delete -102 because the link
    // is gone. A line holds kind, link, command, block size, status and block, with "-" where no
    // block is written. Create, info and delete show the command as 0x0000; control lines show the
    // real one. The 0x9011 row expects 32 hex digits for its 16 bytes of 0xab, so a block is
    // written out even when its size is refused.
    struct Step {
        uint32_t linkId, cmd;
        std::vector<uint8_t> prm;
        int32_t status;
        std::string line;  // expected, after the sequence number
    } steps[] = {
        {0x10000018u, SYSTEM_CMD_CREATE, rec, 0, "create 0x10000018 0x0000 92 0 " + hex(rec)},
        {0x10000018u, SYSTEM_CMD_CREATE, rec, cores::kErrAlreadyCreated, "create 0x10000018 0x0000 92 -106 " + hex(rec)},
        {0x10000018u, SYSTEM_CMD_START, {}, 0, "control 0x10000018 0x0001 0 0 -"},
        {0x10000018u, SYSTEM_CMD_GET_INFO, std::vector<uint8_t>(sizeof(System_LinkInfo), 0xEE), 0,
         "info 0x10000018 0x0000 " + std::to_string(sizeof(System_LinkInfo)) + " 0 -"},
        {0x1000003fu, 0x9008, map, 0, "control 0x1000003f 0x9008 1180 0 " + hex(map)},
        {0x1000003fu, 0x9011, std::vector<uint8_t>(16, 0xab), cores::kErrBlockSize,
         "control 0x1000003f 0x9011 16 -105 " + std::string(16, 'a').replace(0, 16, "abababababababab") + "abababababababab"},
        {0x10000018u, 0x7777, {}, cores::kErrUnknownCommand, "control 0x10000018 0x7777 0 -103 -"},
        {0x10000018u, SYSTEM_CMD_STOP, {}, 0, "control 0x10000018 0x0002 0 0 -"},
        {0x10000018u, SYSTEM_CMD_DELETE, {}, 0, "delete 0x10000018 0x0000 0 0 -"},
        {0x10000018u, SYSTEM_CMD_DELETE, {}, cores::kErrNotCreated, "delete 0x10000018 0x0000 0 -102 -"},
        {0x10000030u, SYSTEM_CMD_START, {}, cores::kErrNoSuchLink, "control 0x10000030 0x0001 0 -101 -"},
        // Put into VIDEO-M3's queue, though another core's link: its framework received it.
        {0x20000014u, SYSTEM_CMD_START, {}, cores::kErrOtherCore, "control 0x20000014 0x0001 0 -100 -"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.line);
        // The last argument puts every row into the same queue, so that all the lines, the other
        // core's link included, are looked for in the video journal.
        EXPECT_EQ(send(s.linkId, s.cmd, s.prm, 1).status, s.status);
    }
    // A reply written over the block does not change the line: the VPSS board detection.
    EXPECT_EQ(send(0x2000003fu, 0xa001, Chip::words({9, 9, 9, 9})).status, 0);

    const std::vector<std::string> video = lines("video");
    // Has to stop the test on a mismatch, because the loop below indexes steps by journal line.
    ASSERT_EQ(video.size(), std::size(steps));
    // Sequence numbers start at 1, so row i is expected as line i + 1.
    for (size_t i = 0; i < video.size(); ++i)
        EXPECT_EQ(video[i], std::to_string(i + 1) + " " + steps[i].line);
    // Each core numbers its own journal: the one message to this core is 1, although video has
    // already counted all the steps.
    const std::vector<std::string> vpss = lines("vpss");
    ASSERT_EQ(vpss.size(), 1u);
    EXPECT_EQ(vpss[0], "1 control 0x2000003f 0xa001 16 0 09000000090000000900000009000000");
    EXPECT_TRUE(lines("dsp").empty());
}

TEST_F(Journal, AMessageRefusedBeforeItsBlockIsReadIsStillJournalled)
{
    System_IpcMsgQMsg* m = make(0x2000003fu, 0x900b, nullptr, 4, true);
    ASSERT_NE(m, nullptr);
    // Changed only after the message was made for 4 bytes, so the claimed size no longer fits. The
    // journal is expected to show the claimed 5, with -104 and "-" because no block was taken.
    m->prmSize = 5;  // past the message
    ASSERT_EQ(post(m), 0);
    System_IpcMsgQMsg* a = nullptr;
    ASSERT_EQ(take(&a), 0);
    MessageQ_free(reinterpret_cast<MessageQ_Msg>(a));
    // Without waitAck: journalled as well, with the status the framework gave it.
    System_IpcMsgQMsg* n = make(0x2000003fu, 0x900f, nullptr, 0, false);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(post(n), 0);
    // Also serves as the wait for the message before it, which sends no answer: messages are
    // journalled in order, so once this one is answered both lines can be read.
    ASSERT_EQ(send(0x2000003fu, 0x900f).status, 0);
    const std::vector<std::string> vpss = lines("vpss");
    ASSERT_EQ(vpss.size(), 3u);
    EXPECT_EQ(vpss[0], "1 control 0x2000003f 0x900b 5 -104 -");
    EXPECT_EQ(vpss[1], "2 control 0x2000003f 0x900f 0 0 -");
    EXPECT_EQ(vpss[2], "3 control 0x2000003f 0x900f 0 0 -");
}

}  // namespace
