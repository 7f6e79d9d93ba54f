// PsFile: object life cycle, the data-file writer and the shared helpers.
#include "pscontainer/PsFile.h"

#include "PsInternal.h"
#include "pscontainer/PsFileIo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Upper bound for one write call. WriteData splits longer buffers, so 150000 bytes go out as
// 65536, 65536 and 18928.
constexpr uint32_t kWritePiece = 65536;

void CopyName(uint8_t* out, const char* name)
{
    // strncpy rules: zero after the text, no terminator when it fills the field.
    std::memset(out, 0, kPsNameLength);
    // A null name is accepted and leaves the field all zero.
    if (name != nullptr) {
        for (uint32_t i = 0; i < kPsNameLength && name[i] != '\0'; ++i) {
            out[i] = static_cast<uint8_t>(name[i]);
        }
    }
}

// Spreads a 33-bit timestamp over five bytes in groups of 3, 15 and 15 bits, each closed by a
// marker bit of 1. The prefix brings the high nibble and the first marker. With prefix 0x31, 90000
// becomes 31 00 05 BF 21, which PsDecodeTimestamp turns back into 90000.
void EncodeTimestamp(uint64_t ts, uint8_t prefix, uint8_t* out)
{
    out[0] = static_cast<uint8_t>(((ts >> 29) & 0x0E) | prefix);
    out[1] = static_cast<uint8_t>(ts >> 22);
    // Bit 14 of ts also lands in bit 0 here and is covered by the marker; the next byte carries
    // it.
    out[2] = static_cast<uint8_t>((ts >> 14) | 1);
    out[3] = static_cast<uint8_t>(ts >> 7);
    out[4] = static_cast<uint8_t>((ts << 1) | 1);
}

}  // namespace

// ---- Helpers -----------------------------------------------------------------

void PsEncodeSize24(int32_t size, uint8_t out[3])
{
    // Reset sets m_previousSize to -1, so a previous size that is not known yet is written as
    // three 0xFF bytes.
    if (size < 0) {
        out[0] = out[1] = out[2] = 0xFF;
        return;
    }
    // Bits 21-15, 14-11, 10-8 and 7-0 are laid around two fixed one bits, 0x80 and 0x08; higher
    // bits are dropped. 74565 (0x12345) gives 82 4B 45. The top value 0x3FFFFF gives the same
    // three 0xFF bytes as a negative size.
    const auto v = static_cast<uint32_t>(size);
    out[0] = static_cast<uint8_t>(0x80 | ((v >> 15) & 0x7F));
    out[1] = static_cast<uint8_t>((((v >> 11) & 0x0F) << 4) | 0x08 | ((v >> 8) & 0x07));
    out[2] = static_cast<uint8_t>(v & 0xFF);
}

int32_t PsDecodeSize24(const uint8_t in[3])
{
    // This test has to come before the unpacking, which would turn the same bytes into 4194303.
    if (in[0] == 0xFF && in[1] == 0xFF && in[2] == 0xFF) {
        return -1;
    }
    return static_cast<int32_t>(((in[0] & 0x7Fu) << 15) | ((in[1] >> 4u) << 11) |
                                ((in[1] & 0x07u) << 8) | in[2]);
}

// Seven bits of year since 2000, four of month, five of day, so years 2000 to 2127 fit. 2024-06-15
// gives 24 << 9 | 6 << 5 | 15 = 0x30CF.
uint16_t PsPackDate(uint32_t year, uint32_t month, uint32_t day)
{
    return static_cast<uint16_t>((((year - 2000u) & 0x7Fu) << 9) | ((month & 15u) << 5) | (day & 31u));
}

// Ids with either of the bits 0x30 set map to channels 0-15, the others to 16-31: 0xE3 gives 3 and
// 0xC2 gives 18. BuildMap uses the same test to choose the layout of a map entry.
uint8_t PsChannelOfStreamId(uint8_t streamId)
{
    return (streamId & 0x30) == 0 ? static_cast<uint8_t>(16 + (streamId & 0x0F))
                                  : static_cast<uint8_t>(streamId & 0x0F);
}

