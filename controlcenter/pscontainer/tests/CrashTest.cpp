// A writer process killed with SIGKILL in the middle of a recording, and a writer
// whose data file hits its size limit: what is left on disk reads back.
#include "ExerciseReader.h"
#include "TestSupport.h"

#include <chrono>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace pstest;

namespace {

constexpr auto kWaitLimit = std::chrono::seconds(60);
constexpr auto kPoll = std::chrono::milliseconds(1);

// Packet n of the endless recording: its channel, size and bytes follow from n alone.
struct Synthetic {
    uint16_t channel;
    uint16_t type;
    uint32_t ms;
    std::vector<uint8_t> data;
};

Synthetic MakePacket(uint32_t n)
{
    Synthetic s;
    const uint16_t channels[] = {0, 16, 1, 5, 17};
    s.channel = channels[n % 5];
    s.type = s.channel >= 16 ? 0 : (n % 25 < 5 ? 1 : 2);
    s.ms = 36000000 + 8 * n;
    s.data.resize(1000 + (n * 7919u) % 400000u);
    for (size_t i = 0; i < s.data.size(); ++i) {
        s.data[i] = static_cast<uint8_t>(n * 13 + i);
    }
    return s;
}

int WriteSynthetic(PsFile& w, uint32_t n)
{
    const Synthetic s = MakePacket(n);
    PsPacketInfo p = Packet(s.channel, s.type, s.ms, s.data.data(), static_cast<uint32_t>(s.data.size()));
    return w.WritePacket(&p);
}

[[noreturn]] void WriterChild(const std::string& path)
{
    StreamTable table;
    PsFile w;
    PsFileInfo info{};
    if (w.OpenWrite(path.c_str(), &info, 32, table.entries) != kPsOk) {
        _exit(2);
    }
    for (uint32_t n = 0;; ++n) {
        if (WriteSynthetic(w, n) != kPsOk) {
            _exit(3);
        }
    }
}

off_t FileSize(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

class CrashTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(CrashTest, KilledWriterLeavesReadableRecording)
{
    const uint32_t killAfter = GetParam();
    TempDir dir;
    const std::string path = dir.File("crash.ps");
    const pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
        WriterChild(path);
    }
    // Kill once the recording has started (both headers written) and the index holds
    // the wanted number of records.
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while ((FileSize(path) < 1978 || FileSize(path + "i") < static_cast<off_t>(1088 + 32 * killAfter)) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kPoll);
    }
    ASSERT_EQ(0, ::kill(pid, SIGKILL));
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own, status " << status;

    PsFile r;
    ASSERT_EQ(kPsOk, r.OpenRead(path.c_str()));
    ASSERT_TRUE(r.IsIndexMode());
    const uint32_t indexed = r.GetPacketCount(kPsAllChannels);
    ASSERT_GE(indexed, killAfter);

    // Every indexed packet is whole, in write order and on its channel.
    uint32_t perChannel[32] = {};
    for (uint32_t n = 0; n < indexed; ++n) {
        const Synthetic s = MakePacket(n);
        const ReadBack all = Read(r, kPsAllChannels, n);
        ASSERT_EQ(kPsOk, all.result) << n;
        EXPECT_EQ(s.channel, all.info.channel) << n;
        EXPECT_EQ(s.ms, all.info.timeOfDay) << n;
        ASSERT_TRUE(s.data == all.payload) << n;
        const ReadBack mine = Read(r, s.channel, perChannel[s.channel]++);
        ASSERT_EQ(kPsOk, mine.result) << n;
        ASSERT_TRUE(s.data == mine.payload) << n;
    }

