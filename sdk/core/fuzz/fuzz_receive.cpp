// libFuzzer target: what the host library receives from a board.
//  - Notifier records (events, log messages) and video and audio frame
//    records, sent by a board into a library opened over a scripted board and
//    parsed by its receive threads; after them a valid record on each channel
//    used must still come through as its notification.
//  - Replies to one request, parsed by the transaction (issueCommand) on a
//    control channel of its own.
// Input: a command selector byte (the request of the transaction), then
// records: a kind byte (low two bits: 0 reply, 1 notifier, 2 video, 3 audio;
// bit 6 stamps the record's length into its header, bit 7 a reply with the
// request's id), a 2-byte length, the bytes.
// With KCAP_FUZZ_SEEDS=dir set, the program writes its seed corpus there
// (records as the boards send them) and ends.
#include <boost/filesystem.hpp>
#include <boost/log/core.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "../tests/SdkTestSupport.h"
#include "kcap/Channel.h"
#include "kcap/ChannelDevice.h"
#include "kcap/IpcStatus.h"
#include "kcap/Message.h"
#include "kcap/Payloads.h"
#include "kcap/SdkObject.h"
#include "kcap/StreamFrames.h"
#include "kcap/Transaction.h"
#include "kcap_sdk.h"

using namespace kcap;
using namespace kcap::message;

namespace {

// Two memory windows shared by a host and a board side, without doorbells:
// a wait returns at once.
struct Windows {
    std::unique_ptr<uint8_t[]> a{new uint8_t[kMinWindowSize]()};
    std::unique_ptr<uint8_t[]> b{new uint8_t[kMinWindowSize]()};
};

class MemoryDevice : public ChannelDevice {
public:
    MemoryDevice(uint8_t* own, uint8_t* peer) { layoutRegions(own, peer, table_); }
    int region(uint32_t index, IpcRegion& out) override
    {
        if (index >= kRegionCount) {
            out = IpcRegion{};
            return IPC_INVALID_ARGUMENT;
        }
        out = table_[index];
        return IPC_SUCCESS;
    }
    int notify(uint32_t) override { return IPC_SUCCESS; }
    int waitNotification(uint32_t, uint32_t) override { return IPC_TIMEOUT; }

private:
    IpcRegion table_[kRegionCount];
};

struct Transaction {
    Windows windows;
    MemoryDevice hostDevice{windows.a.get(), windows.b.get()};
    MemoryDevice boardDevice{windows.b.get(), windows.a.get()};
    ControlChannel host{&hostDevice, "host", 0};
    ControlChannel board{&boardDevice, "board", 1};
    std::unique_ptr<Message_t> message{new Message_t};
    std::vector<uint32_t> commands;
};

// The board side of the library's scripted board: channels of its own on the
// same memory file.
struct Board {
    explicit Board(const std::string& file)
        : device(file, 1), notifier(&device, "fuzz", 1), video(&device, "fuzz", 1), audio(&device, "fuzz", 1)
    {
    }
    shm::SharedFileDevice device;
    NotifierChannel notifier;
    VideoStreamChannel video;
    AudioStreamChannel audio;
};

Transaction* g_transaction = nullptr;
Board* g_board = nullptr;

// Marks of the last valid records that came through, by channel kind.
std::mutex g_mutex;
std::condition_variable g_seen;
uint32_t g_marks[4] = {};
uint32_t g_next = 1;

void Callback(kCAPCallbackInfo_t* info)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (info->type == kCAPCallback_BUTTON && info->payload != nullptr) {
        g_marks[1] = static_cast<uint32_t>(static_cast<kCAPEventInfo_t*>(info->payload)->value);
    } else if (info->type == kCAPCallback_ENC_STREAM) {
        g_marks[2] = static_cast<kCAPVideoFrameInfo_t*>(info->payload)->sequence;
    } else if (info->type == kCAPCallback_AUD_STREAM) {
        g_marks[3] = static_cast<kCAPAudioFrameInfo_t*>(info->payload)->sequence;
    }
    g_seen.notify_all();
}

void stamp(MessageHeader_t& h, uint32_t type, uint32_t size)
{
    h = MessageHeader_t{};
    h.type = type;
    h.size = size;
}

// A valid record with this mark on the channel of a kind.
std::vector<uint8_t> markRecord(int kind, uint32_t mark)
{
    std::vector<uint8_t> b;
    MessageHeader_t h;
    if (kind == 1) {
        b.resize(kHeaderSize + sizeof(MsgEvent_t));
        stamp(h, PT_EVENT, static_cast<uint32_t>(b.size()));
        const MsgEvent_t ev{7, static_cast<int32_t>(mark), 1, 0};
        std::memcpy(b.data() + kHeaderSize, &ev, sizeof ev);
    } else if (kind == 2) {
        b.resize(kHeaderSize + sizeof(VideoFrameDescriptor_t) + 4);
        stamp(h, PT_VIDEO_FRAME, static_cast<uint32_t>(b.size()));
        VideoFrameDescriptor_t d{};
        d.seq = mark;
        d.length = 4;
        d.codec = 2;
        d.frameType = 1;
        std::memcpy(b.data() + kHeaderSize, &d, sizeof d);
    } else {
        b.resize(kHeaderSize + sizeof(AudioFrameDescriptor_t) + 4);
        stamp(h, PT_AUDIO_FRAME, static_cast<uint32_t>(b.size()));
        AudioFrameDescriptor_t d{};
        d.seq = mark;
        d.length = 4;
        std::memcpy(b.data() + kHeaderSize, &d, sizeof d);
    }
    std::memcpy(b.data(), &h, sizeof h);
    return b;
}