// Inverse of EncodeTimestamp. The prefix and the marker bits are masked or shifted out without
// being checked.
uint64_t PsDecodeTimestamp(const uint8_t in[5])
{
    return (static_cast<uint64_t>((in[0] >> 1) & 0x07) << 30) | (static_cast<uint64_t>(in[1]) << 22) |
           (static_cast<uint64_t>(in[2] >> 1) << 15) | (static_cast<uint64_t>(in[3]) << 7) |
           (static_cast<uint64_t>(in[4]) >> 1);
}

// ---- Life cycle --------------------------------------------------------------

PsFile::PsFile() = default;

// The result of Close is lost here, so a writer that must know whether its index was completed has
// to call Close itself first.
PsFile::~PsFile()
{
    Close();
}

// Puts the fields back to the state of an object with no file open. It overwrites m_index and
// m_data without closing them, so Close releases both before calling this.
void PsFile::Reset()
{
    m_index = nullptr;
    m_data = -1;
    m_writing = false;
    std::memset(m_image, 0, sizeof(m_image));
    m_imageLength = 0;
    std::memset(m_pending, 0, sizeof(m_pending));
    m_runs.clear();
    std::memset(m_streams, 0, sizeof(m_streams));
    std::memset(&m_header, 0, sizeof(m_header));
    m_previousSize = -1;
    m_position = 0;
    std::memset(m_counts, 0, sizeof(m_counts));
    std::memset(m_cache, 0, sizeof(m_cache));
    std::memset(m_cursor, 0, sizeof(m_cursor));
    std::memset(m_cacheRecord, 0, sizeof(m_cacheRecord));
    std::memset(m_cacheLoaded, 0, sizeof(m_cacheLoaded));
    std::memset(&m_current, 0, sizeof(m_current));
    m_indexBase = 0;
    m_dataStart = 0;
    m_scanStop = -1;
    m_scanFileSize = -1;
    std::memset(m_streamIds, 0, sizeof(m_streamIds));
    // clear() alone keeps the capacity; shrink_to_fit asks for the memory back, so a closed object
    // need not hold on to the lists of a long recording.
    m_all.clear();
    m_all.shrink_to_fit();
    for (auto& list : m_perChannel) {
        list.clear();
        list.shrink_to_fit();
    }
    std::memset(m_gop, 0, sizeof(m_gop));
    std::memset(m_names, 0, sizeof(m_names));
    m_currentChannel = 0;
}

// Close makes system calls of its own that can change errno, so the value belonging to the
// original failure is saved around it. The status passed in is returned, whatever Close reports.
int PsFile::CloseAfterFailure(int status)
{
    const int error = errno;
    Close();
    errno = error;
    return status;
}

// Finishes the index when writing, then releases both files even if a step failed. The first
// failure decides the result and errno; later ones do not replace it. Calling it with nothing open
// is harmless and returns kPsOk.
int PsFile::Close()
{
    int result = kPsOk;
    int error = 0;  // errno of the first failed step
    if (m_index != nullptr) {
        if (m_writing) {
            FlushRuns();
            // The header counts only the runs that reached the file.
            uint32_t written = 0;
            if (!m_runs.empty()) {
                if (SeekIndex(m_header.packetCount, 0) == kPsOk && fseeko(m_index, 0, SEEK_CUR) == 0) {
                    for (const auto& run : m_runs) {
                        if (std::fwrite(&run, sizeof(run), 1, m_index) != 1) {
                            break;
                        }
                        ++written;
                    }
                    // fwrite may have done no more than fill the stdio buffer, so an error can
                    // first show here. It is then unknown how many runs arrived, and none are
                    // counted.
                    if (std::fflush(m_index) != 0) {
                        written = 0;
                    }
                    if (written != m_runs.size()) {
                        result = kPsShortWrite;
                        error = errno;
                    }
                } else {
                    result = kPsSeekFailed;
                    error = errno;
                }
            }
            // The header has to follow the runs, because their count is known only now. After a
            // failed seek it is still written, with a run count of 0.
            m_header.runCount = written;
            const int header = WriteIndexHeader();
            if (result == kPsOk && header != kPsOk) {
                result = header;
                error = errno;
            }
        }
        // fclose flushes what stdio still buffers, so for a writer its failure can mean lost index
        // bytes. For a reader nothing is lost and the failure is ignored.
        if (std::fclose(m_index) != 0 && m_writing && result == kPsOk) {
            result = kPsShortWrite;
            error = errno;
        }
        m_index = nullptr;
    }
    if (m_data != -1) {
        if (::close(m_data) != 0 && m_writing && result == kPsOk) {
            result = kPsShortWrite;
            error = errno;
        }
        m_data = -1;
    }
    // This clears m_writing and m_header, which the steps above depend on, so it comes after them.
    // errno is set afterwards so that nothing in between can overwrite it.
    Reset();
    if (result != kPsOk) {
        errno = error;
    }
    return result;
}

