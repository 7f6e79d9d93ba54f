// The data file and index as written: header bytes, packet headers, index records and runs.
#include "TestSupport.h"

#include <cstring>

using namespace pstest;

namespace {

// Packets begin after the 16-byte pack header and the 1962-byte stream map, which is 102 bytes up
// to the entries, 32 entries of 58 bytes and 4 bytes of CRC.
constexpr uint32_t kDataStart = 1978;
// 64 bytes of index header and 32 stream records of 32 bytes come first: 64 + 1024 = 1088.
constexpr uint32_t kIndexRecords = 1088;
// The map's entries follow its 90-byte info block; the map ends with its CRC_32.
constexpr uint32_t kEntries = 16 + 102;

// CRC-32/MPEG-2 run over a whole map, CRC included: zero when the CRC is right.
uint32_t CrcResidue(const uint8_t* p, size_t n)
{
    // The register starts at all ones and takes each byte from its top bit down. Running it on
    // over the stored CRC cancels the remainder to zero.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        for (int b = 7; b >= 0; --b) {
            const bool bit = ((crc >> 31) ^ (p[i] >> b)) & 1;
            crc = (crc << 1) ^ (bit ? 0x04C11DB7u : 0);
        }
    }
    return crc;
}

// The range is not checked here, so at + n must not pass the end of v. A fatal size check before
// the call stops a short file from being read past its end.
std::vector<uint8_t> Bytes(const std::vector<uint8_t>& v, size_t at, size_t n)
{
    return std::vector<uint8_t>(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + n));
}

// Record n lies at 1088 + 32 * n. The copy with memcpy avoids reading a struct through a pointer
// that may not be aligned for it.
PsPacketRecord RecordAt(const std::vector<uint8_t>& index, uint32_t n)
{
    PsPacketRecord r{};
    std::memcpy(&r, index.data() + kIndexRecords + 32 * n, sizeof(r));
    return r;
}

// Member order matters: path is built from dir, and destruction runs backwards, so file is gone
// before the directory is removed.
class WriterTest : public ::testing::Test {
protected:
    // A failed ASSERT leaves just this helper; the calling test runs on.
    void Open()
    {
        PsFileInfo info{};
        ASSERT_EQ(kPsOk, file.OpenWrite(path.c_str(), &info, 32, table.entries));
    }
    std::vector<uint8_t> Data() { return ReadBytes(path); }
    // The index lies beside the data file under the same name with an "i" added: rec.ps and
    // rec.psi.
    std::vector<uint8_t> Index() { return ReadBytes(path + "i"); }

    TempDir dir;
    std::string path = dir.File("rec.ps");
    StreamTable table;
    PsFile file;
};

