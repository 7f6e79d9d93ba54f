// Damaged recordings: truncated files, lengths and counts larger than the file,
// wrong start codes, short packets. The reader reports an error and reads nothing
// outside its buffers (run this under AddressSanitizer to see the second half).
#include "ExerciseReader.h"
#include "TestSupport.h"

#include <cstring>
#include <functional>

using namespace pstest;

namespace {

// Each test writes a small intact recording with WriteBase, changes bytes of its data file or its
// index in memory, writes them back and opens the result with PsFile. DamageTest runs the whole
// ExerciseReader sweep over each entry of kCases and compares the outcome with the entry's Expect
// value. The other tests look closer at one area: the info queries on a damaged map, a map in the
// older layout, and the links between index records. The damage is given as byte offsets, so the
// constants, the packet sizes in WriteBase and kPacketAt must change together.
constexpr size_t kDataStart = 1978;
// The 64-byte index header is followed by 32 stream records of 32 bytes: 64 + 32 * 32 = 1088.
constexpr size_t kRecords = 1088;
// The map is 1962 bytes long, so it ends where the packets start: 16 + 1962 = 1978.
constexpr size_t kMap = 16;
// Ten bytes of fixed fields, a 90-byte info block and a 2-byte length precede the first entry: 10
// + 90 + 2 = 102.
constexpr size_t kEntries = kMap + 102;

using Bytes = std::vector<uint8_t>;

// Six packets: ch0 I, ch16, ch1 I, ch0 P, ch16, ch1 P. Channel 0 carries 72 extra bytes.
// Packet sizes: ch0 256 bytes, the others 160.
void WriteBase(const std::string& path)
{
    // The ASSERT macros below need a function that returns void, and a failure leaves only this
    // function, not the test that called it.
    StreamTable table;
    PsFile w;
    PsFileInfo info{};
    info.name = "damaged";
    ASSERT_EQ(kPsOk, w.OpenWrite(path.c_str(), &info, 32, table.entries));
    const uint16_t order[] = {0, 16, 1, 0, 16, 1};
    std::vector<uint8_t> data(100, 0x3C);
    std::vector<uint8_t> extra(72, 0x99);
    uint32_t ms = 36000000;
    bool seen[32] = {};
    for (uint16_t c : order) {
        // The first packet of a video channel gets type 1 (I), later ones type 2 (P), and channel
        // 16 gets 0. seen[c] is therefore set only after the packet is built. The clock moves
        // before use, so the first packet is at 36000040.
        PsPacketInfo p = Packet(c, c == 16 ? 0 : (seen[c] ? 2 : 1), ms += 40, data.data(), 100);
        seen[c] = true;
        if (c == 0) {
            p.extraData = extra.data();
            p.extraDataLength = 72;
        }
        ASSERT_EQ(kPsOk, w.WritePacket(&p));
    }
    ASSERT_EQ(kPsOk, w.Close());
}

// Points into the vector without a bounds check, so n must be a record that is present, and the
// pointer is stale once the vector reallocates. Record 2 lies at 1088 + 64 = 1152.
PsPacketRecord* Record(Bytes& index, size_t n)
{
    return reinterpret_cast<PsPacketRecord*>(index.data() + kRecords + 32 * n);
}

PsIndexHeader* Header(Bytes& index)
{
    return reinterpret_cast<PsIndexHeader*>(index.data());
}

// AllRead wants at least one packet and no failure, SomeFail at least one failure, NoneRead no
// packet read whole. NoneRead ignores the failure count, because ExerciseReader asks for set
// packets 0 and 1 even when there are none.
enum class Expect { AllRead, SomeFail, NoneRead };

// With keepIndex false the index file is deleted, so the reader has to find the packets by
// scanning the data file; scanCount is meant for those cases.
struct DamageCase {
    const char* name;
    bool keepIndex;
    std::function<void(Bytes& data, Bytes& index)> damage;
    int openResult;
    Expect reads;
    int scanCount;  // packets found by the scan; -1: not checked
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DamageCase; without it a failing case would be printed as raw bytes.
void PrintTo(const DamageCase& c, std::ostream* os)
{
    *os << c.name;
}

auto Truncate(size_t size)
{
    // The minimum keeps a size beyond the end from growing the file with zero bytes.
    return [size](Bytes& data, Bytes&) { data.resize(std::min(size, data.size())); };
}

auto TruncateIndex(size_t size, bool unclosed = false)
{
    // A packet count of zero stands for an index that was never closed; the reader then goes by
    // the records present, and a partial one at the end is ignored. The count is changed before
    // the resize, while the header is sure to be inside the vector.
    return [size, unclosed](Bytes&, Bytes& index) {
        if (unclosed) {
            Header(index)->packetCount = 0;
        }
        index.resize(std::min(size, index.size()));
    };
}

// Offsets of the six packets in the data file.
constexpr size_t kPacketAt[] = {kDataStart, kDataStart + 256, kDataStart + 416, kDataStart + 576,
                                kDataStart + 832, kDataStart + 992};

// The same damage can have different outcomes with and without the index. With the last packet
// cut, the index still lists six packets and reading the sixth fails, while the scan counts only
// five and reads them all. A scan ends at the first packet it can't accept, so damage to packet 3
// leaves packets 0 to 2. An AllRead case must leave at least two packets on channels 0, 1 and 16,
// since ExerciseReader asks for packet 1 of that set.
const DamageCase kCases[] = {
    {"Intact", true, [](Bytes&, Bytes&) {}, kPsOk, Expect::AllRead, -1},
    {"DataEmpty", true, Truncate(0), kPsShortRead, Expect::NoneRead, -1},
    {"DataCutInPackHeader", true, Truncate(10), kPsShortRead, Expect::NoneRead, -1},
    {"DataCutBeforeMapLength", true, Truncate(20), kPsShortRead, Expect::NoneRead, -1},
    {"DataCutInMap", true, Truncate(1000), kPsShortRead, Expect::NoneRead, -1},
    {"DataHeadersOnly", true, Truncate(kDataStart), kPsOk, Expect::NoneRead, -1},
    {"DataCutInLastPacket", true, Truncate(kPacketAt[5] + 50), kPsOk, Expect::SomeFail, -1},
    {"MapLengthFFFF", true, [](Bytes& d, Bytes&) { d[kMap + 4] = d[kMap + 5] = 0xFF; }, kPsBadArgument,
     Expect::NoneRead, -1},
    {"MapLengthOneTooMany", true, [](Bytes& d, Bytes&) { d[kMap + 5] = 0xA5; }, kPsBadArgument, Expect::NoneRead, -1},
    {"MapStartCodeWrong", true, [](Bytes& d, Bytes&) { d[kMap + 3] = 0xBD; }, kPsBadArgument, Expect::NoneRead, -1},
    {"PackStartCodeWrong", true, [](Bytes& d, Bytes&) { d[3] = 0xBB; }, kPsOk, Expect::NoneRead, -1},
    {"EntrySizeFFFF", true, [](Bytes& d, Bytes&) { d[kEntries + 2] = d[kEntries + 3] = 0xFF; }, kPsOk,
     Expect::AllRead, -1},
    {"InfoLengthFFFF", true, [](Bytes& d, Bytes&) { d[kMap + 8] = d[kMap + 9] = 0xFF; }, kPsOk, Expect::AllRead, -1},
    {"PacketStartCodeWrong", true, [](Bytes& d, Bytes&) { d[kPacketAt[2] + 2] = 0x02; }, kPsOk, Expect::SomeFail,
     -1},
    {"PacketOfAnotherChannel", true, [](Bytes& d, Bytes&) { d[kPacketAt[2] + 3] = 0xE5; }, kPsOk, Expect::SomeFail,
     -1},
    {"ExtensionLengthFF", true, [](Bytes& d, Bytes&) { d[kPacketAt[1] + 20] = 0xFF; }, kPsOk, Expect::AllRead, -1},
    {"IndexEmpty", true, TruncateIndex(0), kPsShortRead, Expect::NoneRead, -1},
    {"IndexCutInHeader", true, TruncateIndex(63), kPsShortRead, Expect::NoneRead, -1},
    {"IndexCutInStreamTable", true, TruncateIndex(100), kPsShortRead, Expect::NoneRead, -1},
    {"IndexCountsRecordsItLacks", true, TruncateIndex(kRecords), kPsShortRead, Expect::NoneRead, -1},
    {"UnclosedIndexCutInRecord", true, TruncateIndex(kRecords + 32 * 3 + 10, true), kPsOk, Expect::AllRead, -1},
    {"UnclosedIndexNoRecords", true, TruncateIndex(kRecords, true), kPsOk, Expect::NoneRead, -1},
    {"IndexVersion0", true, [](Bytes&, Bytes& i) { Header(i)->version = 0; }, kPsBadArgument, Expect::NoneRead, -1},
    {"IndexStreamCount33", true, [](Bytes&, Bytes& i) { Header(i)->streamCount = 33; }, kPsBadArgument,
     Expect::NoneRead, -1},
    {"IndexRecordSize31", true, [](Bytes&, Bytes& i) { Header(i)->packetRecordSize = 31; }, kPsBadArgument,
     Expect::NoneRead, -1},
    {"IndexCountTooLarge", true, [](Bytes&, Bytes& i) { Header(i)->packetCount = 1000; }, kPsOk, Expect::SomeFail,
     -1},
    {"RecordChannel40", true, [](Bytes&, Bytes& i) { Record(i, 2)->channel = 40; }, kPsOk, Expect::SomeFail, -1},
    {"RecordZeroLinks", true, [](Bytes&, Bytes& i) { Record(i, 0)->previous = Record(i, 0)->next = 0; },
     kPsBadArgument, Expect::NoneRead, -1},
    {"RecordPositionBeyondData", true, [](Bytes&, Bytes& i) { Record(i, 1)->position = 0x00FFFFFF; }, kPsOk,
     Expect::SomeFail, -1},
    {"RecordSizeHuge", true,
     [](Bytes&, Bytes& i) {
         // The size is split over two fields, and both are raised so that the record claims far
         // more than the data file holds.
         Record(i, 1)->size32 = 0xFFFF;
         Record(i, 1)->sizeHigh = 1;
     },
     kPsOk, Expect::SomeFail, -1},
    {"RecordSizeZero", true, [](Bytes&, Bytes& i) { Record(i, 4)->size32 = 0; }, kPsOk, Expect::SomeFail, -1},
    {"RecordSizeShort", true, [](Bytes&, Bytes& i) { Record(i, 4)->size32 = 1; }, kPsOk, Expect::SomeFail, -1},
    {"RecordLinksIntoAnotherChannel", true, [](Bytes&, Bytes& i) { Record(i, 0)->next = 1; }, kPsOk,
     Expect::SomeFail, -1},
    {"StreamCountLargerThanRecords", true,
     [](Bytes&, Bytes& i) { reinterpret_cast<PsStreamRecord*>(i.data() + 64)[1].count = 0xFFFFFFF0; }, kPsOk,
     Expect::SomeFail, -1},
    {"RunCountHuge", true, [](Bytes&, Bytes& i) { Header(i)->runCount = 0xFFFFFFFF; }, kPsOk, Expect::AllRead, -1},
    {"ScanIntact", false, [](Bytes&, Bytes&) {}, kPsOk, Expect::AllRead, 6},
    {"ScanCutInLastPacket", false, Truncate(kPacketAt[5] + 50), kPsOk, Expect::AllRead, 5},
    {"ScanSizeZero", false, [](Bytes& d, Bytes&) { std::memset(&d[kPacketAt[3] + 24], 0, 3); }, kPsOk,
     Expect::AllRead, 3},
    {"ScanSizeBeyondFile", false,
     [](Bytes& d, Bytes&) {
         // A packet's own size is in the three bytes at offset 24; raising the first two carries
         // it past the end of the file.
         d[kPacketAt[3] + 24] = 0xFF;
         d[kPacketAt[3] + 25] = 0xF8;
     },
     kPsOk, Expect::AllRead, 3},
    {"ScanSizeNotIn32ByteUnits", false, [](Bytes& d, Bytes&) { d[kPacketAt[3] + 26] ^= 0x01; }, kPsOk,
     Expect::AllRead, 3},
    {"ScanShortPacket", false, [](Bytes& d, Bytes&) { PsEncodeSize24(16, &d[kPacketAt[2] + 24]); }, kPsOk,
     Expect::AllRead, 2},
    {"ScanStartCodeWrong", false, [](Bytes& d, Bytes&) { d[kPacketAt[4]] = 0x47; }, kPsOk, Expect::AllRead, 4},
    {"ScanHeadersOnly", false, Truncate(kDataStart), kPsOk, Expect::NoneRead, 0},
};

class DamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamageTest, ReportsErrorAndStaysInsideItsBuffers)
{
    const DamageCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File("rec.ps");
    WriteBase(path);
    Bytes data = ReadBytes(path);
    Bytes index = ReadBytes(path + "i");
    c.damage(data, index);
    WriteBytes(path, data);
    if (c.keepIndex) {
        WriteBytes(path + "i", index);
    } else {
        ASSERT_EQ(0, std::remove((path + "i").c_str()));
    }