// ---- Opening for writing -----------------------------------------------------

int PsFile::OpenWrite(const char* path, const PsFileInfo* fileInfo, int streamCount,
                      const PsStreamInfo* streams)
{
    Close();
    if (path == nullptr) {
        return kPsBadArgument;
    }
    // The index path is never cut short: a shortened name could clobber another file.
    const std::string indexPath = std::string(path) + "i";
    // O_TRUNC empties an existing data file at once, before it is known whether the index can be
    // opened.
    m_data = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_data == -1) {
        return CloseAfterFailure(kPsOpenFailed);
    }
    m_index = ps::OpenIndexFile(indexPath.c_str());
    if (m_index == nullptr) {
        return CloseAfterFailure(kPsOpenFailed);
    }
    // Set only when both files are open, as Close writes runs and a header for an object in
    // writing mode.
    m_writing = true;
    return WriteHeaders(fileInfo, streamCount, streams);
}

// Takes over files the caller has opened; Close will close both. With a descriptor of -1 the index
// stream is not taken over and stays with the caller.
int PsFile::OpenWrite(int descriptor, FILE* index, const PsFileInfo* fileInfo, int streamCount,
                      const PsStreamInfo* streams)
{
    Close();
    if (descriptor == -1) {
        return kPsOpenFailed;
    }
    // The descriptor belongs to this object from here on, even if the index turns out to be null;
    // the next Close or the destructor closes it.
    m_data = descriptor;
    if (index == nullptr) {
        return kPsOpenFailed;
    }
    m_index = index;
    m_writing = true;
    return WriteHeaders(fileInfo, streamCount, streams);
}

// Shared end of both OpenWrite forms. It writes the index header, then the pack header and the map
// to the data file, and keeps what WritePacket needs later: the image, the stream ids and each
// stream's class and index.
int PsFile::WriteHeaders(const PsFileInfo* fileInfo, int streamCount, const PsStreamInfo* streams)
{
    if (streamCount != kPsChannelCount || fileInfo == nullptr || streams == nullptr) {
        return kPsBadArgument;
    }

    std::memset(&m_header, 0, sizeof(m_header));
    m_header.version = 1;
    m_header.headerSize = sizeof(PsIndexHeader);
    m_header.streamRecordSize = sizeof(PsStreamRecord);
    m_header.packetRecordSize = sizeof(PsPacketRecord);
    m_header.streamCount = kPsChannelCount;
    m_header.runRecordSize = sizeof(PsIndexRecord);
    std::memset(m_streams, 0, sizeof(m_streams));
    for (int i = 0; i < kPsChannelCount; ++i) {
        m_streams[i].streamIndex = streams[i].streamIndex;
        m_streams[i].streamClass = streams[i].streamClass;
    }
    int result = WriteIndexHeader();
    if (result != kPsOk) {
        return CloseAfterFailure(result);
    }

    // The image is built in the member and not in a local buffer because WritePacket later reads
    // the class selector back from it.
    uint8_t* pack = m_image;
    std::memset(m_image, 0, sizeof(m_image));
    static const uint8_t kPackHeader[kPsPackHeaderSize] = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00,
                                                           0x04, 0x01, 0x00, 0x00, 0x03, 0xFA, 0xFF, 0xFF};
    std::memcpy(pack, kPackHeader, sizeof(kPackHeader));
    if (WriteData(pack, kPsPackHeaderSize) != kPsPackHeaderSize) {
        return CloseAfterFailure(kPsShortWrite);
    }

    if (fileInfo->extensionCount != 0) {
        return kPsBadArgument;
    }

    uint8_t* map = m_image + kPsPackHeaderSize;
    ps::BuildMap(map, *fileInfo, streams);
    if (WriteData(map, kPsMapSize) != kPsMapSize) {
        return CloseAfterFailure(kPsShortWrite);
    }
    m_imageLength = kPsHeaderImageSize;

    // The offset is asked for, not assumed to be kPsHeaderImageSize, since a descriptor handed in
    // by the caller may not have started at 0.
    const off_t start = ::lseek(m_data, 0, SEEK_CUR);
    if (start < 0) {
        return CloseAfterFailure(kPsSeekFailed);
    }
    m_dataStart = start;
    for (int i = 0; i < kPsChannelCount; ++i) {
        m_streamIds[i] = streams[i].streamId;
    }
    std::memset(m_pending, 0, sizeof(m_pending));
    m_runs.clear();
    return kPsOk;
}

