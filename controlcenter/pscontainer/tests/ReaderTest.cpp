// Reading recordings back: index mode, scan mode, recovery, runs, packet sets and merge.
#include "TestSupport.h"

#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

using namespace pstest;

namespace {

// Time of day in milliseconds: 10 * 3600 * 1000. It is a multiple of 256, so it adds nothing to
// the fill byte that Put derives.
constexpr uint32_t k10h = 36000000;

class ReaderTest : public ::testing::Test {
protected:
    // A failed ASSERT in this helper, as in Put, leaves only the helper; the calling test carries
    // on with its next line.
    void Open(PsFile& f)
    {
        PsFileInfo info{};
        ASSERT_EQ(kPsOk, f.OpenWrite(path.c_str(), &info, 32, table.entries));
    }
    // A fill of 0 means "derive the byte", so a payload of zeros can't be asked for through it.
    // The derived byte is channel + ms cut to 8 bits, which tells neighbouring packets apart:
    // channel 3 at k10h + 40 is filled with 43.
    void Put(PsFile& f, uint16_t channel, uint16_t type, uint32_t ms, uint32_t size = 100, uint8_t fill = 0)
    {
        std::vector<uint8_t> data(size, fill ? fill : static_cast<uint8_t>(channel + ms));
        PsPacketInfo p = Packet(channel, type, ms, data.data(), size);
        // Channels 16 and up start again at 0, so channel 17 writes stream index 1.
        p.streamIndex = static_cast<uint8_t>(channel % 16);
        ASSERT_EQ(kPsOk, f.WritePacket(&p));
    }