    PsFile r;
    // The exact error counts, not just that opening failed.
    ASSERT_EQ(c.openResult, r.OpenRead(path.c_str()));
    if (c.scanCount >= 0) {
        EXPECT_EQ(static_cast<uint32_t>(c.scanCount), r.GetPacketCount(kPsAllChannels));
    }
    // Runs after a refused open too: a reader that reported an error must still answer every call
    // without delivering a packet.
    const ExerciseResult result = ExerciseReader(r);
    switch (c.reads) {
    case Expect::AllRead:
        // Without this check a reader that found nothing at all would pass as having no failures.
        EXPECT_GT(result.packetsRead, 0u);
        EXPECT_EQ(0u, result.failures);
        break;
    case Expect::SomeFail:
        EXPECT_GT(result.failures, 0u);
        break;
    case Expect::NoneRead:
        EXPECT_EQ(0u, result.packetsRead);
        break;
    }
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Damage, DamageTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DamagedHeaderTest, InfoQueriesCheckTheMapTheyRead)
{
    TempDir dir;
    const std::string path = dir.File("rec.ps");
    WriteBase(path);
    const Bytes intact = ReadBytes(path);
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        int fileInfo;
        int stream0;
        int stream31;
    } cases[] = {
        {"Intact", [](Bytes&) {}, kPsOk, kPsOk, kPsOk},
        {"InfoLengthFFFF", [](Bytes& d) { d[kMap + 8] = d[kMap + 9] = 0xFF; }, kPsBadArgument, kPsBadArgument,
         kPsBadArgument},
        {"InfoLengthShort", [](Bytes& d) { d[kMap + 9] = 27; }, kPsBadArgument, kPsBadArgument, kPsBadArgument},
        {"EntrySizeFFFF", [](Bytes& d) { d[kEntries + 2] = d[kEntries + 3] = 0xFF; }, kPsOk, kPsBadArgument,
         kPsBadArgument},
        {"EntrySizeOneMore", [](Bytes& d) { d[kEntries + 3] = 0x37; }, kPsOk, kPsOk, kPsBadArgument},
        {"MapShortened", [](Bytes& d) { d[kMap + 4] = 0x00; d[kMap + 5] = 0x80; }, kPsOk, kPsBadArgument,
         kPsBadArgument},
    };
    // Every case starts from the intact bytes, so damage doesn't add up. The index written by
    // WriteBase stays as it is.
    for (const auto& c : cases) {
        Bytes d = intact;
        c.damage(d);
        WriteBytes(path, d);
        PsFile r;
        // Opening accepts all these maps; the bad lengths have to be caught by the queries
        // themselves.
        ASSERT_EQ(kPsOk, r.OpenRead(path.c_str())) << c.name;
        PsFileInfo fi{};
        PsStreamInfo si{};
        EXPECT_EQ(c.fileInfo, r.GetFileInfo(&fi)) << c.name;
        // Channel 0 has the first entry and channel 31 the last. An entry length one too large
        // (0x37 for 0x36) leaves the first readable but puts the later ones out of step. With the
        // map length cut to 0x80 the map ends at byte 134, which leaves 32 bytes for a 58-byte
        // entry, so even the first fails.
        EXPECT_EQ(c.stream0, r.GetStreamInfo(0, &si)) << c.name;
        EXPECT_EQ(c.stream31, r.GetStreamInfo(31, &si)) << c.name;
    }
}