namespace ps {

void BuildMap(uint8_t* map, const PsFileInfo& fileInfo, const PsStreamInfo* streams)
{
    std::memset(map, 0, kPsMapSize);
    map[0] = 0x00;
    map[1] = 0x00;
    map[2] = 0x01;
    map[3] = 0xBC;
    PutBe16(map + 4, kMapLength);
    map[6] = 0xE2;
    map[7] = 0xFF;
    PutBe16(map + 8, kMapInfoLength);
    std::memset(map + 10, 0xFF, 8);
    map[18] = fileInfo.classSelector;
    std::memcpy(map + 19, fileInfo.opaque3, 3);
    std::memcpy(map + 22, fileInfo.opaque16, 16);
    CopyName(map + 38, fileInfo.name);
    map[70] = 0x02;
    map[71] = fileInfo.extensionCount;
    // The info block begins after the two-byte length at offset 8, so the entry table's own length
    // field sits at 10 + kMapInfoLength and the first entry two bytes later.
    const uint32_t esMap = 10 + kMapInfoLength;
    PutBe16(map + esMap, kPsChannelCount * kMapEntrySize);
    for (int i = 0; i < kPsChannelCount; ++i) {
        const PsStreamInfo& s = streams[i];
        uint8_t* e = map + esMap + 2 + kMapEntrySize * i;
        e[0] = s.streamType;
        e[1] = s.streamId;
        // The length leaves out the entry's first four bytes: type, id and this field.
        PutBe16(e + 2, kMapEntrySize - 4);
        if ((s.streamId & 0x30) != 0) {
            e[4] = s.width;
            e[5] = s.height;
            e[6] = 0xFF;
            e[7] = 0xFF;
        } else {
            PutBe16(e + 4, s.samplesPerBuffer);
            PutBe16(e + 6, s.sampleRate);
            // The flag shares the low byte of the sample rate, so it has to be set after the rate
            // is stored: 8000 (0x1F40) becomes 0x1F48.
            if (s.audioFlag) {
                e[7] |= 0x08;
            }
        }
        std::memcpy(e + 8, s.opaque2, 2);
        std::memcpy(e + 10, s.opaque16, 16);
        CopyName(e + 26, s.name);
    }
    if (kMapHasCrc) {
        // The checksum covers everything before its own four bytes, so it must be computed after
        // the last field is filled in.
        const uint32_t crcAt = kPsMapSize - 4;
        PutBe32(map + crcAt, Crc32Mpeg(map, crcAt));
    }
}

// Works from the highest bit down, starts from all ones and has no final inversion. Running it
// over data followed by its big-endian checksum therefore gives 0. Empty input gives 0xFFFFFFFF.
uint32_t Crc32Mpeg(const uint8_t* data, size_t size)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

}  // namespace ps

// ---- Packets -----------------------------------------------------------------

