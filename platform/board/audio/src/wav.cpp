// 16-bit PCM WAV files: read whole, written whole, or grown frame by frame.
#include "boardaudio/audio.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace boardaudio {
namespace {

// The top byte is widened first because shifting it by 24 as an int could reach the sign bit.
// Bytes 24 00 00 00 (hex) give 36.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The RIFF size field holds 36 plus the data size in 32 bits, so this is the largest data size
// that does not wrap it.
constexpr uint32_t kMaxData = 0xFFFFFFFFu - 36;

}  // namespace

// Reads the whole file or nothing: out is assigned only at the end, so a failure leaves it as it
// was. what names the expected thing in messages, as in "is a folder, not a WAV file"; why may be
// null.
bool readRegularFile(const std::string& file, size_t maxBytes, const char* what, std::string& out, std::string* why)
{
    auto fail = [why](const std::string& text) {
        if (why)
            *why = text;
        return false;
    };
    auto reason = [](int err) { return std::string("cannot be read (") + std::strerror(err) + ")"; };
    auto kindCheck = [&](const struct stat& st) -> const char* {
        if (S_ISDIR(st.st_mode))
            return "a folder";
        if (S_ISFIFO(st.st_mode))
            return "a FIFO";
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            return "a device";
        if (S_ISSOCK(st.st_mode))
            return "a socket";
        return S_ISREG(st.st_mode) ? nullptr : "not a regular file";
    };
    auto tooLarge = [&](unsigned long long size) {
        return "is too large (" + std::to_string(size) + " bytes; at most " + std::to_string(maxBytes) + ")";
    };
    // What the name is, before it is opened: a FIFO or a device is not opened at all.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return fail(errno == ENOENT ? std::string("does not exist") : reason(errno));
    if (const char* kind = kindCheck(st))
        return fail(std::string("is ") + kind + ", not " + what);
    if (static_cast<unsigned long long>(st.st_size) > maxBytes)
        return fail(tooLarge(static_cast<unsigned long long>(st.st_size)));
    // O_NONBLOCK keeps the open from waiting for a writer if a FIFO has taken the name since the
    // stat, and O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return fail(errno == ENOENT ? std::string("does not exist") : reason(errno));
    // Closes the descriptor on each of the returns below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // The name may have been replaced in between: what was opened counts.
    if (::fstat(fd, &st) != 0)
        return fail(reason(errno));
    if (const char* kind = kindCheck(st))
        return fail(std::string("is ") + kind + ", not " + what);
    std::string text;
    // Capped because this second size has not been compared with maxBytes; it is only a hint, and
    // the loop enforces the limit.
    text.reserve(static_cast<size_t>(std::min<unsigned long long>(static_cast<unsigned long long>(st.st_size), maxBytes)));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(reason(errno));
        }
        if (n == 0)
            break;
        // Checked before appending, since the file may grow while it is read; text therefore never
        // exceeds maxBytes.
        if (text.size() + static_cast<size_t>(n) > maxBytes)
            return fail(tooLarge(text.size() + static_cast<size_t>(n)));
        text.append(buf, static_cast<size_t>(n));
    }
    out = std::move(text);
    return true;
}