TEST_F(WriterTest, EmptyRecordingIsHeadersOnly)
{
    Open();
    ASSERT_EQ(kPsOk, file.Close());
    const auto data = Data();
    const auto index = Index();
    ASSERT_EQ(kDataStart, data.size());
    ASSERT_EQ(kIndexRecords, index.size());

    const std::vector<uint8_t> pack = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00,
                                       0x04, 0x01, 0x00, 0x00, 0x03, 0xFA, 0xFF, 0xFF};
    EXPECT_EQ(pack, Bytes(data, 0, 16));
    // The lengths count what follows them: 0x07A4 is 1956, the 1962-byte map less its first 6
    // bytes, and 0x005A is the 90-byte info block.
    const std::vector<uint8_t> mapStart = {0x00, 0x00, 0x01, 0xBC, 0x07, 0xA4, 0xE2, 0xFF, 0x00, 0x5A};
    EXPECT_EQ(mapStart, Bytes(data, 16, 10));
    EXPECT_EQ(std::vector<uint8_t>(8, 0xFF), Bytes(data, 16 + 10, 8));
    EXPECT_EQ(0x02, data[16 + 70]);
    // 0x0740 is 1856, the size of the 32 entries of 58 bytes.
    EXPECT_EQ((std::vector<uint8_t>{0x07, 0x40}), Bytes(data, kEntries - 2, 2));
    EXPECT_EQ(0u, CrcResidue(data.data() + 16, 1962));
    // The CRC field must really have been filled in, not left at zero.
    EXPECT_NE(std::vector<uint8_t>(4, 0), Bytes(data, 1974, 4));
    // Video entry 3 and audio entry 16.
    const size_t e3 = kEntries + 58 * 3;
    // 0x0036 is 54, the entry's 58 bytes less the 4 up to and including this length. The sizes are
    // in units of 16 pixels: 44 is 704 and 30 is 480.
    EXPECT_EQ((std::vector<uint8_t>{0x85, 0xE3, 0x00, 0x36, 44, 30, 0xFF, 0xFF}), Bytes(data, e3, 8));
    EXPECT_EQ(std::string("Channel 4"), std::string(reinterpret_cast<const char*>(&data[e3 + 26])));
    const size_t e16 = kEntries + 58 * 16;
    // An audio entry holds the samples per buffer and the sample rate where a video entry has its
    // picture size: 0x0400 is 1024, 0x1F40 is 8000.
    EXPECT_EQ((std::vector<uint8_t>{0x90, 0xC0, 0x00, 0x36, 0x04, 0x00, 0x1F, 0x40}), Bytes(data, e16, 8));

    PsIndexHeader h{};
    std::memcpy(&h, index.data(), sizeof(h));
    EXPECT_EQ(1u, h.version);
    EXPECT_EQ(64u, h.headerSize);
    EXPECT_EQ(32u, h.streamRecordSize);
    EXPECT_EQ(32u, h.packetRecordSize);
    EXPECT_EQ(32u, h.streamCount);
    EXPECT_EQ(16u, h.runRecordSize);
    EXPECT_EQ(0u, h.packetCount);
    EXPECT_EQ(0u, h.runCount);
    PsStreamRecord s20{};
    // Stream record 20 is the fifth audio entry, and audio indexes restart at 0, hence 20 - 16 =
    // 4.
    std::memcpy(&s20, index.data() + 64 + 32 * 20, sizeof(s20));
    EXPECT_EQ(4, s20.streamIndex);
}

TEST_F(WriterTest, WrongStreamCountWritesNothing)
{
    PsFileInfo info{};
    EXPECT_EQ(kPsBadArgument, file.OpenWrite(path.c_str(), &info, 31, table.entries));
    // ReadBytes gives an empty vector for a missing file too, so this holds whether the file was
    // not created or was left empty.
    EXPECT_EQ(0u, Data().size());
    file.Close();
}

// The name field takes the last 32 bytes of a 58-byte entry. A 40-character name is cut to 32 with
// no room for a zero, so the reader has to add the terminator itself.
TEST_F(WriterTest, LongStreamNameFillsItsFieldWithoutTerminator)
{
    const std::string longName(40, 'x');
    table.entries[0].name = longName.c_str();
    Open();
    file.Close();
    const auto data = Data();
    EXPECT_EQ(std::vector<uint8_t>(32, 'x'), Bytes(data, kEntries + 26, 32));
    EXPECT_EQ(0xE1, data[kEntries + 58 + 1]);  // next entry starts right after

    ASSERT_EQ(kPsOk, file.OpenRead(path.c_str()));
    PsStreamInfo s{};
    ASSERT_EQ(kPsOk, file.GetStreamInfo(0, &s));
    EXPECT_EQ(std::string(32, 'x'), std::string(s.name));
}

