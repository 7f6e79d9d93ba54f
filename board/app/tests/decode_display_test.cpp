// Decoding and display on the board: the built-in key frames through
// libavcodec, the stream-out task's checks and feeding against a recording
// media interface, the Video Decoder and Display subsystems through the
// control task's dispatch, and the on-screen text on a scratch framebuffer.
#include "board_context.h"
#include "builtin_frames.h"
#include "clock.h"
#include "control_task.h"
#include "display.h"
#include "media_subsystems.h"
#include "osd.h"
#include "stream_out_task.h"
#include "subsystem_manager.h"

#include "control_requests.h"
#include "fake_media.h"

#include "boardmodels/models.h"
#include "boardsys/device.h"
#include "boardsys/soc_fb.h"
#include "boardsys/sys.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/fb.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kcap;
using namespace kcap::message;

namespace {

// Host font that Board::SetUp copies into the temporary root as /usr/lib/fonts/Vera.ttf. The copy
// throws when the host lacks it, so every fixture derived from Board depends on the font being
// installed.
const char kVera[] = "/usr/share/fonts/truetype/ttf-bitstream-vera/Vera.ttf";

// A framebuffer plane: screen information, the region record and the
// pixels in a memory file the caller maps; lines may be padded.
struct Plane {
    // What FBIOGET_VSCREENINFO reports as bits_per_pixel, in place of the value in var. A test
    // sets it to 16 to offer a plane the renderer must refuse.
    uint32_t bpp = 32;
    uint32_t padBytes = 0;  // added to each line
    fb_var_screeninfo var{};
    // Kept as raw bytes: the get and set requests copy the whole record, and tests read single
    // words out of it by byte offset.
    uint8_t region[48]{};
    int mem = -1;
    // Room for two unpadded 32-bit pictures of 1920 x 1088, the largest size FBIOPUT_VSCREENINFO
    // accepts: 1920 * 1088 * 4 * 2 = 16711680 bytes. Padding eats into the second half.
    size_t size = 1920 * 1088 * 4 * 2;
    int regionWrites = 0;

    Plane()
    {
        // A memory file starts out zero-filled, so a pixel nobody has drawn reads as 0. Tests rely
        // on that when they expect 0 next to a line or outside a window.
        mem = ::memfd_create("plane", 0);
        if (mem >= 0 && ::ftruncate(mem, static_cast<off_t>(size)) != 0) {
            ::close(mem);
            mem = -1;
        }
        var.xres = var.xres_virtual = 720;
        var.yres = var.yres_virtual = 576;
    }
    ~Plane()
    {
        if (mem >= 0)
            ::close(mem);
    }
    // Bytes, not pixels, and computed from the current xres, so it changes when the resolution is
    // set. With 720 pixels and 256 bytes of padding a line takes 720 * 4 + 256 = 3136 bytes, which
    // is 784 pixels.
    uint32_t lineLength() const { return var.xres * 4 + padBytes; }
    // Reads the memory file itself rather than a mapping, so it shows only what has reached the
    // plane and not what still sits in a back buffer. Pixel (10, 5) of a plane with 3136-byte
    // lines lies at 5 * 3136 + 10 * 4 = 15720. A failed read leaves 0.
    uint32_t pixel(uint32_t x, uint32_t y) const
    {
        uint32_t v = 0;
        ::pread(mem, &v, 4, static_cast<off_t>(y) * lineLength() + x * 4);
        return v;
    }
    // Holds the visible pixels of a line only; padding is left out, so the index into the result
    // is the x coordinate whatever padBytes is.
    std::vector<uint32_t> row(uint32_t y) const
    {
        std::vector<uint32_t> r(var.xres);
        ::pread(mem, r.data(), r.size() * 4, static_cast<off_t>(y) * lineLength());
        return r;
    }
};

// Framebuffer device double. Its state lives in the shared Plane, so a test can prepare the plane
// before it is opened and inspect it afterwards, and several opens see the same pixels. Errors
// come back as negative errno values, not through errno.
class PlaneFile : public boardsys::DeviceFile {
public:
    explicit PlaneFile(std::shared_ptr<Plane> p) : plane_(std::move(p)) {}
    int ioctl(unsigned long request, void* arg) override
    {
        Plane& p = *plane_;
        switch (request) {
        case boardsys::kSocFbGetRegion:
            std::memcpy(arg, p.region, sizeof p.region);
            return 0;
        case boardsys::kSocFbSetRegion:
            std::memcpy(p.region, arg, sizeof p.region);
            ++p.regionWrites;
            return 0;
        case FBIOGET_VSCREENINFO: {
            // A copy is patched so that bpp decides the reported depth and var itself stays as the
            // tests set it.
            fb_var_screeninfo v = p.var;
            v.bits_per_pixel = p.bpp;
            std::memcpy(arg, &v, sizeof v);
            return 0;
        }
        case FBIOPUT_VSCREENINFO: {
            const auto* v = static_cast<const fb_var_screeninfo*>(arg);
            // Limits match the memory set aside in Plane::size. Zero is refused as well, since it
            // would give lines or pictures of no extent.
            if (v->xres == 0 || v->yres == 0 || v->xres > 1920 || v->yres > 1088)
                return -EINVAL;
            p.var.xres = p.var.xres_virtual = v->xres;
            p.var.yres = p.var.yres_virtual = v->yres;
            return 0;
        }
        case FBIOGET_FSCREENINFO: {
            fb_fix_screeninfo f{};
            // Follows the resolution in force at this moment. A caller that changes the resolution
            // has to ask for the line length again afterwards, or it would step through the plane
            // with the old one.
            f.line_length = p.lineLength();
            f.smem_len = static_cast<uint32_t>(p.size);
            std::memcpy(arg, &f, sizeof f);
            return 0;
        }
        default:
            return -ENOTTY;
        }
    }
    // Every mapping goes to the plane's memory file, so with a shared mapping the writes become
    // visible to Plane::pixel and Plane::row. Failure is reported through err because the caller
    // gets MAP_FAILED back and no errno promise.
    void* mmap(void* addr, size_t length, int prot, int flags, off_t offset, int* err) override
    {
        void* m = ::mmap(addr, length, prot, flags, plane_->mem, offset);
        if (m == MAP_FAILED)
            *err = errno;
        return m;
    }

private:
    std::shared_ptr<Plane> plane_;
};

// The factory captures the shared pointer, so the plane stays alive as long as the device is
// registered, even if the fixture has let go of it. Each open gets a PlaneFile of its own on that
// one plane.
void installPlane(int index, const std::shared_ptr<Plane>& p)
{
    boardsys::registerDevice("/dev/fb" + std::to_string(index), [p](const std::string&, int, int*) {
        return std::unique_ptr<boardsys::DeviceFile>(new PlaneFile(p));
    });
}

// Common ground of the board tests: a temporary board root, two framebuffer planes, a recording
// media interface and a control task that receives messages by direct call. The task is declared
// last, so it would also be destroyed first, before the media interface and planes it works with.
class Board : public ::testing::Test, protected boardtest::ControlRequests {
protected:
    // Asked in SetUp and not in a constructor, so an override in a derived fixture takes effect
    // before the root is laid out.
    virtual uint16_t model() const { return 0x8016; }
    void SetUp() override
    {
        char tmpl[] = "/tmp/boarddec-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        boardmodels::BoardFiles files;
        files.model = model();
        ASSERT_EQ(boardmodels::layoutBoardRoot(root_, files), 0);
        // From here on, board paths resolve below the temporary directory. The root must have been
        // laid out before, and the watchdog, GPIO and planes are installed on top of it.
        boardsys::setRoot(root_);
        ::setenv("ALSA_CONFIG_PATH", (root_ + "/etc/asound.conf").c_str(), 1);
        ::setenv("console_level", "0", 1);
        ::unsetenv("bios");
        boardmodels::installWatchdog([] {});
        boardmodels::installGpio();
        std::filesystem::copy_file(kVera, root_ + "/usr/lib/fonts/Vera.ttf",
                                   std::filesystem::copy_options::overwrite_existing);
        // The numbering is crosswise: plane0_ belongs to display output 0, which draws on
        // /dev/fb2, and plane1_ to output 1 on /dev/fb1.
        installPlane(2, plane0_);
        installPlane(1, plane1_);
        media_.setInputs(16, 288);
        // Created last, when the root, the environment, the devices and the fake media interface
        // it may use are all in place.
        task_ = std::make_unique<ControlTask>();
    }
    void TearDown() override
    {
        // The task goes first: its subsystems may still hold the planes or files below the root,
        // which the following lines take away.
        task_.reset();
        boardsys::unregisterDevice("/dev/fb2");
        boardsys::unregisterDevice("/dev/fb1");
        std::filesystem::remove_all(root_);
    }

    // Runs the request on the test's own thread and returns its status. The reply is written into
    // the same message, which is where get() picks it up.
    int dispatch(ControlMessage& m) { return task_->dispatch(m, static_cast<int>(m.header.size)); }
    // Sends a request without payload and copies the reply out of it. The copy happens whatever
    // the status is, so look at out only after checking the returned value for 0.
    template <typename P>
    int get(uint32_t command, P& out, uint32_t channel = 0, uint32_t sub = 0)
    {
        auto m = null(command, channel, sub);
        const int r = dispatch(*m);
        std::memcpy(&out, m->payload, sizeof out);
        return r;
    }
    // A failed ASSERT in a helper leaves only the helper, so a test calling this goes on even when
    // the start was refused.
    void start()
    {
        ASSERT_EQ(dispatch(*null(CMD_SYSTEM_START)), 0);
    }
    mfw::SubSystemManager& manager() { return task_->manager(); }
    // Called M in the tests. Decoder channels that messages may configure run from 0 to M - 1;
    // index M is the extra channel, which the decoder requests refuse but the subsystem opens by
    // default.
    uint32_t decoders() const { return BoardContext::instance().capabilities().board.videoDecoderCount; }
    uint32_t inputs() const { return BoardContext::instance().capabilities().board.videoInCount; }