    TempDir dir;
    // Built from dir, so it must stay declared after it: members are initialised in declaration
    // order.
    std::string path = dir.File("rec.ps");
    StreamTable table;
};

// Follows one packet with 1000 payload bytes and 72 extra bytes through the ways of reading it:
// buffer one byte short, buffer just big enough, short extra buffer, and no buffer at all.
TEST_F(ReaderTest, PacketBufferAndExtraBytes)
{
    {
        PsFile w;
        Open(w);
        std::vector<uint8_t> data(1000, 0x42);
        std::vector<uint8_t> extra(72);
        for (size_t i = 0; i < extra.size(); ++i) {
            extra[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        // Extra bytes travel in groups of three, and the lowest bit of a group's third byte is not
        // kept: 12 35 57 comes back as 12 35 56.
        extra[0] = 0x12;
        extra[1] = 0x35;
        extra[2] = 0x57;
        PsPacketInfo p = Packet(0, 1, k10h, data.data(), 1000);
        p.extraData = extra.data();
        p.extraDataLength = 72;
        ASSERT_EQ(kPsOk, w.WritePacket(&p));
    }
    PsFile r;
    ASSERT_EQ(kPsOk, r.OpenRead(path.c_str()));
    ReadBack small = Read(r, 0, 0, 1151);
    EXPECT_EQ(kPsBadArgument, small.result);
    EXPECT_EQ(1152u, small.info.formattedSize);  // the descriptor names the size it needs

    // The size a reader must offer and the size it gets back differ: 1152 bytes are demanded, yet
    // after the read formattedSize holds the 1128 the packet really takes.
    const ReadBack rb = Read(r, 0, 0, 1152);
    ASSERT_EQ(kPsOk, rb.result);
    EXPECT_EQ(1128u, rb.info.formattedSize);
    ASSERT_EQ(72u, rb.extra.size());
    EXPECT_EQ((std::vector<uint8_t>{0x12, 0x35, 0x56}), std::vector<uint8_t>(rb.extra.begin(), rb.extra.begin() + 3));
    EXPECT_EQ(std::vector<uint8_t>(1000, 0x42), rb.payload);

    // A smaller extra buffer gets whole groups only; no buffer leaves the length alone.
    PsPacketInfo p{};
    std::vector<uint8_t> buf(1152);
    uint8_t extra[8] = {};
    p.packetBuffer = buf.data();
    p.formattedSize = 1152;
    p.extraData = extra;
    // In: the room in the buffer. Out: the bytes delivered. Room for 8 holds two groups of three,
    // hence 6.
    p.extraDataLength = 8;
    ASSERT_EQ(kPsOk, r.ReadPacket(&p));
    EXPECT_EQ(6u, p.extraDataLength);
    // Without a packet buffer only the descriptor is filled.
    PsPacketInfo q{};
    // A null packet buffer is a valid query and returns kPsOk, unlike a buffer that is too small.
    // Both report the 1152 bytes needed.
    ASSERT_EQ(kPsOk, r.ReadPacket(&q));
    EXPECT_EQ(1152u, q.formattedSize);
    EXPECT_EQ(2018, q.year);
    EXPECT_EQ(10u, q.hour);
    EXPECT_EQ(1, q.frameType);
}

// Recovery is tested on a copy, so the writer w can stay open to the end and its Close can't
// complete the index under test.
TEST_F(ReaderTest, UnclosedIndexIsRecovered)
{
    PsFile w;
    Open(w);
    Put(w, 3, 1, k10h);
    Put(w, 16, 0, k10h + 10);
    Put(w, 3, 2, k10h + 40);
    // The gap to channel 3's previous packet is 4960 ms, enough to end its run, while the 40 ms
    // step before it was not.
    Put(w, 3, 2, k10h + 5000);  // a second run of channel 3
    // The writer is still open: copy what is on disk now, as a crashed writer leaves it.
    const std::string copy = dir.File("copy.ps");
    WriteBytes(copy, ReadBytes(path));
    WriteBytes(copy + "i", ReadBytes(path + "i"));
    PsIndexHeader onDisk{};
    // The vector returned by ReadBytes lives until the end of this statement, so the header has to
    // be copied out here and no pointer into it kept.
    std::memcpy(&onDisk, ReadBytes(copy + "i").data(), sizeof(onDisk));
    // Proves the premise: the copied header still claims no packets, so the four counted below
    // must come from the reader's recovery.
    ASSERT_EQ(0u, onDisk.packetCount);

    PsFile r;
    ASSERT_EQ(kPsOk, r.OpenRead(copy.c_str()));
    EXPECT_TRUE(r.IsIndexMode());
    EXPECT_EQ(4u, r.GetPacketCount(kPsAllChannels));
    EXPECT_EQ(3u, r.GetPacketCount(3));
    EXPECT_EQ(1u, r.GetPacketCount(16));
    EXPECT_EQ(3u, r.StreamRecord(3).streamIndex);
    PsPacketInfo first{}, last{};
    ASSERT_EQ(kPsOk, r.GetTimeRange(3, &first, &last));
    EXPECT_EQ(k10h, first.timeOfDay);
    EXPECT_EQ(k10h + 5000, last.timeOfDay);
    for (uint32_t n = 0; n < 3; ++n) {
        EXPECT_EQ(kPsOk, Read(r, 3, n).result) << n;
    }
    // Runs rebuilt: channel 3's first run ended by the gap, then the open ones in channel order.
    PsRunInfo run{};
    // Only the run that ended at the gap was complete, so it comes first. The runs still open at
    // the end follow by channel, 3 before 16.
    const uint8_t channels[] = {3, 3, 16};
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(kPsOk, r.GetRun(i, &run)) << i;
        EXPECT_EQ(channels[i], run.channel) << i;
    }
    EXPECT_EQ(kPsBadArgument, r.GetRun(3, &run));
}

// With the index file gone the reader has to find the packets in the data file itself. Counts,
// numbering and time ranges must match index mode, but runs are not available.
TEST_F(ReaderTest, ScanModeWithoutIndex)
{
    {
        PsFile w;
        Open(w);
        Put(w, 0, 1, k10h);
        Put(w, 16, 0, k10h + 20);
        Put(w, 0, 2, k10h + 40);
        Put(w, 1, 1, k10h + 40);
        Put(w, 0, 2, k10h + 80);
    }
    ASSERT_EQ(0, std::remove((path + "i").c_str()));
    PsFile r;
    ASSERT_EQ(kPsOk, r.OpenRead(path.c_str()));
    EXPECT_FALSE(r.IsIndexMode());
    EXPECT_EQ(5u, r.GetPacketCount(kPsAllChannels));
    EXPECT_EQ(3u, r.GetPacketCount(0));
    // A repeated channel counts once and one without packets adds nothing: 3 packets of channel 0
    // plus 1 of channel 16 make 4.
    const uint16_t set[] = {0, 16, 16, 40};
    EXPECT_EQ(4u, r.GetPacketCount(4, set));
    const ReadBack rb = Read(r, 0, 2);
    ASSERT_EQ(kPsOk, rb.result);
    // The position counts on from the channel's own type 1 packet: 0 at k10h, 1 at + 40, 2 at +
    // 80. Channel 1's type 1 packet in between must not reset it.
    EXPECT_EQ(2u, rb.info.gopPosition);
    EXPECT_EQ(k10h + 80, rb.info.timeOfDay);
    // The same derivation as in Put: k10h is a multiple of 256, so the fill byte is 80.
    EXPECT_EQ(std::vector<uint8_t>(100, static_cast<uint8_t>(0 + k10h + 80)), rb.payload);
    EXPECT_EQ(kPsBadArgument, Read(r, 0, 3).result);
    PsPacketInfo first{}, last{};
    ASSERT_EQ(kPsOk, r.GetTimeRange(kPsAllChannels, &first, &last));
    EXPECT_EQ(k10h, first.timeOfDay);
    EXPECT_EQ(k10h + 80, last.timeOfDay);
    // A channel without packets has no first or last one, so the call fails instead of returning
    // empty descriptors.
    EXPECT_EQ(kPsBadArgument, r.GetTimeRange(5, &first, &last));
    PsRunInfo run{};
    EXPECT_EQ(kPsBadArgument, r.GetRun(0, &run));
}

TEST_F(ReaderTest, UndatedPacketTakesFileCreationTimePlusDts)
{
    {
        PsFile w;
        Open(w);
        // A pre-formatted packet whose bytes 28-31 are FF: no date of its own.
        std::vector<uint8_t> pkt(64, 0);
        pkt[2] = 0x01;
        pkt[3] = 0xE0;
        pkt[27] = 0x1D;
        // Timestamps run at 90 ticks per millisecond: 324000000 for the hour plus 22500 for the
        // 250 ms.
        const uint64_t dts = 3600ull * 90000 + 250 * 90;  // one hour and 250 ms
        // The low 33 bits are spread over five bytes in groups of 3, 15 and 15, each group closed
        // by a marker bit that is always 1. That is why bytes 14, 16 and 18 have their lowest bit
        // set, and why the shifts go 29, 22, 14, 7 and then one to the left.
        pkt[14] = static_cast<uint8_t>(((dts >> 29) & 0x0E) | 0x11);
        pkt[15] = static_cast<uint8_t>(dts >> 22);
        pkt[16] = static_cast<uint8_t>((dts >> 14) | 1);
        pkt[17] = static_cast<uint8_t>(dts >> 7);
        pkt[18] = static_cast<uint8_t>((dts << 1) | 1);
        PsEncodeSize24(64, &pkt[24]);
        pkt[28] = pkt[29] = pkt[30] = pkt[31] = 0xFF;
        ASSERT_EQ(kPsOk, w.WriteFormattedPacket(pkt.data(), 64));
    }
    ASSERT_EQ(0, std::remove((path + "i").c_str()));
    // Taken after the file was written, so it lies slightly later than the creation time that the
    // reader adds to. The tolerance of 120 seconds below absorbs that difference.
    const time_t now = time(nullptr);
    PsFile r;
    ASSERT_EQ(kPsOk, r.OpenRead(path.c_str()));
    PsPacketInfo p{};
    ASSERT_EQ(kPsOk, r.ReadPacket(&p));
    std::tm tm{};
    tm.tm_year = p.year - 1900;
    tm.tm_mon = p.month - 1;
    tm.tm_mday = p.day;
    tm.tm_hour = static_cast<int>(p.hour);
    tm.tm_min = static_cast<int>(p.minute);
    tm.tm_sec = static_cast<int>(p.second);
    // timegm takes the fields as UTC. With mktime the result would shift by the machine's time
    // zone and could miss the tolerance.
    const time_t got = timegm(&tm);
    EXPECT_NEAR(static_cast<double>(now + 3600), static_cast<double>(got), 120.0);
    // Must be exact, so the creation time may contribute whole seconds only and the 250 ms come
    // from the timestamp alone.
    EXPECT_EQ(250u, p.millisecond);
}

TEST_F(ReaderTest, RunTimeOfTwentyFourHoursRollsOverToNextDay)
{
    {
        PsFile w;
        Open(w);
        // The expression comes to 0, midnight. This run gets number 0, which makes channel 5's run
        // number 1 below.
        Put(w, 2, 1, 86400000 - 86400000 + 0);  // a normal first run on 2018-03-23
        // hour 24 is not checked by the writer: 24:00:00.500 on 2018-03-23.
        std::vector<uint8_t> data(10);
        PsPacketInfo p = Packet(5, 1, 0, data.data(), 10);
        // Packet was given time 0, and the fields are then overwritten by hand: 24 h and 500 ms
        // make 86400500 ms, one day and half a second.
        p.hour = 24;
        p.millisecond = 500;
        ASSERT_EQ(kPsOk, w.WritePacket(&p));
    }
    PsFile r;
    ASSERT_EQ(kPsOk, r.OpenRead(path.c_str()));
    PsRunInfo run{};
    ASSERT_EQ(kPsOk, r.GetRun(1, &run));
    EXPECT_EQ(5, run.channel);
    EXPECT_EQ(0, run.first.tm_hour);
    EXPECT_EQ(0, run.first.tm_min);
    EXPECT_EQ(0, run.first.tm_sec);
    EXPECT_EQ(24, run.first.tm_mday);
    // struct tm counts months from 0 and years from 1900, so 2 is March and 118 is 2018.
    EXPECT_EQ(2, run.first.tm_mon);
    EXPECT_EQ(118, run.first.tm_year);
    // The weekday is not worked out; -1 marks it as unset, and callers must not use it as an
    // index.
    EXPECT_EQ(-1, run.first.tm_wday);

    PsPacketInfo info{};
    // 86400500 is one full day of 86400000 ms plus 500. The day is carried into the packed date,
    // 0x2477 to 0x2478, and 500 stays as the time of day.
    PsDecodeDateTime(&info, 0x2477, 86400500);
    EXPECT_EQ(0x2478, info.packedDate);
    EXPECT_EQ(500u, info.timeOfDay);
    EXPECT_EQ(24, info.day);
}

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base. The parameter is true for scan mode.
class PacketSetTest : public ReaderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PacketSetTest, PacketsOfASetInWriteOrder)
{
    const bool scan = GetParam();
    // Write order: 0:ch5 1:ch0 2:ch16 3:ch5 4:ch0 5:ch3 6:ch16 7:ch0
    const uint16_t order[] = {5, 0, 16, 5, 0, 3, 16, 0};
    {
        PsFile w;
        Open(w);
        uint32_t ms = k10h;
        for (uint16_t c : order) {
            // The time is advanced inside the argument, before the call, so the packet at write
            // position i carries k10h + 40 * (i + 1).
            Put(w, c, c == 16 ? 0 : 1, ms += 40);
        }
    }
    if (scan) {
        ASSERT_EQ(0, std::remove((path + "i").c_str()));
    }
    PsFile r;
    ASSERT_EQ(kPsOk, r.OpenRead(path.c_str()));
    const uint16_t set[] = {0, 16};
    std::vector<uint8_t> buf(256);
    // On the way in packetNumber is a position within the set; on return it is the packet's number
    // within its own channel. The descriptor is cleared and refilled for each call because a read
    // overwrites both that number and formattedSize.
    auto read = [&](uint32_t m, PsPacketInfo* p) {
        *p = PsPacketInfo{};
        p->packetNumber = m;
        p->packetBuffer = buf.data();
        p->formattedSize = static_cast<uint32_t>(buf.size());
        return r.ReadPacketOfSet(p, 2, set);
    };
    // The set {0, 16} matches write positions 1, 2, 4, 6 and 7, which gives times + 80, + 120, +
    // 200, + 280 and + 320. Numbers count per channel: 0, 1, 2 for channel 0 and 0, 1 for channel
    // 16.
    const struct {
        uint16_t channel;
        uint32_t number;
        uint32_t ms;
    } expected[] = {{0, 0, k10h + 80}, {16, 0, k10h + 120}, {0, 1, k10h + 200}, {16, 1, k10h + 280}, {0, 2, k10h + 320}};
    PsPacketInfo p{};
    for (uint32_t m = 0; m < 5; ++m) {
        ASSERT_EQ(kPsOk, read(m, &p)) << m;
        EXPECT_EQ(expected[m].channel, p.channel) << m;
        EXPECT_EQ(expected[m].number, p.packetNumber) << m;
        EXPECT_EQ(expected[m].ms, p.timeOfDay) << m;
    }
    EXPECT_EQ(kPsBadArgument, read(5, &p));
    // Backwards and jumps work from wherever the reader stands.
    for (uint32_t m : {3u, 0u, 4u, 1u}) {
        ASSERT_EQ(kPsOk, read(m, &p)) << m;
        EXPECT_EQ(expected[m].ms, p.timeOfDay) << m;
    }
    const uint16_t bad[] = {40};
    EXPECT_EQ(kPsBadArgument, r.ReadPacketOfSet(&p, 1, bad));
    // Here the count is what gets refused. The array has just two entries, so the test relies on
    // that happening before the set is read.
    EXPECT_EQ(kPsBadArgument, r.ReadPacketOfSet(&p, 32, set));
}

INSTANTIATE_TEST_SUITE_P(Modes, PacketSetTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Scan" : "Index"; });

// Twenty packets go round channels 0, 1 and 2. Channel 1 gets i = 1, 4, ... 19, seven packets in
// all, so its packet n was written as i = 1 + 3n.
TEST_F(ReaderTest, ChannelWalksBothWays)
{
    {
        PsFile w;
        Open(w);
        for (uint32_t i = 0; i < 20; ++i) {
            Put(w, static_cast<uint16_t>(i % 3), i % 5 ? 2 : 1, k10h + 40 * i);
        }
    }
    PsFile r;
    ASSERT_EQ(kPsOk, r.OpenRead(path.c_str()));
    ASSERT_EQ(7u, r.GetPacketCount(1));
    // The order mixes the kinds of move: to the last packet, back to the first, a jump forward, a
    // single step and a step back over one. The first read, n = 6, is i = 19 and so k10h + 760.
    for (uint32_t n : {6u, 0u, 3u, 4u, 2u}) {
        const ReadBack rb = Read(r, 1, n, 256);
        ASSERT_EQ(kPsOk, rb.result) << n;
        EXPECT_EQ(k10h + 40 * (1 + 3 * n), rb.info.timeOfDay) << n;
    }
    EXPECT_EQ(kPsBadArgument, Read(r, 1, 7, 256).result);
    // The recording has 32 streams, numbered 0 to 31, so 32 is the first invalid channel.
    EXPECT_EQ(kPsBadArgument, Read(r, 32, 0, 256).result);
    // With kPsAllChannels the number counts through the whole file. Packet 19 was written to
    // channel 19 % 3 = 1.
    const ReadBack all = Read(r, kPsAllChannels, 19, 256);
    ASSERT_EQ(kPsOk, all.result);
    EXPECT_EQ(1, all.info.channel);
    EXPECT_EQ(kPsBadArgument, Read(r, kPsAllChannels, 20, 256).result);
}

TEST_F(ReaderTest, FileAndStreamInfo)
{
    PsFileInfo fi{};
    fi.classSelector = 0x02;
    fi.opaque3[0] = 0xAA;
    fi.opaque16[15] = 0xBB;
    fi.name = "Board 1";
    // The table has to be changed before OpenWrite receives it. Streams 18 and 19 get different
    // fields changed, so the checks below also show that one entry's values don't leak into its
    // neighbour.
    table.entries[18].audioFlag = 1;
    table.entries[18].streamClass = 2;
    table.entries[19].sampleRate = 16000;
    table.entries[4].opaque2[1] = 0x77;
    table.entries[4].opaque16[3] = 0x66;
    {
        PsFile w;
        ASSERT_EQ(kPsOk, w.OpenWrite(path.c_str(), &fi, 32, table.entries));
        Put(w, 4, 1, k10h);
        std::vector<uint8_t> data(10);
        PsPacketInfo p = Packet(4, 2, k10h + 40, data.data(), 10);
        p.flags = 0x40;
        // Put would set this; a packet built directly with Packet needs it set by hand, or the
        // last check of this test fails.
        p.streamIndex = 4;
        ASSERT_EQ(kPsOk, w.WritePacket(&p));
        EXPECT_GT(w.GetTotalSize(), 1978 + 1088);
    }
    PsFile r;
    ASSERT_EQ(kPsOk, r.OpenRead(path.c_str()));
    PsFileInfo got{};
    ASSERT_EQ(kPsOk, r.GetFileInfo(&got));
    EXPECT_EQ(0x02, got.classSelector);
    EXPECT_EQ(0xAA, got.opaque3[0]);
    EXPECT_EQ(0xBB, got.opaque16[15]);
    ASSERT_NE(nullptr, got.name);
    EXPECT_STREQ("Board 1", got.name);
    EXPECT_EQ(0, got.extensionCount);

    PsStreamInfo s{};
    ASSERT_EQ(kPsOk, r.GetStreamInfo(4, &s));
    EXPECT_EQ(0x85, s.streamType);
    EXPECT_EQ(0xE4, s.streamId);
    EXPECT_EQ(44, s.width);
    EXPECT_EQ(30, s.height);
    EXPECT_EQ(0x40, s.flags);
    EXPECT_EQ(0x77, s.opaque2[1]);
    EXPECT_EQ(0x66, s.opaque16[3]);
    // The names in the table count from 1, the channels from 0.
    EXPECT_STREQ("Channel 5", s.name);
    ASSERT_EQ(kPsOk, r.GetStreamInfo(18, &s));
    EXPECT_EQ(1024, s.samplesPerBuffer);
    EXPECT_EQ(8000, s.sampleRate);
    EXPECT_EQ(1, s.audioFlag);
    EXPECT_EQ(2, s.streamClass);
    ASSERT_EQ(kPsOk, r.GetStreamInfo(19, &s));
    EXPECT_EQ(16000, s.sampleRate);
    EXPECT_EQ(0, s.audioFlag);
    EXPECT_EQ(kPsBadArgument, r.GetStreamInfo(32, &s));

    // Packets carry the file's class (bits 1-0 of the selector).
    const ReadBack rb = Read(r, 4, 1, 256);
    ASSERT_EQ(kPsOk, rb.result);
    EXPECT_EQ(2, rb.info.packetClass);
    EXPECT_EQ(0x40, rb.info.flags);
    EXPECT_EQ(4, rb.info.streamIndex);
}

TEST_F(ReaderTest, AccessRecordAndRaw)
{
    {
        PsFile w;
        Open(w);
        Put(w, 1, 1, k10h);
        Put(w, 1, 2, k10h + 40);
    }
    PsFile r;
    ASSERT_EQ(kPsOk, r.OpenRead(path.c_str()));
    PsPacketRecord rec{};
    ASSERT_EQ(kPsOk, r.AccessRecord(1, &rec, false));
    // Records are numbered from 0 in write order and linked both ways. Record 1 points back to 0
    // and, being the last, has kPsNoRecord as its successor.
    EXPECT_EQ(0u, rec.previous);
    EXPECT_EQ(kPsNoRecord, rec.next);
    // One past the last record is found out by the read itself and gives a short read; the
    // kPsNoRecord marker is rejected as an argument.
    EXPECT_EQ(kPsShortRead, r.AccessRecord(2, &rec, false));
    EXPECT_EQ(kPsBadArgument, r.AccessRecord(kPsNoRecord, &rec, false));

    PsFile raw;
    // With false both files must already exist. With true they are created, and nothing is written
    // to them yet, so the total size is 0.
    ASSERT_EQ(kPsOpenFailed, raw.OpenRaw(dir.File("missing.ps").c_str(), dir.File("missing.psi").c_str(), false));
    ASSERT_EQ(kPsOk, raw.OpenRaw(dir.File("raw.ps").c_str(), dir.File("raw.psi").c_str(), true));
    EXPECT_EQ(0, raw.GetTotalSize());
}

// Sizes in bytes of the parts to merge. hasPart3 tells a part that is absent, passed as a null
// file, from one that is present; part 3 is the only part the merge can do without.
struct MergeCase {
    const char* name;
    size_t part1, part2, part3, part4;
    bool hasPart3;
};

// GoogleTest finds this by argument lookup and prints the case name on failure, where it would
// otherwise dump the struct's bytes.
void PrintTo(const MergeCase& c, std::ostream* os)
{
    *os << c.name;
}

class MergeSizesTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeSizesTest, LayoutAndTable)
{
    const MergeCase& c = GetParam();
    TempDir dir;
    auto make = [&](const char* name, size_t size, uint8_t fill) -> FILE* {
        WriteBytes(dir.File(name), std::vector<uint8_t>(size, fill));
        return std::fopen(dir.File(name).c_str(), "rb");
    };
    // Mind the argument order: part 1, part 4, part 2, part 3. It is not the order in which the
    // parts land in the merged file.
    PsMergeSet set(make("p1", c.part1, 1), make("p4", c.part4, 4), make("p2", c.part2, 2),
                   c.hasPart3 ? make("p3", c.part3, 3) : nullptr);
    FILE* out = std::fopen(dir.File("merged").c_str(), "w+b");
    ASSERT_NE(nullptr, out);
    ASSERT_EQ(kPsOk, PsMergeFiles(&set, out));
    set.Close();
    // The test doesn't close out itself, so the merge must have brought all bytes to disk before
    // the file is read again by name.
    const auto merged = ReadBytes(dir.File("merged"));
    // Layout: part 1, the 80-byte table, then parts 2, 3 and 4. For AllFour that is 10 + 80 + 4097
    // + 8192 + 1 = 12380 bytes, with part 2 at 90, part 3 at 4187 and part 4 at 12379.
    ASSERT_EQ(c.part1 + 80 + c.part2 + c.part3 + c.part4, merged.size());
    PsMergeTable t{};
    std::memcpy(&t, merged.data() + c.part1, sizeof(t));
    EXPECT_EQ(c.part1 + 80, t.part2Offset);
    EXPECT_EQ(c.part2, t.part2Length);
    // An absent part 3 gets offset 0, not the place where it would have been.
    EXPECT_EQ(c.hasPart3 ? c.part1 + 80 + c.part2 : 0, t.part3Offset);
    EXPECT_EQ(c.part3, t.part3Length);
    EXPECT_EQ(c.part1 + 80 + c.part2 + c.part3, t.part4Offset);
    EXPECT_EQ(c.part4, t.part4Length);
    EXPECT_EQ(80u, t.tableSize);
    // Part 4 is filled with 4 and must come last; this needs a part 4 of at least one byte in
    // every case.
    EXPECT_EQ(4, merged.back());