// Expected header fields, all derived from the total size, which is header plus data rounded up to
// 32 bytes. Video1000 has 32 + 96 + 1000 = 1128 bytes, so the total is 1152 and the stuffing 24,
// kept in the low five bits of byte 29 (0xD8). Byte 8 is the header size less 9 (128 - 9 = 0x77),
// and byte 20 is 0x80 plus the header size less 21 (107, giving 0xEB).
struct PacketCase {
    const char* name;
    uint32_t extra;
    uint32_t dataSize;
    uint32_t total;
    std::vector<uint8_t> length;    // bytes 4-5
    uint8_t headerLength;           // byte 8
    uint8_t extension;              // byte 20
    std::vector<uint8_t> size24;    // bytes 24-26
    uint8_t stuffing;               // byte 29
};

// GoogleTest finds this overload through the type's namespace and prints the case's name instead
// of its raw bytes.
void PrintTo(const PacketCase& c, std::ostream* os)
{
    *os << c.name;
}

class PacketBytesTest : public WriterTest, public ::testing::WithParamInterface<PacketCase> {};

TEST_P(PacketBytesTest, HeaderFields)
{
    const PacketCase& c = GetParam();
    Open();
    std::vector<uint8_t> payload(c.dataSize, 0x5A);
    std::vector<uint8_t> extra(c.extra, 0x11);
    // A case with extra bytes goes out as a video I-frame on channel 0, one without as audio on
    // channel 16.
    PsPacketInfo p = Packet(c.extra ? 0 : 16, c.extra ? 1 : 0, 36000000, payload.data(), c.dataSize);
    p.extraData = c.extra ? extra.data() : nullptr;
    p.extraDataLength = c.extra;
    ASSERT_EQ(kPsOk, file.WritePacket(&p));
    ASSERT_EQ(kPsOk, file.Close());
    const auto data = Data();
    ASSERT_EQ(kDataStart + c.total, data.size());
    const auto h = Bytes(data, kDataStart, 32);
    // The length is the total less 6, cut to 16 bits: 1152 gives 1146 (0x047A), while 100128 gives
    // 100122 = 0x1871A, stored as 0x871A. The 24-bit field below carries the full size.
    EXPECT_EQ(c.length, Bytes(h, 4, 2));
    EXPECT_EQ(c.headerLength, h[8]);
    EXPECT_EQ(c.extension, h[20]);
    // The size is split around marker bits: bits 0-7 in the last byte, 8-10 below the marker 0x08,
    // 11-14 above it, and the rest beside 0x80. For 100128, 0x83 0x0F 0x20 gives 3 * 32768 + 7 *
    // 256 + 32.
    EXPECT_EQ(c.size24, Bytes(h, 24, 3));
    EXPECT_EQ(c.stuffing, h[29]);
    // FF FF FF stands for "no packet before this one".
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 0xFF, 0xFF}), Bytes(h, 21, 3));
    EXPECT_EQ((std::vector<uint8_t>{0x77, 0x24}), Bytes(h, 30, 2));  // 2018-03-23
    // Three extra bytes take four in the header, so 72 become 96.
    const uint32_t header = 32 + 4 * c.extra / 3;
    EXPECT_EQ(payload, Bytes(data, kDataStart + header, c.dataSize));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PacketBytesTest,
    ::testing::Values(
        PacketCase{"Audio1000", 0, 1000, 1056, {0x04, 0x1A}, 0x17, 0x8B, {0x80, 0x0C, 0x20}, 0xD8},
        PacketCase{"Video1000", 72, 1000, 1152, {0x04, 0x7A}, 0x77, 0xEB, {0x80, 0x0C, 0x80}, 0xD8},
        PacketCase{"Video100000", 72, 100000, 100128, {0x87, 0x1A}, 0x77, 0xEB, {0x83, 0x0F, 0x20}, 0xC0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriterTest, TimestampsDateAndExtraBytes)
{
    Open();
    const uint8_t extra[3] = {0x12, 0x35, 0x57};
    const uint8_t data[8] = {};
    // The time is 12:34:56.789, or 45296789 ms; at 90 ticks per millisecond the stamp is
    // 4076711010.
    PsPacketInfo p = Packet(2, 1, ((12 * 60 + 34) * 60 + 56) * 1000 + 789, data, sizeof(data));
    p.extraData = const_cast<uint8_t*>(extra);
    p.extraDataLength = 3;
    p.flags = 0xC0;
    p.streamIndex = 2;
    ASSERT_EQ(kPsOk, file.WritePacket(&p));
    // The capture time stays the same, so the offset alone moves the second packet's PTS.
    p.ptsOffset = 40;
    ASSERT_EQ(kPsOk, file.WritePacket(&p));
    file.Close();
    const auto d = Data();
    const auto h = Bytes(d, kDataStart, 36);
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x00, 0x01, 0xE2}), Bytes(h, 0, 4));
    EXPECT_EQ((std::vector<uint8_t>{0x80, 0xC1}), Bytes(h, 6, 2));
    // Both stamps hold the same 33-bit value as long as ptsOffset is 0; they differ in the leading
    // nibble, 3 here and 1 in the next one.
    EXPECT_EQ((std::vector<uint8_t>{0x37, 0xCB, 0xF7, 0x58, 0xC5}), Bytes(h, 9, 5));
    EXPECT_EQ((std::vector<uint8_t>{0x17, 0xCB, 0xF7, 0x58, 0xC5}), Bytes(h, 14, 5));
    EXPECT_EQ(0x0F, h[19]);
    EXPECT_EQ(0xC0 | 0x1C | 1, h[27]);
    EXPECT_EQ(0xC2, h[28]);
    // The third byte, 0x57, is stored as 0x80 | (0x57 >> 1) = 0xAB, which is where its lowest bit
    // gets lost: it reads back as 0x56.
    EXPECT_EQ((std::vector<uint8_t>{0x12, 0x35, 0xAB, 0x01}), Bytes(h, 32, 4));
    // The second packet names the first one's size; its PTS is 40 ms later.
    const auto h2 = Bytes(d, kDataStart + 64, 32);
    // 32 + 4 + 8 = 44 bytes round up to 64 (0x40), which is also why the second packet starts 64
    // bytes on.
    EXPECT_EQ((std::vector<uint8_t>{0x80, 0x08, 0x40}), Bytes(h2, 21, 3));
    EXPECT_EQ(PsDecodeTimestamp(&h[14]) + 40 * 90, PsDecodeTimestamp(&h2[9]));
}