int PsFile::WritePacket(PsPacketInfo* packet)
{
    if (packet == nullptr || !m_writing || m_data == -1) {
        return kPsBadArgument;
    }
    if (packet->channel >= kPsChannelCount) {
        return kPsBadArgument;
    }
    const uint16_t channel = packet->channel;

    if (packet->packetBuffer != nullptr && packet->formattedSize != 0) {
        // Pre-formatted packet: the caller's buffer already holds the 32-byte header.
        const uint32_t size = packet->formattedSize;
        if (size < ps::kPacketHeaderSize) {
            return kPsBadArgument;
        }
        // The header is patched in a copy, so the caller's buffer stays unchanged. The stream id,
        // class and index come from what OpenWrite was given; the flags are OR-ed in and cannot
        // clear bits already set.
        uint8_t header[ps::kPacketHeaderSize];
        std::memcpy(header, packet->packetBuffer, sizeof(header));
        header[3] = m_streamIds[channel];
        header[27] |= packet->flags & 0xE0;
        header[28] = static_cast<uint8_t>(0xC0 | (m_streams[channel].streamClass & 3) << 4 |
                                          (m_streams[channel].streamIndex & 0x0F));
        // When the top three bits are 110, the low five give the number of zero bytes to append, 0
        // to 31. formattedSize does not include them, so they are added for the limit and the
        // index.
        const uint32_t stuffing = (header[29] & 0xE0) == 0xC0 ? (header[29] & 0x1F) : 0;
        if (static_cast<uint64_t>(size) + stuffing >= kPsMaxPacketSize) {
            return kPsBadArgument;
        }
        PendingIndex pending{};
        int result = PrepareIndex(header, size + stuffing, -1, &pending);
        if (result != kPsOk) {
            return result;
        }
        int64_t start = 0;
        result = WritePacketBytes(header, sizeof(header), packet->packetBuffer + sizeof(header),
                                  size - static_cast<uint32_t>(sizeof(header)), stuffing, &start);
        if (result != kPsOk) {
            return result;
        }
        result = CommitIndex(pending);
        if (result != kPsOk) {
            RollbackData(start);
        }
        return result;
    }

    const uint64_t extraLength = packet->extraDataLength;
    // The packed length plus 11 goes into a seven-bit field at header[20], hence the limit of 127.
    // 87 extra bytes pack to 116 and just fit; 88 pack to 117 and are refused.
    const uint64_t packed = 4 * extraLength / 3;
    if (packed + 11 > 127) {
        return kPsBadArgument;
    }
    if (packet->dataSize != 0 && packet->data == nullptr) {
        return kPsBadArgument;
    }
    const auto p = static_cast<uint32_t>(packed);
    const uint64_t d = packet->dataSize;
    // Pads extra data and payload to a multiple of 32: p = 4 and d = 100 need 24 bytes, for a
    // total of 160. The outer modulo turns 32 into 0, so the count fits the five bits of
    // header[29].
    const auto stuffing = static_cast<uint32_t>((32 - ((p + d) % 32)) % 32);
    const uint32_t headerSize = ps::kPacketHeaderSize + p;
    const uint64_t total = headerSize + d + stuffing;
    if (total >= kPsMaxPacketSize) {
        return kPsBadArgument;
    }
    const auto t = static_cast<uint32_t>(total);

    const uint32_t ms =
        ((packet->hour * 60u + packet->minute) * 60u + packet->second) * 1000u + packet->millisecond;
    // Time of day in 90 kHz ticks: 01:00:00.500 is 3600500 ms, or 324045000. The last millisecond
    // of a day gives 7775999910, which fits 33 bits but not 32, so the product must be 64-bit.
    const uint64_t dts = static_cast<uint64_t>(ms) * 90u;
    const uint64_t pts = (static_cast<uint64_t>(ms) + packet->ptsOffset) * 90u;
    const uint16_t date = PsPackDate(packet->year, packet->month, packet->day);
    const uint8_t classSelector = m_image[kPsPackHeaderSize + 18];
    // With the top bit of the class selector set, each packet brings its own class; otherwise the
    // selector's low two bits apply to all packets of the file.
    const uint8_t packetClass = (classSelector & 0x80) ? packet->packetClass : (classSelector & 3);

    uint8_t header[ps::kPacketHeaderSize + 127] = {};
    header[0] = 0x00;
    header[1] = 0x00;
    header[2] = 0x01;
    header[3] = m_streamIds[channel];
    // The length counts what follows these first six bytes: 154 for a packet of 160. The field
    // keeps only 16 bits; the size at header + 24 has room for 22.
    ps::PutBe16(header + 4, static_cast<uint16_t>((t - 6) & 0xFFFF));
    header[6] = 0x80;
    header[7] = 0xC1;
    // Counts the bytes from header[9] to the end of the extra data. The count in header[20] does
    // the same from header[21], hence 11 + p.
    header[8] = static_cast<uint8_t>(23 + p);
    EncodeTimestamp(pts, 0x31, header + 9);
    EncodeTimestamp(dts, 0x11, header + 14);
    header[19] = 0x0F;
    header[20] = static_cast<uint8_t>(0x80 | (11 + p));
    PsEncodeSize24(m_previousSize, header + 21);
    PsEncodeSize24(static_cast<int32_t>(t), header + 24);
    header[27] = static_cast<uint8_t>((packet->flags & 0xE0) | 0x1C | (packet->frameType & 3));
    header[28] = static_cast<uint8_t>(0xC0 | (packetClass & 3) << 4 | (packet->streamIndex & 0x0F));
    header[29] = static_cast<uint8_t>(0xC0 | stuffing);
    // The date goes in low byte first, unlike the big-endian length at header + 4.
    header[30] = static_cast<uint8_t>(date & 0xFF);
    header[31] = static_cast<uint8_t>(date >> 8);
    if (packet->extraData != nullptr) {
        // Every whole group of three bytes becomes four; the rest of the area stays zero.
        const uint8_t* in = packet->extraData;
        uint8_t* out = header + ps::kPacketHeaderSize;
        for (uint64_t g = 0; g < extraLength / 3; ++g, in += 3, out += 4) {
            out[0] = in[0];
            out[1] = static_cast<uint8_t>(in[1] | 0x01);
            out[2] = static_cast<uint8_t>(((in[1] << 7) | (in[2] >> 1)) & 0xFF);
            out[3] = 0x01;
        }
    }

    PendingIndex pending{};
    int result = PrepareIndex(header, t, -1, &pending);
    if (result != kPsOk) {
        return result;
    }
    int64_t start = 0;
    result = WritePacketBytes(header, headerSize, packet->data, packet->dataSize, stuffing, &start);
    if (result != kPsOk) {
        return result;
    }
    result = CommitIndex(pending);
    if (result != kPsOk) {
        RollbackData(start);
    }
    return result;
}