    std::string root_;
    std::shared_ptr<Plane> plane0_ = std::make_shared<Plane>();
    std::shared_ptr<Plane> plane1_ = std::make_shared<Plane>();
    fake::Media media_;
    std::unique_ptr<ControlTask> task_;
};

// Built-in key frames -----------------------------------------------------------------

struct Decoded {
    int pictures = 0;
    int width = 0, height = 0;
};

// Counts the pictures a complete stream yields and keeps the size of the last one. A missing
// decoder, a failed open or undecodable data shows as zero pictures, so callers need only compare
// the result.
Decoded decodeAll(AVCodecID id, const uint8_t* data, size_t size)
{
    Decoded d;
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec)
        return d;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<uint8_t> buf(data, data + size);
    // libavcodec may read past the end of a packet and demands this many zeroed bytes behind it.
    // The packet's size below excludes them, so they are never taken for data.
    buf.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    if (avcodec_open2(ctx, codec, nullptr) == 0) {
        pkt->data = buf.data();
        pkt->size = static_cast<int>(size);
        // One packet may produce no picture yet or several, so frames are taken until the decoder
        // answers anything but 0, be it a wish for more input or the end of the stream.
        auto drain = [&] {
            while (avcodec_receive_frame(ctx, frame) == 0) {
                ++d.pictures;
                d.width = frame->width;
                d.height = frame->height;
            }
        };
        if (avcodec_send_packet(ctx, pkt) == 0)
            drain();
        // A null packet announces the end of the stream. A decoder that holds a picture back for
        // reordering gives it out only now; without this flush a single key frame could count as
        // zero pictures.
        avcodec_send_packet(ctx, nullptr);
        drain();
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return d;
}

TEST(BuiltinFrames, JpegSegmentsAreThoseOfABaselinePicture)
{
    const uint8_t* j = kBuiltinJpeg;
    ASSERT_EQ(sizeof kBuiltinJpeg, 990u);
    EXPECT_EQ(j[0], 0xFF);
    EXPECT_EQ(j[1], 0xD8);
    // Marker and length field of each segment, in order, and what lies behind.
    struct Segment {
        uint8_t marker;
        uint16_t length;
    };
    const Segment expected[] = {{0xC0, 17}, {0xC4, 418}, {0xDB, 132}, {0xDA, 12}};
    // Steps from segment to segment by their own lengths. A length counts its two bytes but not
    // the two marker bytes, hence the 2 added at each step: 2, 21, 441, 575 and at last 589, the
    // start of the coded data. Then 990 - 589 - 2 bytes of end marker leave 399.
    size_t pos = 2;
    for (const Segment& s : expected) {
        SCOPED_TRACE(s.marker);
        // Fatal on purpose: once a marker is not where the previous length says, all later
        // positions are meaningless.
        ASSERT_EQ(j[pos], 0xFF);
        EXPECT_EQ(j[pos + 1], s.marker);
        EXPECT_EQ(j[pos + 2] << 8 | j[pos + 3], s.length);
        if (s.marker == 0xC0) {
            EXPECT_EQ(j[pos + 4], 8);                         // precision
            EXPECT_EQ(j[pos + 5] << 8 | j[pos + 6], 144);     // lines
            EXPECT_EQ(j[pos + 7] << 8 | j[pos + 8], 176);     // samples per line
            EXPECT_EQ(j[pos + 9], 3);                         // components
            // Three bytes for each component: its number, its sampling factors and its
            // quantisation table. The first is sampled 2 x 2 against 1 x 1 for the others, so
            // colour has half the resolution in both directions.
            const uint8_t comps[9] = {1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
            EXPECT_EQ(std::memcmp(j + pos + 10, comps, 9), 0);
        }
        if (s.marker == 0xDA) {
            EXPECT_EQ(j[pos + 4], 3);
        }
        pos += 2 + s.length;
    }
    EXPECT_EQ(990 - pos - 2, 399u);  // entropy-coded data
    EXPECT_EQ(j[988], 0xFF);
    EXPECT_EQ(j[989], 0xD9);
}

TEST(BuiltinFrames, H264HoldsFourUnitsBehindLongStartCodes)
{
    const uint8_t* h = kBuiltinH264;
    ASSERT_EQ(sizeof kBuiltinH264, 120u);
    std::vector<size_t> starts;
    // Start codes are searched, not computed. Each entry of starts is the position just behind the
    // code, so it indexes the unit's header byte, whose low five bits hold the unit type. A code
    // at offset 0 gives 4.
    for (size_t i = 0; i + 4 <= sizeof kBuiltinH264; ++i)
        if (h[i] == 0 && h[i + 1] == 0 && h[i + 2] == 0 && h[i + 3] == 1)
            starts.push_back(i + 4);
    // Has to be fatal, as the checks below index the first four entries without looking at the
    // size.
    ASSERT_EQ(starts.size(), 4u);
    EXPECT_EQ(starts[0], 4u);
    const int types[4] = {7, 8, 6, 5};  // SPS, PPS, SEI, IDR slice
    for (size_t k = 0; k < 4; ++k)
        EXPECT_EQ(h[starts[k]] & 0x1F, types[k]) << k;
    EXPECT_EQ(h[starts[0] + 1], 100);  // High profile
    EXPECT_EQ(h[starts[0] + 3], 31);   // level 3.1
    EXPECT_EQ(h[starts[2] + 1], 0);    // buffering period
}

// The segment and unit checks above look at headers only; here the data has to survive a real
// decoder. A count of exactly one also rules out a stream that carries further pictures.
TEST(BuiltinFrames, EachDecodesToOneSmallPicture)
{
    const struct {
        const char* what;
        AVCodecID id;
        const uint8_t* data;
        size_t size;
    } cases[] = {
        {"jpeg", AV_CODEC_ID_MJPEG, kBuiltinJpeg, sizeof kBuiltinJpeg},
        {"h264", AV_CODEC_ID_H264, kBuiltinH264, sizeof kBuiltinH264},
    };
    for (const auto& c : cases) {
        const Decoded d = decodeAll(c.id, c.data, c.size);
        EXPECT_EQ(d.pictures, 1) << c.what;
        EXPECT_EQ(d.width, 176) << c.what;
        EXPECT_EQ(d.height, 144) << c.what;
    }
}

// Stream out ----------------------------------------------------------------------------

// A channel whose receive hands out queued messages.
class QueueChannel : public Channel {
public:
    QueueChannel() : Channel(nullptr, 0, 0, 1, "queue") {}
    // An empty queue answers IPC_TIMEOUT after at most 5 ms, however long the caller was ready to
    // wait, so a task looping on it notices a stop request soon. The lock is dropped before the
    // sleep, otherwise push() would be held up for that time.
    int receive(void* buffer, uint32_t max, uint32_t timeoutMs) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (queue_.empty()) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(timeoutMs, 5)));
            return IPC_TIMEOUT;
        }
        std::vector<uint8_t> m = std::move(queue_.front());
        queue_.pop_front();
        // A message longer than the caller's buffer is cut to fit. It has already left the queue,
        // so the remainder is gone and not delivered by the next call.
        const uint32_t n = std::min<uint32_t>(max, static_cast<uint32_t>(m.size()));
        std::memcpy(buffer, m.data(), n);
        return static_cast<int>(n);
    }
    // Counts the call and leaves the queue alone. Tests push messages before they start the task,
    // and these must still be there after the reset the task performs.
    int reset() override
    {
        ++resets;
        return 0;
    }
    void push(std::vector<uint8_t> m)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(m));
    }
    // Not covered by the mutex, so read it only when no task is running, as the tests do after
    // stop().
    int resets = 0;

private:
    std::mutex mutex_;
    std::deque<std::vector<uint8_t>> queue_;
};

struct Frame {
    uint32_t channel = 0, sub = 0, codec = 2, type = 1, width = 352, height = 288;
    uint64_t time = 0;
    std::vector<uint8_t> data = std::vector<uint8_t>(100, 0x11);
    int32_t shortBy = 0;  // bytes cut from the end of the message
};

// Lays the frame data behind a head of 700 bytes, so the default frame of 100 bytes makes a
// message of 800.
std::vector<uint8_t> frameMessage(const Frame& f)
{
    std::vector<uint8_t> m(700 + f.data.size(), 0);
    auto* v = reinterpret_cast<MsgVideoFrame_t*>(m.data());
    v->header.type = PT_VIDEO_FRAME;
    v->header.size = static_cast<uint32_t>(m.size());
    v->frame.channel = f.channel;
    v->frame.subChannel = f.sub;
    v->frame.length = static_cast<uint32_t>(f.data.size());
    v->frame.codec = f.codec;
    v->frame.frameType = f.type;
    v->frame.width = f.width;
    v->frame.height = f.height;
    v->frame.time = f.time;
    std::copy(f.data.begin(), f.data.end(), m.begin() + 700);
    // Cut only after the header's size and the frame's length were filled in from the full data.
    // With shortBy 1 the head still speaks of 800 bytes and 100 of data while 799 arrive.
    m.resize(m.size() - static_cast<size_t>(f.shortBy));
    return m;
}

std::vector<uint8_t> bytes(std::initializer_list<int> b)
{
    std::vector<uint8_t> v;
    for (int x : b)
        v.push_back(static_cast<uint8_t>(x));
    return v;
}

// A JPEG head: SOI, then segments, then a frame header of n components.
std::vector<uint8_t> jpeg(const std::vector<std::vector<uint8_t>>& before, uint16_t width, uint16_t height,
                          int components = 3)
{
    std::vector<uint8_t> j = {0xFF, 0xD8};
    for (const auto& s : before)
        j.insert(j.end(), s.begin(), s.end());
    // Eight fixed bytes, namely the length field, precision, height, width and component count,
    // plus three for each component: 17 for three components, 20 for four.
    const uint16_t len = static_cast<uint16_t>(8 + 3 * components);
    // Height stands before width in a frame header, the reverse of this helper's argument order.
    std::vector<uint8_t> sof = {0xFF, 0xC0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 8,
                                static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                                static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width),
                                static_cast<uint8_t>(components)};
    for (int c = 0; c < components; ++c)
        sof.insert(sof.end(), {static_cast<uint8_t>(c + 1), 0x11, 0});
    j.insert(j.end(), sof.begin(), sof.end());
    // Filler in place of tables and coded data. It holds no 0xFF, so it cannot be mistaken for a
    // marker. The result is good for reading the picture size, not for decoding.
    j.insert(j.end(), 40, 0x22);
    j.insert(j.end(), {0xFF, 0xD9});
    return j;
}