    // Without the index the scan finds the same packets, plus at most the one being written.
    const std::string dataOnly = dir.File("dataonly.ps");
    ASSERT_EQ(0, ::link(path.c_str(), dataOnly.c_str()));
    PsFile s;
    ASSERT_EQ(kPsOk, s.OpenRead(dataOnly.c_str()));
    ASSERT_FALSE(s.IsIndexMode());
    const uint32_t scanned = s.GetPacketCount(kPsAllChannels);
    EXPECT_GE(scanned, indexed);
    EXPECT_LE(scanned, indexed + 1);
    for (uint32_t n = 0; n < scanned; ++n) {
        const ReadBack rb = Read(s, kPsAllChannels, n);
        ASSERT_EQ(kPsOk, rb.result) << n;
        ASSERT_TRUE(MakePacket(n).data == rb.payload) << n;
    }
}

INSTANTIATE_TEST_SUITE_P(KillPoints, CrashTest, ::testing::Values(0u, 1u, 7u, 40u));

// The data file reaches the process's file-size limit in the middle of a packet.
TEST(WriteFailureTest, PacketThatDoesNotFitIsNeitherWrittenNorIndexed)
{
    TempDir dir;
    const std::string path = dir.File("full.ps");
    // Room for the headers, packets 0-2 (16 256, 9 152 and 17 088 bytes) and 3000 bytes more.
    constexpr rlim_t kLimit = 1978 + 16256 + 9152 + 17088 + 3000;
    int pipeFd[2];
    ASSERT_EQ(0, ::pipe(pipeFd));
    const pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
        ::close(pipeFd[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{kLimit, kLimit};
        setrlimit(RLIMIT_FSIZE, &limit);
        StreamTable table;
        PsFile w;
        PsFileInfo info{};
        int results[6] = {w.OpenWrite(path.c_str(), &info, 32, table.entries)};
        auto put = [&](uint16_t ch, uint32_t size) {
            std::vector<uint8_t> data(size, static_cast<uint8_t>(size));
            PsPacketInfo p = Packet(ch, 1, 36000000 + size, data.data(), size);
            return w.WritePacket(&p);
        };
        results[1] = put(0, 16200);
        results[2] = put(1, 9100);
        results[3] = put(0, 17050);
        results[4] = put(0, 20000);  // does not fit
        results[5] = put(0, 2000);   // fits again: the failed packet left nothing behind
        w.Close();
        const ssize_t n = ::write(pipeFd[1], results, sizeof(results));
        _exit(n == sizeof(results) ? 0 : 1);
    }
    ::close(pipeFd[1]);
    int results[6] = {};
    ASSERT_EQ(static_cast<ssize_t>(sizeof(results)), ::read(pipeFd[0], results, sizeof(results)));
    ::close(pipeFd[0]);
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(kPsOk, results[0]);
    EXPECT_EQ(kPsOk, results[1]);
    EXPECT_EQ(kPsOk, results[2]);
    EXPECT_EQ(kPsOk, results[3]);
    EXPECT_EQ(kPsShortWrite, results[4]);
    EXPECT_EQ(kPsOk, results[5]);

    EXPECT_EQ(static_cast<off_t>(1978 + 16256 + 9152 + 17088 + 2048), FileSize(path));
    PsFile r;
    ASSERT_EQ(kPsOk, r.OpenRead(path.c_str()));
    ASSERT_EQ(4u, r.GetPacketCount(kPsAllChannels));
    ASSERT_EQ(3u, r.GetPacketCount(0));
    const uint32_t sizes[] = {16200, 17050, 2000};
    for (uint32_t n = 0; n < 3; ++n) {
        const ReadBack rb = Read(r, 0, n);
        ASSERT_EQ(kPsOk, rb.result) << n;
        EXPECT_EQ(std::vector<uint8_t>(sizes[n], static_cast<uint8_t>(sizes[n])), rb.payload) << n;
    }
    // The packet after the failure names the last packet written as its predecessor.
    const ReadBack last = Read(r, kPsAllChannels, 3);
    ASSERT_EQ(kPsOk, last.result);
    EXPECT_EQ(17088, PsDecodeSize24(&last.packet[21]));
    EXPECT_EQ(0u, ExerciseReader(r).failures);
}

}  // namespace