// Recordings made before the map carried its CRC: a 94-byte info block, entries at 106.
TEST(OlderLayoutTest, MapWithoutCrcStillReads)
{
    TempDir dir;
    const std::string path = dir.File("rec.ps");
    WriteBase(path);
    Bytes d = ReadBytes(path);
    Bytes map(d.begin() + kMap, d.begin() + kDataStart);
    Bytes old(map.begin(), map.begin() + 100);
    // The info block grows from 90 to 94 bytes, which moves the entries from 102 to 106.
    old[9] = 0x5E;
    old.insert(old.end(), 4, 0x00);
    old.insert(old.end(), map.begin() + 100, map.begin() + 102 + 32 * 58);  // length and entries
    // The four added bytes replace the four of the CRC at the end: 104 + 2 + 32 * 58 = 1962. The
    // packets stay at 1978, so the positions in the index still hold.
    ASSERT_EQ(1962u, old.size());
    std::copy(old.begin(), old.end(), d.begin() + kMap);
    WriteBytes(path, d);

    PsFile r;
    ASSERT_EQ(kPsOk, r.OpenRead(path.c_str()));
    PsFileInfo fi{};
    ASSERT_EQ(kPsOk, r.GetFileInfo(&fi));
    EXPECT_STREQ("damaged", fi.name);
    PsStreamInfo si{};
    ASSERT_EQ(kPsOk, r.GetStreamInfo(31, &si));
    EXPECT_EQ(0xCF, si.streamId);
    EXPECT_STREQ("Channel 32", si.name);
    // Six reads over all channels, then three for each of channels 0, 1 and 16, which hold two
    // packets each and are asked for packets 1, 0 and 1: 6 + 9 = 15.
    EXPECT_EQ(15u, ExerciseReader(r).packetsRead);
}

}  // namespace