// Writes a finished packet exactly as given: no header byte is patched here and no stuffing is
// added, so size has to cover the whole packet.
int PsFile::WriteFormattedPacket(uint8_t* buffer, uint32_t size)
{
    if (buffer == nullptr || size < ps::kPacketHeaderSize) {
        return kPsBadArgument;
    }
    PendingIndex pending{};
    int result = PrepareIndex(buffer, size, -1, &pending);
    if (result != kPsOk) {
        return result;
    }
    int64_t start = 0;
    result = WritePacketBytes(buffer, size, nullptr, 0, 0, &start);
    if (result != kPsOk) {
        return result;
    }
    result = CommitIndex(pending);
    if (result != kPsOk) {
        RollbackData(start);
    }
    return result;
}

// Writes header, payload and stuffing from the current end of the data. The start offset goes back
// to the caller, who needs it to undo the packet if CommitIndex fails.
int PsFile::WritePacketBytes(const uint8_t* header, uint32_t headerSize, const uint8_t* data,
                             uint32_t dataSize, uint32_t stuffing, int64_t* startOut)
{
    const off_t start = ::lseek(m_data, 0, SEEK_CUR);
    if (start < 0) {
        return kPsSeekFailed;
    }
    *startOut = start;
    static const uint8_t kZeros[32] = {};
    if (WriteData(header, headerSize) != headerSize ||
        (dataSize != 0 && WriteData(data, dataSize) != dataSize) ||
        (stuffing != 0 && WriteData(kZeros, stuffing) != stuffing)) {
        // A packet is either whole in the data file or not there at all.
        RollbackData(start);
        return kPsShortWrite;
    }
    return kPsOk;
}

// ftruncate does not move the file position. Without the seek, the next packet would be written
// past the new end and leave a gap of zeros.
int PsFile::RollbackData(int64_t end)
{
    if (::ftruncate(m_data, end) != 0 || ::lseek(m_data, end, SEEK_SET) < 0) {
        return kPsSeekFailed;
    }
    return kPsOk;
}

// Returns size when all bytes went out. After a failure it returns the smaller count already
// written, or the result of the failing call if there was none, so callers compare the result with
// size.
int64_t PsFile::WriteData(const void* buffer, uint32_t size)
{
    if (size == 0) {
        return 0;
    }
    if (m_data == -1 || buffer == nullptr) {
        return -1;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    uint32_t written = 0;
    while (written < size) {
        const uint32_t piece = std::min(size - written, kWritePiece);
        const ssize_t n = ps::WriteFile(m_data, bytes + written, piece);
        // A signal arrived before any byte was written; the same piece is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return written != 0 ? written : n;
        }
        written += static_cast<uint32_t>(n);
    }
    return written;
}