TEST_F(WriterTest, RejectedPacketsLeaveBothFilesUntouched)
{
    Open();
    // With the 32-byte header this data makes a packet of exactly kPsMaxPacketSize, which is
    // already refused.
    std::vector<uint8_t> big(kPsMaxPacketSize - 32);
    const uint8_t extra[90] = {};
    struct Case {
        const char* what;
        PsPacketInfo p;
    } cases[] = {
        {"packet of 2^22 bytes", Packet(0, 1, 0, big.data(), static_cast<uint32_t>(big.size()))},
        {"channel 32", Packet(32, 1, 0, big.data(), 10)},
        {"extra data of 88 bytes", Packet(0, 1, 0, big.data(), 10)},
        {"data size without data", Packet(0, 1, 0, nullptr, 10)},
    };
    // The index is tied to the order of the table above: entry 2 is the extra data case.
    cases[2].p.extraData = const_cast<uint8_t*>(extra);
    cases[2].p.extraDataLength = 88;
    for (auto& c : cases) {
        EXPECT_EQ(kPsBadArgument, file.WritePacket(&c.p)) << c.what;
    }
    // 87 extra bytes are the most a header carries.
    PsPacketInfo ok = Packet(0, 1, 0, big.data(), 10);
    ok.extraData = const_cast<uint8_t*>(extra);
    // 87 bytes become 116, a header of 148 bytes. Byte 20 then holds 148 - 21 = 127, the largest
    // value its seven bits can take.
    ok.extraDataLength = 87;
    EXPECT_EQ(kPsOk, file.WritePacket(&ok));
    // The file is read while still open for writing, so the packet must have reached it when
    // WritePacket returns. 32 + 116 + 10 = 158 bytes, plus 2 of stuffing, make 160.
    EXPECT_EQ(kDataStart + 32 + 116 + 10 + 2, Data().size());
    file.Close();
    // The one accepted packet leaves one 32-byte record and one 16-byte run.
    EXPECT_EQ(kIndexRecords + 32 + 16, Index().size());
}