// Drives the stream-out task without its thread: handle() and checkActivity() run on the test's
// thread, which makes the recorded calls deterministic. Only TheRunningTaskFeedsWhatArrives starts
// the thread.
class StreamOut : public Board {
protected:
    void SetUp() override
    {
        Board::SetUp();
        makeTask(60);
    }
    // A fresh task whose streams count as silent after inactiveMs.
    void makeTask(int64_t inactiveMs)
    {
        // The old task is destroyed before its successor exists, since both take their messages
        // from the same channel object.
        task.reset();
        StreamOutTask::Timing t;
        t.inactiveMs = inactiveMs;
        // Short periods keep the tests quick. The buffer settings matter while the task runs:
        // three tries, 2 ms apart, before a frame is given up.
        t.checkMs = 10;
        t.bufferWaitMs = 2;
        t.bufferTries = 3;
        task = std::make_unique<StreamOutTask>(video, t);
        const uint32_t on = 1;
        // Channel 0 takes H.264 and channel 1 MJPEG, both with no fixed rate. The extra channel
        // takes MJPEG at a fixed 25 frames per second, and the limit is 720 x 576 for all three.
        // Other channels stay disabled, which some cases rely on.
        task->setChannel(0, 0, &on, MsgVideoDecoderParams_t{2, 720, 576, 0});
        task->setChannel(1, 0, &on, MsgVideoDecoderParams_t{1, 720, 576, 0});
        task->setChannel(extra(), 0, &on, MsgVideoDecoderParams_t{1, 720, 576, 25});
        // Whatever setting the channels sent to the media interface is forgotten, so that tests
        // count only their own frames.
        media_.clear();
    }
    void TearDown() override
    {
        // Before the base class takes down the board, as the task still refers to the media
        // interface and to video.
        task.reset();
        Board::TearDown();
    }
    uint32_t extra() const { return task->channels() - 1; }
    // Hands one message to the task as if it had just been received and returns the task's status:
    // 0 when fed, -5 for a failed check, -11 without an empty buffer, -14 when the buffer could
    // not be given back.
    int handle(const Frame& f)
    {
        std::vector<uint8_t> m = frameMessage(f);
        m.resize(std::max<size_t>(m.size(), StreamOutTask::kFrameHead));
        // The length passed on is that of the message as cut by shortBy. The buffer around it is
        // always at least kMessageSize long, so a task that reads the whole head of a short
        // message stays within memory.
        const uint32_t n = static_cast<uint32_t>(frameMessage(f).size());
        std::vector<uint8_t> buf(std::max<size_t>(m.size(), StreamOutTask::kMessageSize), 0);
        std::copy(m.begin(), m.end(), buf.begin());
        return task->handleFrame(buf.data(), n);
    }
    // Declared before the task so that it outlives it when the fixture is destroyed.
    QueueChannel video;
    std::unique_ptr<StreamOutTask> task;
};

}  // namespace

TEST_F(StreamOut, FramesFailingACheckAreDroppedAndThoseThatPassAreFed)
{
    const uint32_t m = decoders();
    // Two small segments to be stepped over by their length fields. The first says 4, which covers
    // the field and two more bytes, so with its marker it takes six bytes; the second says 3 and
    // takes five.
    const auto dqt = bytes({0xFF, 0xDB, 0x00, 0x04, 0x01, 0x02});
    const auto app = bytes({0xFF, 0xE0, 0x00, 0x03, 0x00});
    // Each refused case is meant to fail for one reason. For JPEG the size in the data decides:
    // the case with a stated width of 4000 is fed because its header says 704, while the one
    // stating 10 is dropped because its header says 722.
    const struct {
        const char* what;
        Frame f;
        bool fed;
        uint32_t channel;  // where it went
    } cases[] = {
        {"h264 on channel 0", Frame{}, true, 0},
        {"channel past the extra one", [&] { Frame f; f.channel = m + 1; return f; }(), false, 0},
        {"sub channel 100 on channel 0 is the extra channel",
         [&] { Frame f; f.sub = 100; f.codec = 1; f.data = jpeg({}, 704, 576); return f; }(), true, m},
        {"codec other than the channel's", [] { Frame f; f.codec = 1; f.data = jpeg({}, 352, 288); return f; }(), false, 0},
        {"channel not enabled", [] { Frame f; f.channel = 2; return f; }(), false, 0},
        {"message shorter than its data", [] { Frame f; f.shortBy = 1; return f; }(), false, 0},
        {"data longer than the buffer holds", [] { Frame f; f.data.assign(608257, 1); return f; }(), false, 0},
        {"h264 larger than the channel", [] { Frame f; f.width = 721; return f; }(), false, 0},
        {"jpeg without SOI", [] { Frame f; f.channel = 1; f.codec = 1; f.data = jpeg({}, 352, 288); f.data[1] = 0xD9; return f; }(),
         false, 0},
        {"jpeg with four components", [] { Frame f; f.channel = 1; f.codec = 1; f.data = jpeg({}, 352, 288, 4); return f; }(),
         false, 0},
        {"jpeg header after other segments; its size counts, not the host's",
         [&] { Frame f; f.channel = 1; f.codec = 1; f.width = 4000; f.data = jpeg({dqt, app}, 704, 576); return f; }(), true, 1},
        {"jpeg larger than the channel", [] { Frame f; f.channel = 1; f.codec = 1; f.width = 10; f.data = jpeg({}, 722, 576); return f; }(),
         false, 0},
        {"jpeg scan before the frame header",
         [] { Frame f; f.channel = 1; f.codec = 1; f.data = jpeg({bytes({0xFF, 0xDA, 0x00, 0x02})}, 352, 288); return f; }(),
         false, 0},
        {"jpeg segment running past the data",
         [] { Frame f; f.channel = 1; f.codec = 1; f.data = bytes({0xFF, 0xD8, 0xFF, 0xDB, 0x40, 0x00, 1, 2}); return f; }(),
         false, 0},
        {"jpeg of six bytes", [] { Frame f; f.channel = 1; f.codec = 1; f.data = bytes({0xFF, 0xD8, 0xFF, 0xC0, 0, 17}); return f; }(),
         false, 0},
    };
    for (const auto& c : cases) {
        // Fed frames pile up over the cases, so each is judged by the growth of the list and not
        // by its length.
        const size_t before = media_.puts().size();
        const int r = handle(c.f);
        const auto puts = media_.puts();
        if (c.fed) {
            EXPECT_EQ(r, 0) << c.what;
            ASSERT_EQ(puts.size(), before + 1) << c.what;
            EXPECT_EQ(puts.back().buffer.channel, c.channel) << c.what;
            // The whole of the data and nothing of the 700-byte head must arrive in the decoder's
            // buffer.
            EXPECT_EQ(puts.back().data, c.f.data) << c.what;
        } else {
            EXPECT_EQ(r, -5) << c.what;
            EXPECT_EQ(puts.size(), before) << c.what;
        }
    }
}

TEST_F(StreamOut, BufferFieldsStampsAndTheFirstFrameWord)
{
    // Frame types: 1 I, 3 B, others P; the first frame after a change is flagged.
    const uint32_t types[][2] = {{1, 0}, {2, 1}, {3, 2}, {0, 1}, {5, 1}};
    for (const auto& t : types) {
        Frame f;
        f.type = t[0];
        ASSERT_EQ(handle(f), 0);
        EXPECT_EQ(media_.puts().back().buffer.frameType, t[1]) << t[0];
    }
    auto puts = media_.puts();
    ASSERT_EQ(puts.size(), 5u);
    EXPECT_EQ(puts[0].buffer.first, 1u);
    for (size_t i = 1; i < puts.size(); ++i)
        EXPECT_EQ(puts[i].buffer.first, 0u) << i;
    EXPECT_EQ(puts[0].buffer.filled, 100u);
    EXPECT_EQ(puts[0].buffer.codecType, 0u);

    // The frame's wall-clock time becomes a monotonic stamp.
    const uint64_t mono = static_cast<uint64_t>(monotonicNs() / 1000000);
    // Dated half a second back. If mono is 10000, the stamp should be about 9500: 9500 + 600 is
    // not below 10000 and 9500 is not above it. The upper check would catch a stamp that is merely
    // the time of arrival, the lower one a wall-clock conversion that went astray.
    Frame f;
    f.time = wallClockMs() - 500;
    ASSERT_EQ(handle(f), 0);
    const mfw::DecoderBuffer b = media_.puts().back().buffer;  // puts() is a copy
    // The stamp travels as two 32-bit words; the single stamp field repeats the low one.
    const uint64_t ts = static_cast<uint64_t>(b.stampHigh) << 32 | b.stampLow;
    EXPECT_EQ(b.stamp, b.stampLow);
    EXPECT_GE(ts + 600, mono);
    EXPECT_LE(ts, mono);

    // Relayed frames on the extra channel: the fixed rate's steps (25 fps: 40 ms).
    media_.clear();
    // The three frames are handed over back to back, far less than 40 ms apart. Exact steps of
    // 1000 / 25 = 40 therefore show that the stamps are counted from the rate and not taken from
    // the clock.
    std::vector<uint64_t> stamps;
    for (int i = 0; i < 3; ++i) {
        Frame x;
        x.sub = 100;
        x.codec = 1;
        x.data = jpeg({}, 352, 288);
        ASSERT_EQ(handle(x), 0);
        const auto xb = media_.puts().back().buffer;
        stamps.push_back(static_cast<uint64_t>(xb.stampHigh) << 32 | xb.stampLow);
    }
    EXPECT_EQ(stamps[1] - stamps[0], 40u);
    EXPECT_EQ(stamps[2] - stamps[1], 40u);
}

TEST_F(StreamOut, RelayedFrameWithoutAFixedRateIsDatedByItsArrival)
{
    const uint32_t on = 1;
    // Replaces the fixed rate of 25 from makeTask with 0, which leaves the arrival time as the
    // source of the stamp.
    task->setChannel(extra(), 0, &on, MsgVideoDecoderParams_t{1, 720, 576, 0});
    Frame x;
    x.sub = 100;
    x.codec = 1;
    x.time = 12345;  // cleared by the relay
    x.data = jpeg({}, 352, 288);
    // The clock is read on both sides of the call, so the stamp can be bounded without assuming
    // how long the call takes.
    const uint64_t before = static_cast<uint64_t>(monotonicNs() / 1000000);
    ASSERT_EQ(handle(x), 0);
    const uint64_t after = static_cast<uint64_t>(monotonicNs() / 1000000);
    const auto b = media_.puts().back().buffer;
    const uint64_t ts = static_cast<uint64_t>(b.stampHigh) << 32 | b.stampLow;
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
}