// Reads by channel follow the index's next and previous links: a link must
// lead to a record of the channel that links back, and no walk loops.
// Channel 0 is records 0 and 3, channel 1 records 2 and 5; each an I and a P packet.
TEST(BrokenLinkTest, ReadByChannelRefusesLinksThatDoNotChain)
{
    auto stream = [](Bytes& i, int c) { return reinterpret_cast<PsStreamRecord*>(i.data() + 64) + c; };
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        // Made in this order on one reader, so a good read after a refused one shows that the
        // refusal left the reader usable.
        std::vector<std::pair<uint32_t, int>> reads;  // packet number, result
        uint16_t channel = 0;
    };
    const std::vector<Case> cases = {
        {"Intact", [](Bytes&) {}, {{0, kPsOk}, {1, kPsOk}, {0, kPsOk}}},
        {"RecordLinksToItself",
         [&](Bytes& i) { Record(i, 3)->next = 3; },
         {{1, kPsOk}, {0, kPsOk}}},
        {"RecordLinksToItselfCounted",
         [&](Bytes& i) {
             // Record 3 now names itself as next, but its previous is still 0, so the link isn't
             // returned. The count of 3 makes packet 2 a valid request that has to follow it; with
             // the true count of 2 no read needs the link.
             Record(i, 3)->next = 3;
             stream(i, 0)->count = 3;
         },
         {{2, kPsBadArgument}, {1, kPsOk}}},
        {"TwoRecordCycle",
         [&](Bytes& i) {
             // Records 2 and 5 name each other in both directions, so checking that a link is
             // returned isn't enough to detect this cycle.
             Record(i, 5)->next = 2;
             Record(i, 2)->previous = 5;
             stream(i, 1)->count = 3;
         },
         {{2, kPsBadArgument}, {1, kPsOk}, {2, kPsBadArgument}, {0, kPsOk}},
         1},
        {"InflatedCountOnACycle",
         [&](Bytes& i) {
             Record(i, 5)->next = 2;
             Record(i, 2)->previous = 5;
             // By this count packet 0xFFFFFFEE is the last but one. Going round the cycle from the
             // front would take over four billion steps, so the read has to be refused early.
             stream(i, 1)->count = 0xFFFFFFF0;
         },
         {{0xFFFFFFEE, kPsBadArgument}, {1, kPsOk}},
         1},
        {"NextDoesNotLinkBack", [&](Bytes& i) { Record(i, 3)->previous = 2; }, {{1, kPsBadArgument}, {0, kPsOk}}},
        {"NextLeadsBackwards",
         [&](Bytes& i) {
             // The links agree with each other, but the chain runs from record 3 back to record 0;
             // a next link must lead to a later record.
             stream(i, 0)->first = 3;
             Record(i, 3)->next = 0;
             Record(i, 0)->previous = 3;
         },
         {{1, kPsBadArgument}}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.File("rec.ps");
        WriteBase(path);
        Bytes index = ReadBytes(path + "i");
        c.damage(index);
        WriteBytes(path + "i", index);
        PsFile r;
        ASSERT_EQ(kPsOk, r.OpenRead(path.c_str())) << c.name;
        for (const auto& [number, result] : c.reads) {
            const ReadBack rb = Read(r, c.channel, number);
            EXPECT_EQ(result, rb.result) << c.name << " packet " << number;
            if (rb.result == kPsOk) {
                // The packet asked for, not another one of the chain.
                EXPECT_EQ(number == 0 ? 1 : 2, rb.info.frameType) << c.name << " packet " << number;
            }
        }
    }
}