TEST_F(WriterTest, GopPositionsAndChannelLinks)
{
    Open();
    const uint8_t data[40] = {};
    // Channel 3 gets I P P I P, interleaved with channel 5 and audio of channel 16.
    const struct {
        uint16_t channel;
        uint16_t type;
    } order[] = {{3, 1}, {5, 1}, {3, 2}, {16, 0}, {3, 2}, {5, 2}, {3, 1}, {5, 2}, {3, 2}};
    uint32_t ms = 0;
    for (const auto& o : order) {
        // Times run from 40 to 360 ms in steps of 40, so all packets fall in one run per channel.
        PsPacketInfo p = Packet(o.channel, o.type, ms += 40, data, sizeof(data));
        ASSERT_EQ(kPsOk, file.WritePacket(&p));
    }
    file.Close();
    const auto index = Index();
    PsIndexHeader h{};
    std::memcpy(&h, index.data(), sizeof(h));
    ASSERT_EQ(9u, h.packetCount);

    const std::vector<uint32_t> chain3 = {0, 2, 4, 6, 8};
    // The position returns to 0 at an I-frame and counts up per channel; packets of other channels
    // in between do not advance it.
    const std::vector<uint16_t> gop3 = {0, 1, 2, 0, 1};
    for (size_t i = 0; i < chain3.size(); ++i) {
        const PsPacketRecord r = RecordAt(index, chain3[i]);
        EXPECT_EQ(3, r.channel);
        EXPECT_EQ(gop3[i], r.gopPosition) << i;
        // The links form a two-way list per channel, with kPsNoRecord at both ends. A record's
        // next is known only once the channel's following packet arrives.
        EXPECT_EQ(i == 0 ? kPsNoRecord : chain3[i - 1], r.previous) << i;
        EXPECT_EQ(i + 1 == chain3.size() ? kPsNoRecord : chain3[i + 1], r.next) << i;
    }
    // Channel 5: its second packet is record 5, so the first one's next is 5.
    EXPECT_EQ(kPsNoRecord, RecordAt(index, 1).previous);
    EXPECT_EQ(5u, RecordAt(index, 1).next);
    EXPECT_EQ(1u, RecordAt(index, 5).previous);
    EXPECT_EQ(16, RecordAt(index, 3).channel);  // stream id 0xC0

    // The stream record holds the ends of its channel's chain, so first and last must agree with
    // the links checked above.
    PsStreamRecord s3{};
    std::memcpy(&s3, index.data() + 64 + 32 * 3, sizeof(s3));
    EXPECT_EQ(5u, s3.count);
    EXPECT_EQ(0u, s3.first);
    EXPECT_EQ(8u, s3.last);
    EXPECT_EQ(40u, s3.firstTime);
    EXPECT_EQ(360u, s3.lastTime);

    // Positions are 32-byte units from the data start; every packet here is 96 bytes.
    for (uint32_t n = 0; n < 9; ++n) {
        // 32 + 40 = 72 bytes round up to 96, which is 3 units.
        EXPECT_EQ(3 * n, RecordAt(index, n).position);
        EXPECT_EQ(3, RecordAt(index, n).size32);
    }
}

struct RunCase {
    const char* name;
    std::vector<uint32_t> times;  // milliseconds from midnight of 2018-03-23 (may pass midnight)
    std::vector<uint8_t> flags;
    // Expected runs: first and last time of each.
    std::vector<std::pair<uint32_t, uint32_t>> runs;
};

void PrintTo(const RunCase& c, std::ostream* os)
{
    *os << c.name;
}