TEST_F(StreamOut, WithoutAnEmptyBufferTheFrameIsLostAfterTheRetries)
{
    // The task is not running: no waiting for a buffer.
    media_.setDecoderBuffers(0);
    EXPECT_EQ(handle(Frame{}), -11);
    // A single request, in contrast to the three a running task makes, as the last part of
    // TheRunningTaskFeedsWhatArrives shows.
    EXPECT_EQ(media_.gets(), 1);
    EXPECT_TRUE(media_.puts().empty());
    EXPECT_NE(task->record(0).lastArrival, 0u);  // the stream counts as active all the same
    // A buffer smaller than the frame is fed empty.
    media_.setDecoderBuffers(-1, 50);
    // Still a success: 100 bytes do not fit into 50, but the buffer was obtained and has to be
    // handed back, so it goes out with a fill of 0.
    EXPECT_EQ(handle(Frame{}), 0);
    EXPECT_EQ(media_.puts().back().buffer.filled, 0u);
    media_.fail("decPutFull");
    EXPECT_EQ(handle(Frame{}), -14);
}

TEST_F(StreamOut, SilentStreamsGetTheBuiltInFrameOnceAndSettingsFeedEveryEnabledChannel)
{
    // Silence counts from well past the time the frames below take to pass
    // (long under the sanitizers).
    const int64_t inactiveMs = 500;
    // The 60 ms from SetUp would be too short here: on a slow machine the streams could already
    // count as silent at the first check, which expects nothing to be fed.
    makeTask(inactiveMs);
    const auto pastSilence = std::chrono::milliseconds(inactiveMs + 100);
    ASSERT_EQ(handle(Frame{}), 0);
    Frame j;
    j.channel = 1;
    j.codec = 1;
    j.data = jpeg({}, 352, 288);
    ASSERT_EQ(handle(j), 0);
    media_.clear();
    // Not yet silent long enough.
    task->checkActivity(false);
    EXPECT_TRUE(media_.puts().empty());
    std::this_thread::sleep_for(pastSilence);
    task->checkActivity(false);
    auto puts = media_.puts();
    // Channels 0 and 1 had frames and fell silent. The extra channel is enabled too but never
    // received one, so it does not count as a stream that stopped.
    ASSERT_EQ(puts.size(), 2u);
    for (const auto& p : puts) {
        const bool mjpeg = p.buffer.channel == 1;
        EXPECT_EQ(p.data, mjpeg ? std::vector<uint8_t>(kBuiltinJpeg, kBuiltinJpeg + sizeof kBuiltinJpeg)
                                : std::vector<uint8_t>(kBuiltinH264, kBuiltinH264 + sizeof kBuiltinH264));
        // The built-in frame is flagged as a first frame, although the stream had already been fed
        // before: the switch away from the stream counts as a change.
        EXPECT_EQ(p.buffer.first, 1u);
        EXPECT_EQ(p.buffer.frameType, 0u);
    }
    // Zero marks the stream as inactive. This is what keeps the next check from feeding the
    // built-in frame again.
    EXPECT_EQ(task->record(0).lastArrival, 0u);
    // Once only: an inactive stream is left alone.
    std::this_thread::sleep_for(pastSilence);
    task->checkActivity(false);
    EXPECT_EQ(media_.puts().size(), 2u);

    // Forced (settings): every enabled channel, the extra one included, none disabled.
    media_.clear();
    task->checkActivity(true);
    std::vector<uint32_t> fed;
    for (const auto& p : media_.puts())
        fed.push_back(p.buffer.channel);
    // The order matters as well: channels are visited in ascending order, with the extra one at
    // the end.
    EXPECT_EQ(fed, (std::vector<uint32_t>{0, 1, extra()}));
}