    // A set without files can still carry the offsets and lengths: loading the table and asking
    // for it again must give the same bytes.
    PsMergeSet reread(nullptr, nullptr, nullptr, nullptr);
    reread.SetTable(&t);
    EXPECT_EQ(static_cast<int64_t>(t.part4Offset), reread.part4Offset);
    PsMergeTable again{};
    reread.GetTable(&again);
    EXPECT_EQ(0, std::memcmp(&t, &again, sizeof(t)));
}

INSTANTIATE_TEST_SUITE_P(Parts, MergeSizesTest,
                         ::testing::Values(MergeCase{"NoPart3", 1000, 2000, 0, 500, false},
                                           MergeCase{"AllFour", 10, 4097, 8192, 1, true},
                                           MergeCase{"EmptyFirst", 0, 5, 0, 7, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each missing part shows up as a different error: part 1 as kPsOpenFailed, part 2 as
// kPsSeekFailed, part 4 as kPsShortWrite.
TEST(MergeTest, MissingPartFailsItsCopyAndClosesTheOutput)
{
    TempDir dir;
    WriteBytes(dir.File("p"), std::vector<uint8_t>(10, 1));
    struct {
        bool p1, p2, p4;
        int expected;
    } cases[] = {{false, true, true, kPsOpenFailed}, {true, false, true, kPsSeekFailed}, {true, true, false, kPsShortWrite}};
    for (const auto& c : cases) {
        // The parts share one file on disk, but each fopen has its own handle and read position,
        // so they don't disturb each other.
        auto open = [&](bool present) { return present ? std::fopen(dir.File("p").c_str(), "rb") : nullptr; };
        PsMergeSet set(open(c.p1), open(c.p4), open(c.p2), nullptr);
        FILE* out = std::fopen(dir.File("out").c_str(), "w+b");
        EXPECT_EQ(c.expected, PsMergeFiles(&set, out));
    }
    PsMergeSet table(nullptr, nullptr, nullptr, nullptr);
    PsMergeTable t{};
    t.part3Offset = 0xFFFFFFFF;
    table.SetTable(&t);
    // The table's offset is taken as a signed value and widened: 0xFFFFFFFF becomes -1, not
    // 4294967295.
    EXPECT_EQ(-1, table.part3Offset);
}

TEST_F(ReaderTest, MergedRecordingReadsBackWhole)
{
    {
        PsFile w;
        Open(w);
        for (uint32_t i = 0; i < 12; ++i) {
            // Even turns go to channel 6 and odd ones to 17, six packets each. The sizes grow from
            // 300 to 487 bytes, so a wrong offset can't land on a packet of the same length.
            Put(w, static_cast<uint16_t>(i % 2 ? 17 : 6), i % 2 ? 0 : 1, k10h + 40 * i, 300 + 17 * i);
        }
    }
    // part1 a small leader, part2 the data file, part4 the index.
    WriteBytes(dir.File("leader"), std::vector<uint8_t>(333, 0xEE));
    PsMergeSet set(std::fopen(dir.File("leader").c_str(), "rb"), std::fopen((path + "i").c_str(), "rb"),
                   std::fopen(path.c_str(), "rb"), nullptr);
    const std::string merged = dir.File("merged.bin");
    ASSERT_EQ(kPsOk, PsMergeFiles(&set, std::fopen(merged.c_str(), "w+b")));
    set.Close();

    const auto bytes = ReadBytes(merged);
    PsMergeTable t{};
    // The table follows the 333-byte leader directly, which puts part 2 at 333 + 80 = 413 and the
    // first packet at 413 + 1978 = 2391.
    std::memcpy(&t, bytes.data() + 333, sizeof(t));
    PsFile m;
    // Both offsets point into the same file: one to the data, one to the index. Positions in the
    // index were written for a file starting at 0, so the reader has to add the data offset to
    // them.
    ASSERT_EQ(kPsOk, m.OpenRead(merged.c_str(), t.part2Offset, t.part4Offset));
    EXPECT_TRUE(m.IsIndexMode());
    EXPECT_EQ(t.part2Offset + 1978, m.DataStart());
    PsFile orig;
    ASSERT_EQ(kPsOk, orig.OpenRead(path.c_str()));
    ASSERT_EQ(12u, m.GetPacketCount(kPsAllChannels));
    for (uint16_t ch : {6, 17}) {
        for (uint32_t n = 0; n < 6; ++n) {
            const ReadBack a = Read(m, ch, n, 1024);
            const ReadBack b = Read(orig, ch, n, 1024);
            ASSERT_EQ(kPsOk, a.result);
            EXPECT_EQ(b.packet, a.packet);
            EXPECT_EQ(b.info.timeOfDay, a.info.timeOfDay);
        }
    }
    // The same file through descriptors, without an index: scan mode from the data offset.
    const int fd = ::open(merged.c_str(), O_RDONLY);
    PsFile s;
    ASSERT_EQ(kPsOk, s.OpenRead(fd, nullptr, t.part2Offset, 0));
    EXPECT_FALSE(s.IsIndexMode());
    // The scan runs on past the data file into the index bytes and stops at their first header.
    EXPECT_EQ(12u, s.GetPacketCount(kPsAllChannels));
}

}  // namespace