Channel& channelOf(int kind)
{
    if (kind == 1)
        return g_board->notifier;
    if (kind == 2)
        return g_board->video;
    return g_board->audio;
}

void sendAll(Channel& c, const uint8_t* data, uint32_t length)
{
    // The library drains the ring; a full one only makes the send wait.
    for (int i = 0; i < 100 && c.send(data, length, 100) == IPC_NO_SPACE; ++i) {
    }
}

void appendRecord(std::vector<uint8_t>& out, uint8_t kind, const std::vector<uint8_t>& record)
{
    out.push_back(kind);
    out.push_back(static_cast<uint8_t>(record.size()));
    out.push_back(static_cast<uint8_t>(record.size() >> 8));
    out.insert(out.end(), record.begin(), record.end());
}

// The reply a board gives to a command: its record, zeroed, or a Null failure.
std::vector<uint8_t> reply(uint32_t command, int32_t status)
{
    const CommandInfo* info = findCommand(command);
    const uint32_t type = status < 0 ? PT_NULL : info->replyType;
    std::vector<uint8_t> b(kHeaderSize + payloadSize(type), 0);
    MessageHeader_t h;
    stamp(h, type, static_cast<uint32_t>(b.size()));
    h.command = CMD_RESPONSE;
    h.status = status;
    std::memcpy(b.data(), &h, sizeof h);
    return b;
}

