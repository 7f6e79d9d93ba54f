// 16-bit PCM WAV files: read whole, written whole, or grown frame by frame.
#include "boardaudio/audio.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace fs = std::filesystem;

namespace boardaudio {
namespace {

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

constexpr uint32_t kMaxData = 0xFFFFFFFFu - 36;

}  // namespace

bool readWav(const std::string& file, Wav& out, std::string* error)
{
    auto fail = [error](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return fail("cannot open " + file);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        return fail(file + " is not a WAV file");
    bool haveFormat = false;
    Wav w;
    size_t pos = 12;
    while (pos + 8 <= b.size()) {
        const uint32_t size = le32(&b[pos + 4]);
        const size_t body = pos + 8;
        const size_t avail = b.size() - body;
        if (std::memcmp(&b[pos], "fmt ", 4) == 0) {
            if (size < 16 || size > avail)
                return fail(file + ": bad format chunk");
            uint16_t tag = le16(&b[body]);
            if (tag == 0xFFFE && size >= 40)
                tag = le16(&b[body + 24]);  // extensible: the sub-format's tag
            w.channels = le16(&b[body + 2]);
            w.rate = le32(&b[body + 4]);
            const uint16_t bits = le16(&b[body + 14]);
            if (tag != 1 || bits != 16)
                return fail(file + ": only 16-bit PCM is played");
            if (w.channels == 0 || w.rate == 0)
                return fail(file + ": no channels or no rate");
            haveFormat = true;
        } else if (std::memcmp(&b[pos], "data", 4) == 0) {
            if (!haveFormat)
                return fail(file + ": data before the format");
            // A writer that was cut short leaves a size beyond the end: take what is there.
            const size_t n = (size < avail ? size : avail) / 2;
            w.samples.resize(n - n % w.channels);
            for (size_t i = 0; i < w.samples.size(); ++i)
                w.samples[i] = static_cast<int16_t>(le16(&b[body + 2 * i]));
            out = std::move(w);
            return true;
        }
        if (size > avail)
            break;
        pos = body + size + (size & 1);
    }
    return fail(file + ": no " + (haveFormat ? "data" : "format") + " chunk");
}

std::vector<uint8_t> wavHeader(unsigned rate, unsigned channels, uint32_t dataBytes)
{
    std::vector<uint8_t> h(44, 0);
    std::memcpy(&h[0], "RIFF", 4);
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

int writeWav(const std::string& file, const Wav& wav)
{
    WavWriter w;
    if (int r = w.open(file, wav.rate, wav.channels))
        return r;
    return w.append(wav.samples.data(), wav.channels ? wav.samples.size() / wav.channels : 0);
}

WavWriter::~WavWriter() { close(); }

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
        close();
        return -EIO;
    }
    return 0;
}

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

void WavWriter::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

}  // namespace boardaudio