TEST_F(StreamOut, TheRunningTaskFeedsWhatArrives)
{
    Frame f;
    // Queued before the start, which works because QueueChannel::reset() keeps its messages. The
    // second message, for a disabled channel, must leave no trace among the puts.
    video.push(frameMessage(f));
    f.channel = 5;  // not enabled
    video.push(frameMessage(f));
    ASSERT_EQ(task->start(), 0);
    for (int i = 0; i < 400 && media_.puts().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    task->stop();
    // The settings pass fed the built-in frames, then the frame arrived.
    bool real = false;
    // The channel alone would not do as a test: the forced pass at the start also feeds channel 0,
    // so the data has to be compared to tell the real frame from the built-in one.
    for (const auto& p : media_.puts())
        real = real || (p.buffer.channel == 0 && p.data == f.data);
    EXPECT_TRUE(real);
    for (const auto& p : media_.puts())
        EXPECT_NE(p.buffer.channel, 5u);
    EXPECT_GE(video.resets, 1);

    // Running, a frame without an empty buffer is asked for three times, then lost.
    media_.setDecoderBuffers(0);
    const int before = media_.gets();
    video.push(frameMessage(Frame{}));
    ASSERT_EQ(task->start(), 0);
    // Polls for at most 400 * 5 ms, two seconds. The count is checked as a lower bound because the
    // settings pass at the start may ask for buffers of its own.
    for (int i = 0; i < 400 && media_.gets() < before + 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    task->stop();
    EXPECT_GE(media_.gets(), before + 3);
    // Index 17 and above is ignored.
    const uint32_t on = 1;
    // An index out of range is no error for the caller: the answer is 0 and only the record shows
    // that nothing was enabled.
    EXPECT_EQ(task->setChannel(17, 0, &on, MsgVideoDecoderParams_t{2, 1, 1, 1}), 0);
    EXPECT_EQ(task->record(17).enabled, 0);
}

// Video decoder subsystem ------------------------------------------------------------------

class BoardDecoder : public Board {};

TEST_F(BoardDecoder, StartUpClosesEveryChannelOnceThenOpensTheEnabledOnes)
{
    start();
    const uint32_t m = decoders();
    std::vector<std::string> expected;
    // The loop includes M, so the extra channel is closed too and there are M + 1 calls.
    for (uint32_t i = 0; i <= m; ++i)
        expected.push_back("decDeleteChn " + std::to_string(i));
    // Only the extra channel is enabled by default: MJPEG, 720 x 576, the board's rate.
    expected.push_back("decCreateChn " + std::to_string(m) + " 1 77 0 720x576 25 2000000 0 6 6 0 1");
    std::vector<std::string> got;
    // Other calls are left out, and the order of the remaining ones is kept. Comparing the whole
    // list thus proves that the closes all precede the open, each exactly once.
    for (const auto& c : media_.calls())
        if (c.rfind("decDeleteChn", 0) == 0 || c.rfind("decCreateChn", 0) == 0)
            got.push_back(c);
    EXPECT_EQ(got, expected);
    // The module's parameters: M + 1 channels, every entry {720, 576, 6, 0, 66}.
    const mfw::DecoderConfig& c = media_.lastDecoder;
    EXPECT_EQ(c.numChn, m + 1);
    EXPECT_EQ(c.decChnParamsOverride, 1u);
    EXPECT_EQ(c.pad, 0u);
    for (const auto& e : c.decChannelParams) {
        EXPECT_EQ(e.maxWidth, 720u);
        EXPECT_EQ(e.maxHeight, 576u);
        EXPECT_EQ(e.decPrmA, 6u);
        EXPECT_EQ(e.decPrmB, 0u);
        EXPECT_EQ(e.codec, 66u);
    }
    // The stream-out task knows the extra channel.
    EXPECT_EQ(manager().videoDecoder().streamOut().record(m).enabled, 1);
    EXPECT_EQ(manager().videoDecoder().streamOut().record(m).codec, 1u);

    // Stop: the task first, then the module.
    media_.clear();
    ASSERT_EQ(dispatch(*null(CMD_SYSTEM_STOP)), 0);
    EXPECT_TRUE(manager().videoDecoder().streamOut().isStopped());
    EXPECT_EQ(media_.callsOf("decStop").size(), 1u);
}

TEST_F(BoardDecoder, RefusedRequestsChangeNothing)
{
    start();
    const uint32_t m = decoders();
    // Sits exactly on the upper limits of width, height and frame rate, so the refused cases of
    // 1921, 1081 and 31 are the first values beyond them. Channel 3 is never enabled in this test.
    const MsgVideoDecoderParams_t good{2, 1920, 1080, 30};
    ASSERT_EQ(dispatch(*record(CMD_SET_VIDEO_DECODER_PARAMS, PT_VIDEO_DECODER_PARAMS, good, 3)), 0);
    const struct {
        const char* what;
        MsgVideoDecoderParams_t p;
        uint32_t channel, sub;
    } cases[] = {
        {"two codec bits", {3, 720, 576, 25}, 3, 0},
        {"raw", {4, 720, 576, 25}, 3, 0},
        {"no codec", {0, 720, 576, 25}, 3, 0},
        {"1921 wide", {2, 1921, 576, 25}, 3, 0},
        {"1081 high", {2, 720, 1081, 25}, 3, 0},
        {"31 fps", {2, 720, 576, 31}, 3, 0},
        {"the extra channel", {2, 720, 576, 25}, m, 0},
        {"sub channel 1", {2, 720, 576, 25}, 3, 1},
    };
    for (const auto& c : cases) {
        media_.clear();
        auto msg = record(CMD_SET_VIDEO_DECODER_PARAMS, PT_VIDEO_DECODER_PARAMS, c.p, c.channel, c.sub);
        EXPECT_EQ(dispatch(*msg), -5) << c.what;
        EXPECT_TRUE(media_.calls().empty()) << c.what;
        MsgVideoDecoderParams_t now{};
        // Channel 3 is read back even for the case aimed at the extra channel, to see that the
        // refused request did not land in another channel's settings.
        ASSERT_EQ(get(CMD_GET_VIDEO_DECODER_PARAMS, now, 3), 0);
        EXPECT_EQ(std::memcmp(&now, &good, sizeof now), 0) << c.what;
    }
    // Gets of the extra channel and with a sub channel are refused too.
    MsgEnableChannel_t e{};
    EXPECT_EQ(get(CMD_GET_VIDEO_DECODER_ENABLE, e, m), -5);
    MsgVideoDecoderCaps_t caps{};
    EXPECT_EQ(get(CMD_GET_VIDEO_DECODER_CAPS, caps, 0, 1), -5);
    ASSERT_EQ(get(CMD_GET_VIDEO_DECODER_CAPS, caps, 0), 0);
    // One bit for each codec: 1 for MJPEG and 2 for H.264 make 3. A request must name exactly one
    // of them, which is why 3 is refused as a setting.
    EXPECT_EQ(caps.codecs, 3u);
    EXPECT_EQ(caps.maxWidth, 1920u);
}

TEST_F(BoardDecoder, ChannelsOpenAndCloseWithTheirSettings)
{
    start();
    media_.clear();
    auto enable = [&](uint32_t ch, uint32_t on) {
        return dispatch(*record(CMD_SET_VIDEO_DECODER_ENABLE, PT_ENABLE_CHANNEL, MsgEnableChannel_t{on}, ch));
    };
    auto params = [&](uint32_t ch, MsgVideoDecoderParams_t p) {
        return dispatch(*record(CMD_SET_VIDEO_DECODER_PARAMS, PT_VIDEO_DECODER_PARAMS, p, ch));
    };
    // Small pictures open at the smallest decode size.
    ASSERT_EQ(params(2, MsgVideoDecoderParams_t{2, 100, 100, 0}), 0);
    EXPECT_TRUE(media_.calls().empty());  // not enabled: nothing to open
    ASSERT_EQ(enable(2, 1), 0);
    // 100 x 100 is raised to 176 x 120 for the decoder only; the stored settings keep the
    // requested size, since repeating the same request below changes nothing. The third number is
    // the codec, 66 for H.264 and 77 for MJPEG.
    EXPECT_EQ(media_.calls(), (std::vector<std::string>{"decCreateChn 2 1 66 0 176x120 25 2000000 0 6 6 0 1"}));
    // The same again sends nothing.
    media_.clear();
    ASSERT_EQ(enable(2, 1), 0);
    ASSERT_EQ(params(2, MsgVideoDecoderParams_t{2, 100, 100, 0}), 0);
    EXPECT_TRUE(media_.calls().empty());
    // A frame rate change alone reaches only the stream-out task.
    ASSERT_EQ(params(2, MsgVideoDecoderParams_t{2, 100, 100, 10}), 0);
    EXPECT_TRUE(media_.calls().empty());
    EXPECT_EQ(manager().videoDecoder().streamOut().record(2).fixedRate, 10u);
    // MJPEG re-opens the channel.
    ASSERT_EQ(params(2, MsgVideoDecoderParams_t{1, 704, 576, 10}), 0);
    // Close, then open, as a codec change needs a new channel. The 25 in the open call is not the
    // requested rate: the 10 set above goes to the stream-out task alone.
    EXPECT_EQ(media_.calls(),
              (std::vector<std::string>{"decDeleteChn 2", "decCreateChn 2 1 77 0 704x576 25 2000000 0 6 6 0 1"}));
    // Disabling closes it for good.
    media_.clear();
    ASSERT_EQ(enable(2, 0), 0);
    EXPECT_EQ(media_.calls(), (std::vector<std::string>{"decDeleteChn 2"}));
    EXPECT_EQ(manager().videoDecoder().streamOut().record(2).enabled, 0);
    // A failed open answers -14 and leaves the channel disabled, so that the next enable retries.
    media_.fail("decCreateChn");
    EXPECT_EQ(enable(4, 1), -14);
    // Preset to 1, so that the 0 checked below can only come from the reply.
    MsgEnableChannel_t e{1};
    ASSERT_EQ(get(CMD_GET_VIDEO_DECODER_ENABLE, e, 4), 0);
    EXPECT_EQ(e.enable, 0u);
    // Forgets the recorded calls but not the failure asked for, so this second attempt fails as
    // well. What counts is that one open call is made at all: had the channel been stored as
    // enabled, the request would be taken for a repetition and sent nothing.
    media_.clear();
    EXPECT_EQ(enable(4, 1), -14);
    EXPECT_EQ(media_.callsOf("decCreateChn").size(), 1u);
}

// Display subsystem --------------------------------------------------------------------------

namespace {

// Builds an item whose unused bytes are zero, which keeps whole-layout comparisons meaningful. In
// a window, x and y count from the window's corner. snprintf cuts long text and always terminates
// it, so tests of unterminated text have to overwrite the field afterwards.
MsgOsdItem_t item(const char* text, uint32_t x, uint32_t y, uint32_t size, uint32_t colour, uint32_t align = 0,
                  uint8_t enable = 1)
{
    MsgOsdItem_t i{};
    i.x = x;
    i.y = y;
    i.fontSize = size;
    i.color = colour;
    std::snprintf(i.text, sizeof i.text, "%s", text);
    i.alignment = align;
    i.enable = enable;
    return i;
}

// Source 1 shows a video input and source 2 a decoder channel, with channel counted within that
// source. Source 3 is valid but has no picture, and 4 is refused.
MsgWindow_t window(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t channel, uint32_t source)
{
    MsgWindow_t win{};
    win.x = x;
    win.y = y;
    win.width = w;
    win.height = h;
    win.channel = channel;
    win.source = source;
    return win;
}

std::unique_ptr<MsgVideoOutLayout_t> layout(std::vector<MsgWindow_t> windows)
{
    auto l = std::make_unique<MsgVideoOutLayout_t>();
    // Clears padding and unused windows too, since layouts are compared with memcmp after a round
    // trip through the board.
    std::memset(l.get(), 0, sizeof *l);
    l->numWindows = static_cast<uint32_t>(windows.size());
    // Copies without a bound, so callers must stay within the array of the message. Tests for
    // excessive counts alter numWindows afterwards instead of passing more windows here.
    std::copy(windows.begin(), windows.end(), l->windows);
    return l;
}

}  // namespace

class BoardOutput : public Board {
protected:
    int setLayout(const MsgVideoOutLayout_t& l, uint32_t channel = 0, uint32_t sub = 0)
    {
        return dispatch(*record(CMD_SET_VIDEO_OUT_LAYOUT, PT_VIDEO_OUT_LAYOUT, l, channel, sub));
    }
    std::unique_ptr<MsgVideoOutLayout_t> stored(uint32_t channel = 0)
    {
        auto l = std::make_unique<MsgVideoOutLayout_t>();
        EXPECT_EQ(get(CMD_GET_VIDEO_OUT_LAYOUT, *l, channel), 0);
        return l;
    }
    // Reads a word from the file standing in for physical memory below the board root, with the
    // address as the file offset. If the file is missing or too short the result is 0.
    uint32_t memWord(uint64_t address)
    {
        uint32_t v = 0;
        std::ifstream f(root_ + "/dev/mem", std::ios::binary);
        f.seekg(static_cast<std::streamoff>(address));
        f.read(reinterpret_cast<char*>(&v), 4);
        return v;
    }
};

TEST_F(BoardOutput, OutputAddressing)
{
    start();
    // 0x8016: two outputs. Sub channel 100 names output 2 with channel 0.
    const struct {
        uint32_t channel, sub;
        int status;
    } cases[] = {
        {0, 0, 0}, {1, 0, 0}, {2, 0, -5}, {0, 100, 0}, {1, 100, 0}, {2, 100, 0}, {3, 100, -5}, {0, 1, -5},
    };
    for (const auto& c : cases) {
        MsgVideoOutParams_t p{};
        // Filled with a pattern first, so that the values checked after a successful get must have
        // been written by the reply.
        std::memset(&p, 0xAB, sizeof p);
        EXPECT_EQ(get(CMD_GET_VIDEO_OUT_PARAMS, p, c.channel, c.sub), c.status) << c.channel << "/" << c.sub;
        if (c.status == 0) {
            EXPECT_EQ(p.vstd, 1u);
            EXPECT_EQ(p.width, 720u);
        }
        // The same address is tried with a set request: gets and sets have to agree on which
        // outputs exist.
        auto l = layout({});
        EXPECT_EQ(setLayout(*l, c.channel, c.sub), c.status) << c.channel << "/" << c.sub;
    }
    MsgVideoOutCaps_t caps{};
    ASSERT_EQ(get(CMD_GET_VIDEO_OUT_CAPS, caps), 0);
    EXPECT_EQ(caps.formats, 1u);
    EXPECT_EQ(caps.word8, 16u);
}

TEST_F(BoardOutput, RefusedLayoutsChangeNothing)
{
    start();
    const uint32_t m = decoders();
    auto good = layout({window(0, 0, 360, 288, 1, 1), window(360, 0, 360, 288, 0, 2)});
    good->windows[0].osd.numberOsd = 1;
    good->windows[0].osd.items[0] = item("CAM", 4, 4, 12, 0xFF0000);
    ASSERT_EQ(setLayout(*good), 0);
    using Edit = std::function<void(MsgVideoOutLayout_t&)>;
    const struct {
        const char* what;
        Edit edit;
    } cases[] = {
        {"five global texts", [](MsgVideoOutLayout_t& l) { l.globalOsd.numberOsd = 5; }},
        {"33 windows", [](MsgVideoOutLayout_t& l) { l.numWindows = 33; }},
        {"more windows than the capability",
         [](MsgVideoOutLayout_t& l) {
             // All 17 windows are filled in properly, so that the number of windows is the only
             // thing left to refuse.
             l.numWindows = 17;
             for (uint32_t i = 0; i < 17; ++i)
                 l.windows[i] = window(0, 0, 100, 100, 0, 1);
         }},
        {"five window texts", [](MsgVideoOutLayout_t& l) { l.windows[0].osd.numberOsd = 5; }},
        {"width 71", [](MsgVideoOutLayout_t& l) { l.windows[1].width = 71; }},
        {"height 47", [](MsgVideoOutLayout_t& l) { l.windows[1].height = 47; }},
        {"x past 1920", [](MsgVideoOutLayout_t& l) { l.windows[1].x = 1921; }},
        {"source 4", [](MsgVideoOutLayout_t& l) { l.windows[1].source = 4; }},
        {"decoder channel M", [m](MsgVideoOutLayout_t& l) { l.windows[1].channel = m; }},
        {"input channel past the inputs", [](MsgVideoOutLayout_t& l) { l.windows[0].channel = 16; }},
        {"font 3", [](MsgVideoOutLayout_t& l) { l.windows[0].osd.items[0].fontSize = 3; }},
        {"font 101", [](MsgVideoOutLayout_t& l) { l.windows[0].osd.items[0].fontSize = 101; }},
        {"alignment 10", [](MsgVideoOutLayout_t& l) { l.windows[0].osd.items[0].alignment = 10; }},
        {"unterminated window text",
         [](MsgVideoOutLayout_t& l) { std::memset(l.windows[0].osd.items[0].text, 'a', 128); }},
        {"unterminated global text",
         [](MsgVideoOutLayout_t& l) {
             l.globalOsd.numberOsd = 1;
             l.globalOsd.items[0] = item("x", 0, 0, 10, 0xFFFFFF);
             std::memset(l.globalOsd.items[0].text, 'a', 128);
         }},
        {"global font 101",
         [](MsgVideoOutLayout_t& l) {
             l.globalOsd.numberOsd = 1;
             l.globalOsd.items[0] = item("x", 0, 0, 101, 0xFFFFFF);
         }},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy of the accepted layout, so edits do not add up and
        // good stays what the board is expected to hold.
        auto l = std::make_unique<MsgVideoOutLayout_t>(*good);
        c.edit(*l);
        media_.clear();
        EXPECT_EQ(setLayout(*l), -5) << c.what;
        EXPECT_TRUE(media_.calls().empty()) << c.what;
        EXPECT_EQ(std::memcmp(stored().get(), good.get(), sizeof *good), 0) << c.what;
    }
    // Width 72 and a window of source 3 pass.
    good->windows[1].width = 72;
    good->windows[1].source = 3;
    EXPECT_EQ(setLayout(*good), 0);
    // Output parameters: one supported format only.
    for (uint32_t vstd : {0u, 3u, 4u}) {
        MsgVideoOutParams_t p{vstd, 720, 576, 0, {}};
        EXPECT_EQ(dispatch(*record(CMD_SET_VIDEO_OUT_PARAMS, PT_VIDEO_OUT_PARAMS, p)), -5) << vstd;
    }
}

TEST_F(BoardOutput, LayoutsBecomeMosaics)
{
    start();
    const uint32_t in = inputs(), m = decoders();
    media_.clear();
    auto l = layout({window(0, 0, 360, 288, 2, 1), window(360, 0, 360, 288, 1, 2), window(0, 288, 360, 288, 0, 3),
                     window(360, 288, 360, 288, 5, 1)});
    ASSERT_EQ(setLayout(*l), 0);
    auto mosaics = media_.mosaics();
    ASSERT_EQ(mosaics.size(), 1u);
    EXPECT_EQ(mosaics[0].first, 3u);  // output 0 is display device 3
    const mfw::MosaicRecord& r = mosaics[0].second;
    // Window 0 (the extra channel, full screen) and the three windows with a picture.
    ASSERT_EQ(r.numberOfWindows, 4u);
    // Display channels are numbered with the inputs first and the decoders behind them, so decoder
    // channel c is in + c. With 16 inputs, say, decoder channel 1 is 17, and the extra channel M
    // is 16 + M.
    EXPECT_EQ(r.chnMap[0], in + m);
    EXPECT_EQ(r.winList[0].width, 720u);
    EXPECT_EQ(r.winList[0].height, 576u);
    EXPECT_EQ(r.chnMap[1], 2u);
    EXPECT_EQ(r.chnMap[2], 1u + in);
    // The window without a picture is overwritten by the next one.
    EXPECT_EQ(r.chnMap[3], 5u);
    // The position is that of the fourth window of the layout. It moved up to entry 3 because the
    // third one has no picture, so mosaic entries and layout windows cannot be matched by index.
    EXPECT_EQ(r.winList[3].startX, 360u);
    EXPECT_EQ(r.winList[3].startY, 288u);
    EXPECT_EQ(r.outputFPS, 25u);
    EXPECT_EQ(r.userSetDefaultLayout, 1u);
    // The same layout again: no mosaic.
    media_.clear();
    ASSERT_EQ(setLayout(*l), 0);
    EXPECT_TRUE(media_.mosaics().empty());
    // No windows: window 0 shows nothing.
    ASSERT_EQ(setLayout(*layout({})), 0);
    ASSERT_EQ(media_.mosaics().size(), 1u);
    // A mosaic is sent even for an empty layout and still holds window 0. The channel number 255
    // means that it shows nothing.
    EXPECT_EQ(media_.mosaics()[0].second.numberOfWindows, 1u);
    EXPECT_EQ(media_.mosaics()[0].second.chnMap[0], 255u);
    // Output 1 is device 2, output 2 (sub channel 100) device 0 whose window 0 never shows a channel.
    media_.clear();
    ASSERT_EQ(setLayout(*l, 1), 0);
    ASSERT_EQ(setLayout(*l, 0, 100), 0);
    mosaics = media_.mosaics();
    ASSERT_EQ(mosaics.size(), 2u);
    EXPECT_EQ(mosaics[0].first, 2u);
    EXPECT_EQ(mosaics[1].first, 0u);
    EXPECT_EQ(mosaics[1].second.chnMap[0], 255u);
}

TEST_F(BoardOutput, ColourBars)
{
    start();
    auto set = [&](uint32_t output, uint8_t on) {
        MsgVideoOutParams_t p{1, 720, 576, on, {}};
        return dispatch(*record(CMD_SET_VIDEO_OUT_PARAMS, PT_VIDEO_OUT_PARAMS, p, output));
    };
    // The register's contents without bit 0x10. Switching the bars on and off must alter that one
    // bit and leave the others as they were before.
    const uint32_t other = memWord(mfw::Display::kColourBarRegister) & ~0x10u;
    ASSERT_EQ(set(0, 1), 0);
    EXPECT_EQ(memWord(mfw::Display::kColourBarRegister), other | 0x10u);
    MsgVideoOutParams_t p{};
    ASSERT_EQ(get(CMD_GET_VIDEO_OUT_PARAMS, p), 0);
    EXPECT_EQ(p.colorbars, 1);
    ASSERT_EQ(set(0, 0), 0);
    EXPECT_EQ(memWord(mfw::Display::kColourBarRegister), other);
    media_.clear();
    ASSERT_EQ(set(1, 1), 0);
    // Output 1 has its bars in a device reached through capDeviceControl and not in the memory
    // register. On and off differ in one bit of the second value: 152 - 144 = 8.
    EXPECT_EQ(media_.callsOf("capDeviceControl"), (std::vector<std::string>{"capDeviceControl 0 write 64=0 66=152"}));
    media_.clear();
    ASSERT_EQ(set(1, 0), 0);
    EXPECT_EQ(media_.callsOf("capDeviceControl"), (std::vector<std::string>{"capDeviceControl 0 write 64=0 66=144"}));
    // Unchanged: no register is touched.
    media_.clear();
    ASSERT_EQ(set(1, 0), 0);
    EXPECT_TRUE(media_.callsOf("capDeviceControl").empty());
}

TEST_F(BoardOutput, OutputSizesBeyondTheLargestPictureAreRefusedAndChangeNothing)
{
    start();
    const struct {
        uint32_t width, height;
        int status;
    } cases[] = {
        {1920, 1080, 0}, {1921, 1080, -5}, {1920, 1081, -5}, {0xFFFFFFFFu, 0xFFFFFFFFu, -5}, {720, 576, 0},
    };
    // Follows the last accepted size. The cases build on each other: after 1920 x 1080 passes, the
    // refused ones must leave exactly that, until 720 x 576 replaces it.
    MsgVideoOutParams_t kept{};
    ASSERT_EQ(get(CMD_GET_VIDEO_OUT_PARAMS, kept), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        const MsgVideoOutParams_t p{1, c.width, c.height, 0, {}};
        EXPECT_EQ(dispatch(*record(CMD_SET_VIDEO_OUT_PARAMS, PT_VIDEO_OUT_PARAMS, p)), c.status);
        if (c.status == 0)
            kept = p;
        MsgVideoOutParams_t now{};
        ASSERT_EQ(get(CMD_GET_VIDEO_OUT_PARAMS, now), 0);
        EXPECT_EQ(now.width, kept.width);
        EXPECT_EQ(now.height, kept.height);
    }
}

// On-screen text ------------------------------------------------------------------------------

namespace {

// Columns and rows holding a pixel with coverage.
struct Box {
    // An empty box has its minimum far above its maximum, so the first add() sets all four edges
    // without a special case. Edges are inclusive. Check count before trusting them, as an
    // untouched box gives x1 = -1.
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    int count = 0;
    void add(int x, int y)
    {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
        ++count;
    }
};

// A pixel counts as inked when its top byte, the coverage, is not zero. With the default mask of 0
// the colour comparison is 0 == 0 and accepts any colour. A renderer without a back buffer yields
// an empty box.
Box inked(const OsdRenderer& r, uint32_t rgbMask = 0, uint32_t rgb = 0)
{
    Box b;
    const uint32_t* p = r.backBuffer();
    for (uint32_t y = 0; p && y < r.height(); ++y)
        for (uint32_t x = 0; x < r.width(); ++x) {
            // Rows are stride() pixels apart, which exceeds width() on a padded plane; the inner
            // loop stops at width(), so padding is not looked at.
            const uint32_t v = p[static_cast<size_t>(y) * r.stride() + x];
            if ((v >> 24) != 0 && (v & rgbMask) == rgb)
                b.add(static_cast<int>(x), static_cast<int>(y));
        }
    return b;
}

std::vector<uint32_t> pixels(const OsdRenderer& r)
{
    const uint32_t* p = r.backBuffer();
    return p ? std::vector<uint32_t>(p, p + static_cast<size_t>(r.height()) * r.stride()) : std::vector<uint32_t>{};
}

}  // namespace

class BoardOsd : public BoardOutput {
protected:
    // The display task redraws every second: its pictures are read with its
    // redraws held off.
    Box inkedHeld(const OsdRenderer& r, uint32_t rgbMask = 0, uint32_t rgb = 0)
    {
        // The hold lasts until the function returns, after the box has been computed. Only the
        // result leaves the function, so the caller compares it without blocking the display task.
        const auto hold = manager().display().holdRedraws();
        return inked(r, rgbMask, rgb);
    }
    std::vector<uint32_t> pixelsHeld(const OsdRenderer& r)
    {
        const auto hold = manager().display().holdRedraws();
        return pixels(r);
    }
};

TEST_F(BoardOsd, RendererOpensThePlaneAndRefusesWhatItCannotDrawOn)
{
    const ClipRect all{0, 0, 720, 576};
    OsdRenderer r;
    // Not open: every drawing is refused.
    EXPECT_EQ(r.clear(), -2);
    EXPECT_EQ(r.flush(), -2);
    EXPECT_EQ(r.drawLine(0, 0, 10, 0xFFFFFF), -2);
    EXPECT_EQ(r.drawText("x", 0, 0, 14, 0xFFFFFF, all, 0, 0), -2);
    EXPECT_EQ(r.open(5, 720, 576, mfw::Display::kFont), -1);

    // The region record and the resolution are set.
    plane0_->var.xres = 1920;
    ASSERT_EQ(r.open(2, 720, 480, mfw::Display::kFont), 0);
    EXPECT_TRUE(r.ready());
    uint32_t w28 = 0, w32 = 0;
    // The record is plain bytes, so the words at offsets 28 and 32 are copied out instead of being
    // read through a cast pointer.
    std::memcpy(&w28, plane0_->region + 28, 4);
    std::memcpy(&w32, plane0_->region + 32, 4);
    EXPECT_EQ(w28, 1u);
    EXPECT_EQ(w32, 3u);
    EXPECT_EQ(plane0_->var.xres, 720u);
    EXPECT_EQ(plane0_->var.yres, 480u);
    EXPECT_EQ(r.width(), 720u);
    EXPECT_EQ(r.height(), 480u);

    // A missing font leaves the renderer open but unable to draw.
    EXPECT_EQ(r.open(2, 720, 576, "/usr/lib/fonts/none.ttf"), -14);
    EXPECT_FALSE(r.ready());
    EXPECT_EQ(r.drawText("x", 0, 0, 14, 0xFFFFFF, all, 0, 0), -2);

    // Planes that are not 32 bits per pixel are refused.
    plane0_->bpp = 16;
    EXPECT_EQ(r.open(2, 720, 576, mfw::Display::kFont), -14);
    EXPECT_FALSE(r.ready());
    // Closing after a failed open is allowed and answers 0.
    EXPECT_EQ(r.close(), 0);
}

TEST_F(BoardOsd, RowsFollowTheLineLengthOfAPaddedPlane)
{
    plane0_->padBytes = 256;
    OsdRenderer r;
    ASSERT_EQ(r.open(2, 720, 576, mfw::Display::kFont), 0);
    // The stride counts pixels: 256 bytes of padding at 4 bytes each add 64, making 784.
    EXPECT_EQ(r.stride(), 720u + 64u);
    ASSERT_EQ(r.clear(), 0);
    ASSERT_EQ(r.drawLine(10, 5, 20, 0x00FF00), 0);
    // Unclipped, it would run to x = 799 in the last row, index 575 * 784 + 799 = 451599, while
    // the picture ends at 576 * 784 - 1 = 451583. Clipping therefore guards the end of the buffer,
    // not just the look of the next row.
    ASSERT_EQ(r.drawLine(700, 575, 100, 0x0000FF), 0);  // runs off the right edge
    // Drawing touches only the back buffer. The plane's pixels checked below appear with this
    // call.
    ASSERT_EQ(r.flush(), 0);
    // The colour passed has no coverage byte; a full one is put in front, turning 0x00FF00 into
    // 0xFF00FF00. The line of 20 pixels covers x from 10 to 29.
    EXPECT_EQ(plane0_->pixel(10, 5), 0xFF00FF00u);
    EXPECT_EQ(plane0_->pixel(29, 5), 0xFF00FF00u);
    EXPECT_EQ(plane0_->pixel(9, 5), 0u);
    EXPECT_EQ(plane0_->pixel(30, 5), 0u);
    EXPECT_EQ(plane0_->pixel(719, 575), 0xFF0000FFu);
    EXPECT_EQ(plane0_->pixel(0, 6), 0u);
}

TEST_F(BoardOsd, TextPlacement)
{
    OsdRenderer r;
    ASSERT_EQ(r.open(2, 720, 576, mfw::Display::kFont), 0);
    const ClipRect all{0, 0, 720, 576};
    // Clears, draws at size 14 and returns the whole back buffer, so two placements can be
    // compared pixel by pixel. inked(r) afterwards describes this latest drawing.
    auto draw = [&](const std::string& text, int x, int y, int h = 0, int v = 0, ClipRect clip = ClipRect{0, 0, 720, 576}) {
        r.clear();
        EXPECT_EQ(r.drawText(text, x, y, 14, 0xFFFFFF, clip, h, v), 0) << text;
        return pixels(r);
    };
    // Tabs: the next multiple of 35 for size 14.
    const struct {
        const char* text;
        int x;
        const char* plain;
        int plainX;
    } tabs[] = {
        {"\tX", 0, "X", 35},
        {"\tX", 35, "X", 70},
        {"\t\tX", 0, "X", 70},
        {"\tX", 20, "X", 35},
    };
    // Tab stops count from the picture's left edge, not from the start of the text: a tab at x =
    // 20 leads to 35 and not to 55. At x = 35, already on a stop, it moves on to 70.
    for (const auto& t : tabs)
        EXPECT_EQ(draw(t.text, t.x, 100), draw(t.plain, t.plainX, 100)) << t.x;
    // Right alignment puts the right edge at x; centring puts the middle there.
    draw("W", 300, 100, 2, 0);
    Box b = inked(r);
    ASSERT_GT(b.count, 0);
    EXPECT_LE(b.x1, 300);
    // A few pixels of tolerance, since a glyph leaves some blank space at its right side.
    EXPECT_GE(b.x1, 296);
    draw("WWWW", 300, 100, 1, 0);
    b = inked(r);
    EXPECT_LE(std::abs((b.x0 + b.x1) / 2 - 300), 3);
    // Above y for vertical code 2: nothing below it.
    draw("W", 300, 300, 0, 2);
    b = inked(r);
    EXPECT_LE(b.y1, 300);
    // A clip of zero width draws nothing.
    draw("WWWW", 100, 100, 0, 0, ClipRect{150, 0, 150, 576});
    // The clip holds edges, not sizes: left and right are both 150, so no column lies inside even
    // though the text would cross it.
    EXPECT_EQ(inked(r).count, 0);
    // Newlines start again at x, 21 lines further down.
    draw("W\nW", 100, 100);
    b = inked(r);
    // Drawn only after b was taken, because both drawings use the same back buffer. The lower edge
    // of the second line must sit exactly 21 pixels below that of a single one, and the left edges
    // must agree.
    const Box one = [&] {
        draw("W", 100, 100);
        return inked(r);
    }();
    EXPECT_EQ(b.x0, one.x0);
    EXPECT_EQ(b.y1, one.y1 + 21);
    (void)all;
}

TEST_F(BoardOsd, TagsAreReplacedFreshEachTime)
{
    const auto& caps = BoardContext::instance().capabilities().board;
    TagList list;
    createTags(list);
    std::vector<std::string> keys;
    for (const auto& t : list.tags())
        keys.push_back(t->key());
    EXPECT_EQ(keys, (std::vector<std::string>{"{MODEL}", "{SERIAL}", "{FIRMWARE}", "{BIOS}", "{REV}", "{TEMP}",
                                              "{FANRPM}", "{TIME}", "{DATE}", "{TZ}", "{TZOFF}"}));
    // statics is what applyStatic() should replace and all what applyAll() should. Time,
    // temperature and fan speed count only in the second, as their values change while a layout is
    // shown; unknown keys stay in the text.
    const struct {
        std::string text;
        int statics, all;
        std::string expected;  // empty: not checked
    } cases[] = {
        {"no keys here", 0, 0, "no keys here"},
        {"", 0, 0, ""},
        {"CAM {SERIAL}", 1, 1, std::string("CAM ") + caps.serialNumber},
        {"{MODEL}/{MODEL}", 2, 2, std::string(caps.boardName) + "/" + caps.boardName},
        {"{FIRMWARE}", 1, 1,
         std::to_string(caps.firmware.a) + "." + std::to_string(caps.firmware.b) + "." + std::to_string(caps.firmware.c) +
             "." + std::to_string(caps.firmware.d)},
        {"{TIME} {TIME}", 0, 2, ""},
        {"{TEMP} C {FANRPM}", 0, 2, ""},
        {"{unknown}", 0, 0, "{unknown}"},
    };
    for (const auto& c : cases) {
        // Both calls work in place and return the number of replacements, so each gets its own
        // copy of the text.
        std::string s = c.text;
        EXPECT_EQ(list.applyStatic(s), c.statics) << c.text;
        std::string a = c.text;
        EXPECT_EQ(list.applyAll(a), c.all) << c.text;
        // An empty expectation normally means that the outcome is not predictable. For an empty
        // text it is the true expectation, hence the second condition.
        if (!c.expected.empty() || c.text.empty()) {
            EXPECT_EQ(a, c.expected) << c.text;
        }
        EXPECT_EQ(a.find("{TIME}"), std::string::npos);
    }
    // Each occurrence asks its tag anew.
    struct Counter : DynamicTag {
        Counter() : DynamicTag("{N}") {}
        std::string text() const override { return std::to_string(++n); }
        // Mutable because text() is const in the interface. Asked once and reused, the tag would
        // give 111; a new question for each occurrence gives 123.
        mutable int n = 0;
    } counter;
    std::string s = "{N}{N}{N}";
    EXPECT_EQ(counter.substitute(s), 3);
    EXPECT_EQ(s, "123");
}

TEST_F(BoardOsd, WindowTextStaysInItsWindowAndAnEmptyLayoutShowsTheInformationScreen)
{
    start();
    // Output 0 draws on /dev/fb2.
    auto l = layout({window(100, 100, 300, 200, 0, 1)});
    l->windows[0].osd.numberOsd = 2;
    l->windows[0].osd.items[0] = item("CAM {SERIAL}", 10, 10, 20, 0xFF0000);
    // Starts at x = 100 + 200 = 300 in the picture, leaving 100 pixels up to the window's edge at
    // 400, too few for this text.
    l->windows[0].osd.items[1] = item("CAM {SERIAL} CAM {SERIAL}", 200, 150, 20, 0xFF0000);  // runs past the window
    ASSERT_EQ(setLayout(*l), 0);
    OsdRenderer& r = manager().display().renderer(0);
    ASSERT_TRUE(r.ready());
    const Box red = inkedHeld(r, 0xFFFFFF, 0xFF0000);
    const Box any = inkedHeld(r);
    EXPECT_GT(red.count, 100);
    // Equal counts mean that no inked pixel has another colour: nothing besides the two red texts
    // is on the picture.
    EXPECT_EQ(red.count, any.count);
    EXPECT_GE(red.x0, 100);
    EXPECT_GE(red.y0, 100);
    EXPECT_LT(red.x1, 400);
    EXPECT_LT(red.y1, 300);
    EXPECT_GE(red.x1, 390);  // the second text reaches the window's edge
    // What was drawn reached the plane.
    EXPECT_NE(plane0_->row(static_cast<uint32_t>(red.y0)), std::vector<uint32_t>(720, 0));

    // Disabled items are not drawn.
    l->windows[0].osd.items[0].enable = 0;
    l->windows[0].osd.items[1].enable = 0;
    ASSERT_EQ(setLayout(*l), 0);
    // A window without visible text leaves the picture blank. The information screen is reserved
    // for layouts with neither windows nor global items.
    EXPECT_EQ(inkedHeld(r).count, 0);

    // No windows and no global items: the information screen with its line.
    ASSERT_EQ(setLayout(*layout({})), 0);
    // The information screen has a white line of 400 pixels in row 185, from x = 75 to 474. The
    // other display tests use pixel 75 of this row to tell whether that screen is up.
    const std::vector<uint32_t> line = plane0_->row(185);
    for (uint32_t x = 75; x < 475; ++x)
        ASSERT_EQ(line[x], 0xFFFFFFFFu) << x;
    EXPECT_EQ(line[74], 0u);
    EXPECT_EQ(line[475], 0u);
    EXPECT_GT(inkedHeld(r, 0xFFFFFF, 0xFFFFFF).count, 1000);
}

TEST_F(BoardOsd, AGlobalTimeChangesOnlyItsOwnBox)
{
    start();
    OsdRenderer& r = manager().display().renderer(0);
    auto l = layout({});
    l->globalOsd.numberOsd = 2;
    l->globalOsd.items[0] = item("{TIME}", 200, 300, 24, 0x00FF00);
    // A disabled item that never shows. It exists so that its position can be changed further
    // down, which makes the layout differ and forces a redraw without altering the picture itself.
    l->globalOsd.items[1] = item("hidden", 0, 0, 10, 0xFFFFFF, 0, 0);
    ASSERT_EQ(setLayout(*l), 0);
    const std::vector<uint32_t> first = pixelsHeld(r);
    const Box box = inkedHeld(r);
    ASSERT_GT(box.count, 0);
    // An hour later (the board clock moved), a redraw of the same text.
    struct timespec ts {};
    boardsys::clock_gettime(CLOCK_REALTIME, &ts);
    // An hour and seven seconds, so that the hours as well as the seconds of the displayed time
    // change.
    ts.tv_sec += 3600 + 7;
    ASSERT_EQ(boardsys::clock_settime(CLOCK_REALTIME, &ts), 0);
    l->globalOsd.items[1].x = 1;  // a change of the block redraws
    ASSERT_EQ(setLayout(*l), 0);
    const std::vector<uint32_t> second = pixelsHeld(r);
    ASSERT_EQ(first.size(), second.size());
    Box changed;
    // Position and index convert through the stride: column i % stride, row i / stride. Everything
    // that differs has to lie right of and below the item's corner, within twice the font size in
    // height.
    for (size_t i = 0; i < first.size(); ++i)
        if (first[i] != second[i])
            changed.add(static_cast<int>(i % r.stride()), static_cast<int>(i / r.stride()));
    EXPECT_GT(changed.count, 0);
    EXPECT_GE(changed.x0, 200);
    EXPECT_GE(changed.y0, 300);
    EXPECT_LE(changed.y1, 300 + 48);
    // Output 1 (/dev/fb1) shows its own information screen meanwhile.
    EXPECT_EQ(plane1_->row(185)[75], 0xFFFFFFFFu);
}

TEST_F(BoardOsd, TheDisplayTaskRedrawsTheInformationScreen)
{
    // A display of its own with a short redraw period, on the same planes.
    mfw::Display d(40);
    // The control task's system was not started in this test, so this display alone writes to the
    // planes. The calls follow the order init, start, postStartup, and are undone by stop and
    // deinit.
    ASSERT_EQ(d.init(), 0);
    ASSERT_EQ(d.start(), 0);
    ASSERT_EQ(d.postStartup(), 0);
    auto band = [&] {
        std::vector<uint32_t> rows;
        for (uint32_t y = 196; y < 226; ++y) {  // the "TIME" line
            const auto r = plane0_->row(y);
            rows.insert(rows.end(), r.begin(), r.end());
        }
        return rows;
    };
    const auto before = band();
    // Guards against a vacuous test: were the band empty, there would be no time to change.
    ASSERT_NE(before, std::vector<uint32_t>(before.size(), 0u));
    struct timespec ts {};
    boardsys::clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += 3600 + 11;
    ASSERT_EQ(boardsys::clock_settime(CLOCK_REALTIME, &ts), 0);
    bool redrawn = false;
    // Waits up to 400 * 10 ms, four seconds, for a redraw that nobody asks for; with no layout set
    // meanwhile, only the display's own task can cause the change.
    for (int i = 0; i < 400 && !redrawn; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        redrawn = band() != before;
    }
    EXPECT_TRUE(redrawn);
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(d.deinit(), 0);
    EXPECT_FALSE(d.renderer(0).ready());
}

TEST_F(BoardOsd, ANewLayoutIsNotOverdrawnByARedrawOfTheOldOne)
{
    // A display of its own that redraws every millisecond, on the same planes:
    // after each new layout the plane shows it, never the one it replaced.
    mfw::Display d(1);
    ASSERT_EQ(d.init(), 0);
    ASSERT_EQ(d.start(), 0);
    ASSERT_EQ(d.postStartup(), 0);
    auto text = layout({window(100, 100, 300, 200, 0, 1)});
    text->windows[0].osd.numberOsd = 1;
    text->windows[0].osd.items[0] = item("CAM {SERIAL}", 10, 10, 20, 0xFF0000);
    const auto info = layout({});
    // Many rounds, since an overlap of a layout change with a running redraw depends on timing.
    // The plane is read right after setLayout() returns, so the new picture must be complete by
    // then.
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(d.setLayout(0, 0, *info, false), 0);
        ASSERT_EQ(plane0_->row(185)[75], 0xFFFFFFFFu) << "round " << i << ": the information screen's line is missing";
        ASSERT_EQ(d.setLayout(0, 0, *text, false), 0);
        // Pixel (75, 185) lies left of the window, which begins at x = 100, so this layout leaves
        // it blank and any white there stems from the information screen.
        ASSERT_EQ(plane0_->row(185)[75], 0u) << "round " << i << ": the information screen is still drawn";
    }
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(d.deinit(), 0);
}

TEST_F(BoardOutput, DisplayParametersFollowTheStandardInUse)
{
    const struct {
        uint32_t standard;
        uint32_t code, height, rate;
    } cases[] = {{1, 1, 576, 25}, {2, 0, 480, 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        // The second round finds the system still running from the first. It has to be stopped,
        // given the new standard and initialised again before the start that hands the display its
        // parameters.
        if (manager().running()) {
            ASSERT_EQ(dispatch(*null(CMD_SYSTEM_STOP)), 0);
        }
        const MsgBoardParams_t bp{c.standard, 8, 0, 90, 3};
        ASSERT_EQ(dispatch(*record(CMD_SET_BOARD_PARAMS, PT_BOARD_PARAMS, bp)), 0);
        ASSERT_EQ(dispatch(*null(CMD_SYSTEM_INITIALIZE)), 0);
        media_.clear();
        start();
        // Graphics routing comes before the module's initialisation.
        const auto calls = media_.calls();
        const auto grpx = std::find(calls.begin(), calls.end(), "disSwitchGrpxOutput");
        const auto init = std::find(calls.begin(), calls.end(), "disInit");
        // Both must be found first, as an end iterator would make the comparison of positions say
        // nothing. The iterators belong to the one copy in calls.
        ASSERT_NE(grpx, calls.end());
        ASSERT_NE(init, calls.end());
        EXPECT_LT(grpx, init);
        const mfw::DisplayConfig& d = *media_.lastDisplay;
        for (uint32_t e = 0; e < 4; ++e)
            EXPECT_EQ(d.deviceParams[e].resolution, c.code) << e;
        for (uint32_t s = 0; s < 3; ++s)
            EXPECT_EQ(d.deviceResolution[s], c.code) << s;
        EXPECT_EQ(d.numChannels, 3u);
        EXPECT_EQ(d.enableThsFilters, 0u);
        EXPECT_EQ(d.enableConfigExtVideoEncoder, 0u);
        EXPECT_EQ(d.word20, 0u);
        EXPECT_EQ(d.enableHdmiCtrl, 0u);
        EXPECT_EQ(d.mosaicParams[0].chnMap[0], 255u);
        // Window 0 of a mosaic covers the standard's picture.
        media_.clear();
        // 360 x 240 fits into both standards' pictures, 576 and 480 lines high, so one layout
        // serves both rounds.
        ASSERT_EQ(setLayout(*layout({window(0, 0, 360, 240, 0, 1)})), 0);
        ASSERT_EQ(media_.mosaics().size(), 1u);
        const mfw::MosaicRecord m = media_.mosaics()[0].second;
        EXPECT_EQ(m.winList[0].height, c.height);
        EXPECT_EQ(m.outputFPS, c.rate);
        MsgVideoOutParams_t p{};
        ASSERT_EQ(get(CMD_GET_VIDEO_OUT_PARAMS, p), 0);
        EXPECT_EQ(p.height, c.height);
    }
}