// Walks the chunks until the first "data" chunk and ignores what follows it. The format must come
// first, as it gives the channel count needed to cut the data into frames. out changes only on
// success.
bool readWav(const std::string& file, Wav& out, std::string* error)
{
    auto fail = [error](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    std::string text;
    if (!readRegularFile(file, kMaxWavBytes, "a WAV file", text, error))
        return false;
    const auto* b = reinterpret_cast<const uint8_t*>(text.data());
    const size_t total = text.size();
    if (total == 0)
        return fail("is empty, not a WAV file");
    if (total < 12 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0)
        return fail("is not a WAV file");
    bool haveFormat = false;
    Wav w;
    size_t pos = 12;
    // Needs room for a full chunk header, which also keeps body within total so that avail cannot
    // wrap below zero.
    while (pos + 8 <= total) {
        const uint32_t size = le32(&b[pos + 4]);
        const size_t body = pos + 8;
        const size_t avail = total - body;
        if (std::memcmp(&b[pos], "fmt ", 4) == 0) {
            // The fields read below take up the first 16 bytes; the extensible tag at offset 24 is
            // read only when the chunk has 40.
            if (size < 16 || size > avail)
                return fail("has a bad format chunk");
            uint16_t tag = le16(&b[body]);
            if (tag == 0xFFFE && size >= 40)
                tag = le16(&b[body + 24]);  // extensible: the sub-format's tag
            w.channels = le16(&b[body + 2]);
            w.rate = le32(&b[body + 4]);
            const uint16_t bits = le16(&b[body + 14]);
            if (tag != 1 || bits != 16)
                return fail("is not 16-bit PCM");
            // Zero channels would make the remainder taken for the data chunk a division by zero,
            // and loadWavSlot's loop would not advance.
            if (w.channels == 0 || w.rate == 0)
                return fail("has no channels or no rate");
            haveFormat = true;
        } else if (std::memcmp(&b[pos], "data", 4) == 0) {
            if (!haveFormat)
                return fail("has its data before its format");
            // A writer that was cut short leaves a size beyond the end: take what is there.
            const size_t n = (size < avail ? size : avail) / 2;
            // n counts samples, and an incomplete last frame is dropped: 10 bytes of stereo give n
            // = 5, of which 4 are kept, two frames.
            w.samples.resize(n - n % w.channels);
            for (size_t i = 0; i < w.samples.size(); ++i)
                w.samples[i] = static_cast<int16_t>(le16(&b[body + 2 * i]));
            out = std::move(w);
            return true;
        }
        // Nothing can follow a chunk that runs past the end, so the search ends and the missing
        // chunk is reported.
        if (size > avail)
            break;
        // Chunks are padded to an even length that the size does not count: a size of 5 moves on
        // by 6.
        pos = body + size + (size & 1);
    }
    return fail(std::string("has no ") + (haveFormat ? "data" : "format") + " chunk");
}

// The 44 bytes before the samples, with one format chunk and one data chunk. dataBytes must not
// exceed kMaxData, or the RIFF size wraps. For 48000 Hz stereo the byte rate is 192000 and the
// frame size 4.
std::vector<uint8_t> wavHeader(unsigned rate, unsigned channels, uint32_t dataBytes)
{
    std::vector<uint8_t> h(44, 0);
    std::memcpy(&h[0], "RIFF", 4);
    // Counts what follows this field: the other 36 header bytes and the data.
    put32(&h[4], 36 + dataBytes);
    std::memcpy(&h[8], "WAVEfmt ", 8);
    put32(&h[16], 16);
    put16(&h[20], 1);
    put16(&h[22], static_cast<uint16_t>(channels));
    put32(&h[24], rate);
    put32(&h[28], rate * channels * 2);
    put16(&h[32], static_cast<uint16_t>(channels * 2));
    put16(&h[34], 16);
    std::memcpy(&h[36], "data", 4);
    put32(&h[40], dataBytes);
    return h;
}

// Zero channels or a zero rate is refused by open with -EINVAL. The writer's destructor closes the
// file on either return.
int writeWav(const std::string& file, const Wav& wav)
{
    WavWriter w;
    if (int r = w.open(file, wav.rate, wav.channels))
        return r;
    return w.append(wav.samples.data(), wav.channels ? wav.samples.size() / wav.channels : 0);
}

WavWriter::~WavWriter() { close(); }

// Starts a new file, dropping old contents, with a header that claims no data; it is a valid empty
// WAV until the first append. A file still open in this writer is closed first, even if the
// arguments are then refused.
int WavWriter::open(const std::string& file, unsigned rate, unsigned channels)
{
    close();
    if (channels == 0 || rate == 0)
        return -EINVAL;
    std::error_code ec;
    fs::create_directories(fs::path(file).parent_path(), ec);
    fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0)
        return -errno;
    channels_ = channels;
    dataBytes_ = 0;
    const auto h = wavHeader(rate, channels, 0);
    if (::pwrite(fd_, h.data(), h.size(), 0) != static_cast<ssize_t>(h.size())) {
        // Leaves the writer closed, so a later append gives -EBADF rather than adding samples
        // behind a broken header.
        close();
        return -EIO;
    }
    return 0;
}

// Adds the samples first and then corrects both size fields, so the header does not claim data
// that is not yet written. The first 480 stereo frames put 1920 bytes at offset 44, then 1956 at
// offset 4 and 1920 at offset 40.
int WavWriter::append(const int16_t* samples, size_t frames)
{
    if (fd_ < 0)
        return -EBADF;
    const size_t bytes = frames * channels_ * 2;
    if (dataBytes_ + bytes > kMaxData)
        return -EFBIG;
    // Samples are stored little-endian, as this machine holds them.
    if (::pwrite(fd_, samples, bytes, static_cast<off_t>(44 + dataBytes_)) != static_cast<ssize_t>(bytes))
        return -EIO;
    // Advanced only after a full write: if the samples fail, the next append starts again at the
    // same offset and overwrites the partial ones.
    dataBytes_ += bytes;
    uint8_t size[4];
    put32(size, static_cast<uint32_t>(36 + dataBytes_));
    if (::pwrite(fd_, size, 4, 4) != 4)
        return -EIO;
    put32(size, static_cast<uint32_t>(dataBytes_));
    if (::pwrite(fd_, size, 4, 40) != 4)
        return -EIO;
    return 0;
}

// Can be called repeatedly, as fd_ is -1 afterwards. There is no header to finish, because each
// successful append has already stored the sizes.
void WavWriter::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

}  // namespace boardaudio