void writeSeeds(const std::string& dir, const std::vector<uint32_t>& commands)
{
    auto save = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream(dir + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    for (size_t i = 0; i < commands.size(); ++i) {
        std::vector<uint8_t> in{static_cast<uint8_t>(i)};
        appendRecord(in, 0x80, reply(commands[i], 0));
        char name[32];
        std::snprintf(name, sizeof name, "reply-%05x", commands[i]);
        save(name, in);
    }
    std::vector<uint8_t> failed{0};
    appendRecord(failed, 0x80, reply(commands[0], IPC_INVALID_ARGUMENT));
    appendRecord(failed, 0x00, reply(commands[0], 0));
    save("reply-failure-and-late-reply", failed);

    std::vector<uint8_t> records{0};
    appendRecord(records, 1, markRecord(1, 5));
    appendRecord(records, 2, markRecord(2, 6));
    appendRecord(records, 3, markRecord(3, 7));
    std::vector<uint8_t> log(kHeaderSize + sizeof(MsgLogMessage_t) + 11, 0);
    MessageHeader_t h;
    stamp(h, PT_LOG_MESSAGE, static_cast<uint32_t>(log.size()));
    std::memcpy(log.data(), &h, sizeof h);
    const MsgLogMessage_t lm{3, 1, 11};
    std::memcpy(log.data() + kHeaderSize, &lm, sizeof lm);
    std::memcpy(log.data() + kHeaderSize + sizeof lm, "board says", 11);
    appendRecord(records, 1, log);
    save("event-video-audio-log", records);

    // A channel's frames as the board sends them: key and other frames with motion counts and
    // a grid, a raw preview picture on stream 1, and a frame type the library refuses.
    std::vector<uint8_t> video{0};
    const uint32_t types[] = {1, 2, 2, 3, 2, 1};
    for (uint32_t i = 0; i < 6; ++i) {
        std::vector<uint8_t> f = markRecord(2, 20 + i);
        VideoFrameDescriptor_t d;
        std::memcpy(&d, f.data() + kHeaderSize, sizeof d);
        d.frameType = types[i];
        d.motionCount = 3 * i;
        d.motionGrid[24 * i + 2] = 7;
        d.drops = i == 4 ? 2 : 0;
        d.width = 704;
        d.height = 576;
        std::memcpy(f.data() + kHeaderSize, &d, sizeof d);
        appendRecord(video, 2, f);
    }
    {
        std::vector<uint8_t> raw(kHeaderSize + sizeof(VideoFrameDescriptor_t) + 64, 0);
        MessageHeader_t rh;
        stamp(rh, PT_VIDEO_FRAME, static_cast<uint32_t>(raw.size()));
        rh.subChannel = 1;
        std::memcpy(raw.data(), &rh, sizeof rh);
        VideoFrameDescriptor_t d{};
        d.subChannel = 1;
        d.seq = 30;
        d.length = 64;
        d.codec = 4;
        d.frameType = 1;
        d.stride = 352;
        d.width = 352;
        d.height = 288;
        std::memcpy(raw.data() + kHeaderSize, &d, sizeof d);
        appendRecord(video, 2, raw);
    }
    save("video-stream-frames", video);
    for (uint32_t type = 1; type <= 12; ++type) {
        std::vector<uint8_t> ev = markRecord(1, 1);
        std::memcpy(ev.data() + kHeaderSize, &type, sizeof type);
        std::vector<uint8_t> in{0};
        appendRecord(in, 1, ev);
        char name[32];
        std::snprintf(name, sizeof name, "event-%02u", type);
        save(name, in);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static const boost::filesystem::path dir =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("kcap-fuzz-receive-%%%%-%%%%");
    boost::filesystem::create_directories(dir);
    auto backend = std::make_shared<kcaptest::FakeBackend>();
    backend->directory = dir.string();
    backend->functions = {kcaptest::Function("f0", 0x8008, "S1")};
    kcap::SetDeviceBackend(backend);
    auto& sdk = SDK_object::Instance();
    sdk.SetMonitorPeriodMs(1000);
    kCAPSystemParams_t p = kcaptest::DefaultParams();
    p.logLevel = 0;
    if (sdk.Open(p, 5000) != 0 || sdk.SetCallback(Callback, nullptr) != 0) {
        std::fprintf(stderr, "fuzz_receive: the library does not open\n");
        std::abort();
    }
    // Channel 0's streams run, with motion smoothing over the whole grid, and its audio, so
    // that its frames pass the channel objects' intake.
    {
        auto& enc = *sdk.GetBoard(0)->GetEncoderChan(0);
        kCAPAnalyticsParams_t a{};
        a.motionSens = 10;
        std::memset(a.motionMask, 0xFF, sizeof a.motionMask);
        if (enc.Start(0, true) != 0 || enc.Start(1, true) != 0 || enc.SetAnalyticsParams(a) != 0 ||
            sdk.GetBoard(0)->GetAudioChan(0)->Start(true) != 0) {
            std::fprintf(stderr, "fuzz_receive: channel 0 does not start\n");
            std::abort();
        }
    }
    boost::log::core::get()->set_logging_enabled(false);
    g_board = new Board((dir / "f0.shm").string());
    g_transaction = new Transaction;
    size_t count = 0;
    const CommandInfo* rows = commandList(&count);
    for (size_t i = 0; i < count; ++i) {
        if (rows[i].hasReply && rows[i].hostSends)
            g_transaction->commands.push_back(rows[i].id);
    }
    if (const char* seeds = std::getenv("KCAP_FUZZ_SEEDS")) {
        writeSeeds(seeds, g_transaction->commands);
        std::exit(0);
    }
    std::atexit([] {
        SDK_object::Instance().Close();
        delete g_board;
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    Transaction& t = *g_transaction;
    const uint32_t command = t.commands[data[0] % t.commands.size()];
    size_t at = 1;
    bool used[4] = {};
    std::vector<uint8_t> record;
    while (at + 3 <= size) {
        const uint8_t kind = data[at];
        const size_t length = std::min<size_t>(static_cast<size_t>(data[at + 1] | data[at + 2] << 8), size - at - 3);
        record.assign(data + at + 3, data + at + 3 + length);
        at += 3 + length;
        if (record.empty())
            continue;
        const int channel = kind & 3;
        if ((kind & 0x40) != 0 && record.size() >= kHeaderSize) {
            const uint32_t n = static_cast<uint32_t>(record.size());
            std::memcpy(record.data() + offsetof(MessageHeader_t, size), &n, sizeof n);
        }
        if (channel == 0) {
            if ((kind & 0x80) != 0 && record.size() >= kHeaderSize) {
                const uint32_t id = t.host.lastRequestId() + 1;
                std::memcpy(record.data() + offsetof(MessageHeader_t, id), &id, sizeof id);
            }
            t.board.send(record.data(), static_cast<uint32_t>(record.size()), 0);
        } else {
            used[channel] = true;
            sendAll(channelOf(channel), record.data(), static_cast<uint32_t>(record.size()));
        }
    }

    // The transaction parses the replies that wait for it.
    Message_t& m = *t.message;
    m.header = MessageHeader_t{};
    std::memset(m.payload, 0, 4096);
    issueCommand(t.host, m, command, 1, 0, 0);
    while (t.board.receive(m, 0) > 0) {
    }
    while (t.host.receive(m, 0) > 0) {
    }

    // Whatever came before, a valid record still comes through.
    uint32_t marks[4] = {};
    for (int kind = 1; kind < 4; ++kind) {
        if (!used[kind])
            continue;
        marks[kind] = g_next++;
        const std::vector<uint8_t> valid = markRecord(kind, marks[kind]);
        sendAll(channelOf(kind), valid.data(), static_cast<uint32_t>(valid.size()));
    }
    std::unique_lock<std::mutex> lock(g_mutex);
    const bool through = g_seen.wait_for(lock, std::chrono::seconds(30), [&] {
        for (int kind = 1; kind < 4; ++kind) {
            if (marks[kind] != 0 && g_marks[kind] != marks[kind])
                return false;
        }
        return true;
    });
    if (!through) {
        std::fprintf(stderr, "a valid record after the input never came through\n");
        std::abort();
    }
    return 0;
}