class RunTest : public WriterTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunTest, RunsOfOneChannel)
{
    const RunCase& c = GetParam();
    Open();
    const uint8_t data[10] = {};
    for (size_t i = 0; i < c.times.size(); ++i) {
        PsPacketInfo p = Packet(7, 2, c.times[i], data, sizeof(data));
        // Flags are either left out or given for every time in the case.
        p.flags = c.flags.empty() ? 0 : c.flags[i];
        ASSERT_EQ(kPsOk, file.WritePacket(&p));
    }
    ASSERT_EQ(kPsOk, file.Close());
    const auto index = Index();
    PsIndexHeader h{};
    std::memcpy(&h, index.data(), sizeof(h));
    ASSERT_EQ(c.runs.size(), h.runCount);
    ASSERT_EQ(kIndexRecords + 32 * c.times.size() + 16 * c.runs.size(), index.size());
    for (size_t i = 0; i < c.runs.size(); ++i) {
        PsIndexRecord r{};
        // Runs follow the packet records, so their offset depends on how many packets were
        // written.
        std::memcpy(&r, index.data() + kIndexRecords + 32 * c.times.size() + 16 * i, sizeof(r));
        EXPECT_EQ(7, r.channel);
        // Runs store the time of day, so times past midnight wrap: 86400040 becomes 40.
        EXPECT_EQ(c.runs[i].first % 86400000, r.firstTime) << i;
        EXPECT_EQ(c.runs[i].second % 86400000, r.lastTime) << i;
    }
}

// Ten o'clock in milliseconds: 10 * 3600 * 1000.
constexpr uint32_t k10h = 36000000;

// A run ends when the gap exceeds 1000 ms (1500 to 2501 splits, 500 to 1500 does not), when time
// goes backwards, when the motion flag 0x80 changes, or at midnight, even though 86399950 to
// 86400000 is a gap of just 50 ms.
INSTANTIATE_TEST_SUITE_P(
    Runs, RunTest,
    ::testing::Values(
        RunCase{"GapAboveOneSecond", {k10h, k10h + 500, k10h + 1500, k10h + 2501}, {},
                {{k10h, k10h + 1500}, {k10h + 2501, k10h + 2501}}},
        RunCase{"ExactlyOneSecondStays", {k10h, k10h + 1000, k10h + 2000}, {}, {{k10h, k10h + 2000}}},
        RunCase{"BackwardsStartsNew", {k10h, k10h + 40, k10h + 20}, {}, {{k10h, k10h + 40}, {k10h + 20, k10h + 20}}},
        RunCase{"MotionChanges",
                {k10h, k10h + 40, k10h + 80, k10h + 120, k10h + 160},
                {0, 0x80, 0x80, 0, 0x80},
                {{k10h, k10h}, {k10h + 40, k10h + 80}, {k10h + 120, k10h + 120}, {k10h + 160, k10h + 160}}},
        RunCase{"Midnight", {86399900, 86399950, 86400000, 86400040}, {},
                {{86399900, 86399950}, {86400000, 86400040}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriterTest, RunsOfSeveralChannelsInOrderOfEnding)
{
    Open();
    const uint8_t data[10] = {};
    auto put = [&](uint16_t ch, uint32_t ms) {
        PsPacketInfo p = Packet(ch, 2, ms, data, sizeof(data));
        ASSERT_EQ(kPsOk, file.WritePacket(&p));
    };
    put(9, k10h);
    put(2, k10h);
    put(9, k10h + 5000);  // ends channel 9's first run
    put(2, k10h + 40);
    // Closing ends the two runs still open, channel 2 first and then the second one of channel 9.
    file.Close();
    ASSERT_EQ(kPsOk, file.OpenRead(path.c_str()));
    PsRunInfo r{};
    const uint8_t expected[] = {9, 2, 9};
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(kPsOk, file.GetRun(i, &r)) << i;
        EXPECT_EQ(expected[i], r.channel) << i;
    }
    EXPECT_EQ(kPsBadArgument, file.GetRun(3, &r));
}

TEST_F(WriterTest, PreformattedPackets)
{
    Open();
    // A packet with its own header, as the writer itself would produce it, re-sent on channel 4.
    std::vector<uint8_t> payload(70, 0x33);
    PsPacketInfo p = Packet(1, 1, k10h, payload.data(), static_cast<uint32_t>(payload.size()));
    ASSERT_EQ(kPsOk, file.WritePacket(&p));
    file.Close();
    auto data = Data();
    // The bytes are taken before the next Open, which starts the same path afresh.
    std::vector<uint8_t> packet(data.begin() + kDataStart, data.end());
    ASSERT_EQ(128u, packet.size());
    const uint32_t stuffing = packet[29] & 0x1F;
    ASSERT_EQ(26u, stuffing);

    Open();
    PsPacketInfo pre{};
    pre.channel = 4;
    pre.flags = 0x80;
    pre.packetBuffer = packet.data();
    // WritePacket wants the size without stuffing, 128 - 26 = 102, and pads again itself;
    // WriteFormattedPacket below takes the whole 128 bytes.
    pre.formattedSize = static_cast<uint32_t>(packet.size() - stuffing);
    ASSERT_EQ(kPsOk, file.WritePacket(&pre));
    ASSERT_EQ(kPsOk, file.WriteFormattedPacket(packet.data(), static_cast<uint32_t>(packet.size())));
    EXPECT_EQ(kPsBadArgument, file.WriteFormattedPacket(packet.data(), 100));  // not in 32-byte units
    EXPECT_EQ(kPsBadArgument, file.WriteFormattedPacket(packet.data(), 0));
    file.Close();
    data = Data();
    ASSERT_EQ(kDataStart + 256, data.size());
    // Stream id, flags and channel of the given header are replaced by those in the descriptor: id
    // 0xE1 becomes 0xE4.
    EXPECT_EQ(0xE4, data[kDataStart + 3]);
    EXPECT_EQ(0x80 | 0x1C | 1, data[kDataStart + 27]);
    EXPECT_EQ(0xC4, data[kDataStart + 28]);
    EXPECT_EQ(std::vector<uint8_t>(26, 0), Bytes(data, kDataStart + 102, 26));
    // The second packet's previous size is completed by the index step.
    EXPECT_EQ((std::vector<uint8_t>{0x80, 0x08, 0x80}), Bytes(data, kDataStart + 128 + 21, 3));

    ASSERT_EQ(kPsOk, file.OpenRead(path.c_str()));
    EXPECT_EQ(1u, file.GetPacketCount(4));
    // The same buffer sent unchanged still counts for channel 1, so the first call must not have
    // altered the caller's bytes.
    EXPECT_EQ(1u, file.GetPacketCount(1));
    const ReadBack rb = Read(file, 4, 0);
    ASSERT_EQ(kPsOk, rb.result);
    EXPECT_EQ(payload, rb.payload);
}

TEST_F(WriterTest, ReopenStartsAfresh)
{
    Open();
    const uint8_t data[10] = {};
    PsPacketInfo p = Packet(0, 1, k10h, data, sizeof(data));
    ASSERT_EQ(kPsOk, file.WritePacket(&p));
    // No Close comes before this, so OpenWrite has to drop the state of the recording in progress.
    Open();  // same object, same path: a new, empty pair
    ASSERT_EQ(kPsOk, file.WritePacket(&p));
    file.Close();
    // 32 + 10 = 42 bytes round up to 64; the packet of the first recording is gone.
    EXPECT_EQ(kDataStart + 64, Data().size());
    const auto index = Index();
    EXPECT_EQ(kPsNoRecord, RecordAt(index, 0).previous);  // first packet again, FF FF FF previous size
    EXPECT_EQ(0xFF, ReadBytes(path)[kDataStart + 21]);
}

}  // namespace
