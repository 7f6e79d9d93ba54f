// PsFile: reading a recording in index mode or scan mode.
#include "pscontainer/PsFile.h"

#include "PsInternal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens a recording and serves its file details, time ranges and packets. The open calls lead to
// ReadIndex, which loads the index if there is one and reads the pack header and map into m_image;
// without an index, ScanData walks the data and builds the same kind of records in memory. Most
// queries then branch on whether m_index is null. Packet reads find a record by channel, by
// overall number or within a channel set, and pass it to ReadPacketAt, which fetches and checks
// the bytes. Cursors kept between calls make sequential reading cheap.
constexpr size_t kReserveAll = 65536;
constexpr size_t kReservePerChannel = 4096;
// 24 * 60 * 60 * 1000 milliseconds.
constexpr uint32_t kDayMs = 86400000;

// Reads exactly size bytes at the descriptor's position; false on a short read.
bool ReadFull(int fd, void* buffer, size_t size)
{
    auto* p = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < size) {
        // read may return fewer bytes than asked, so the loop goes on from what has arrived. An
        // interrupted call is repeated, while end of file and other errors both end in false.
        const ssize_t n = ::read(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Like ReadFull, but at a given offset and without moving the descriptor's position, so ScanData
// can walk the file while the position ReadIndex set stays put.
bool PreadFull(int fd, void* buffer, size_t size, off_t offset)
{
    auto* p = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, p + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

time_t CreationTime(int fd)
{
    struct statx sx {};
    // An empty path with AT_EMPTY_PATH queries the descriptor itself. File systems that keep no
    // birth time leave STATX_BTIME out of the mask, and the modification time stands in. A failed
    // call gives 0, the start of 1970.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME, &sx) == 0) {
        return (sx.stx_mask & STATX_BTIME) ? static_cast<time_t>(sx.stx_btime.tv_sec)
                                           : static_cast<time_t>(sx.stx_mtime.tv_sec);
    }
    return 0;
}

// Calendar time as a packed date and milliseconds since midnight (UTC).
void BreakDown(time_t t, uint32_t subMs, uint16_t* date, uint32_t* time)
{
    // The result is UTC and does not depend on the local zone. For 12:34:56 and subMs 789 the time
    // is 45296 * 1000 + 789 = 45296789.
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) {
        *date = 0;
        *time = 0;
        return;
    }
    *date = PsPackDate(static_cast<uint32_t>(tm.tm_year + 1900), static_cast<uint32_t>(tm.tm_mon + 1),
                       static_cast<uint32_t>(tm.tm_mday));
    *time = ((static_cast<uint32_t>(tm.tm_hour) * 60 + static_cast<uint32_t>(tm.tm_min)) * 60 +
             static_cast<uint32_t>(tm.tm_sec)) * 1000 + subMs;
}

void RunTime(uint16_t date, uint32_t time, std::tm* out)
{
    if (time >= kDayMs) {
        time -= kDayMs;
        date = static_cast<uint16_t>(date + 1);
    }
    std::memset(out, 0, sizeof(*out));
    out->tm_sec = static_cast<int>(time / 1000 % 60);
    out->tm_min = static_cast<int>(time / 60000 % 60);
    out->tm_hour = static_cast<int>(time / 3600000 % 24);
    out->tm_mday = date & 31;
    // std::tm counts months from 0 and years from 1900, while the packed date counts months from 1
    // and years from 2000. Packed 12399 (24 << 9 | 3 << 5 | 15) gives tm_year 124, tm_mon 2 and
    // tm_mday 15.
    out->tm_mon = ((date >> 5) & 15) - 1;
    out->tm_year = (date >> 9) + 100;
    // The weekday and day of the year are not worked out; -1 marks them as unset.
    out->tm_wday = -1;
    out->tm_yday = -1;
    out->tm_isdst = 0;
}

}  // namespace

void PsDecodeDateTime(PsPacketInfo* info, uint16_t date, uint32_t time)
{
    if (time >= kDayMs) {
        time -= kDayMs;
        date = static_cast<uint16_t>(date + 1);
    }
    info->timeOfDay = time;
    info->packedDate = date;
    // The year sits in the bits above 8, the month in bits 5 to 8 and the day in the low five:
    // 12399 decodes to 2024, 3 and 15.
    info->year = static_cast<uint16_t>((date >> 9) + 2000);
    info->month = (date >> 5) & 15;
    info->day = date & 31;
    info->hour = time / 3600000 % 24;
    info->minute = time / 60000 % 60;
    info->second = time / 1000 % 60;
    info->millisecond = time % 1000;
}

void PsRecordToPacketInfo(PsPacketInfo* info, const PsPacketRecord* record)
{
    info->channel = record->channel;
    info->frameType = record->frameByte & 3;
    // Undoes the split made when the record was built: sizeHigh = 1 and size32 = 3 give 2097152 +
    // 96 = 2097248. One bit of sizeHigh is used, so sizes stay below 4 MiB.
    info->formattedSize = static_cast<uint32_t>(record->sizeHigh & 1) << 21 | static_cast<uint32_t>(record->size32) << 5;
    info->gopPosition = record->gopPosition;
    PsDecodeDateTime(info, record->date, record->time);
    // streamByte holds the class in bits 4 and 5 and the index in the low four, so 0x23 means
    // class 2, index 3.
    info->packetClass = (record->streamByte >> 4) & 3;
    info->streamIndex = record->streamByte & 0x0F;
    info->flags = record->frameByte & 0xE0;
}

// ---- Opening -----------------------------------------------------------------

int PsFile::OpenRead(const char* path)
{
    return OpenRead(path, 0, 0);
}

int PsFile::OpenRead(const char* path, int64_t dataOffset, int64_t indexBase)
{
    Close();
    if (path == nullptr) {
        return kPsBadArgument;
    }
    // A nonzero indexBase says that the index lies inside the data file itself, so the same path
    // is opened twice. Otherwise the index is a neighbour whose name has an "i" added: "rec" goes
    // with "reci".
    const std::string indexPath = indexBase != 0 ? std::string(path) : std::string(path) + "i";
    m_data = ::open(path, O_RDONLY | O_CLOEXEC);
    if (m_data == -1) {
        Close();
        return kPsOpenFailed;
    }
    m_index = std::fopen(indexPath.c_str(), "rb");  // no index: scan mode
    m_writing = false;
    return ReadIndex(dataOffset, indexBase);
}

// For callers that already hold open handles. A null index selects scan mode. With a descriptor of
// -1 neither handle is taken over.
int PsFile::OpenRead(int descriptor, FILE* index, int64_t dataOffset, int64_t indexBase)
{
    Close();
    if (descriptor == -1) {
        return kPsOpenFailed;
    }
    m_data = descriptor;
    m_index = index;
    m_writing = false;
    return ReadIndex(dataOffset, indexBase);
}

// Only opens the two files; no header or map is read. In write mode both files are emptied. In
// read mode a missing index is accepted and m_index stays null.
int PsFile::OpenRaw(const char* dataPath, const char* indexPath, bool write)
{
    if (dataPath == nullptr || indexPath == nullptr) {
        return kPsBadArgument;
    }
    // Files of an earlier open are closed rather than leaked.
    if (m_index != nullptr) {
        std::fclose(m_index);
        m_index = nullptr;
    }
    if (m_data != -1) {
        ::close(m_data);
        m_data = -1;
    }
    m_data = write ? ::open(dataPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                   : ::open(dataPath, O_RDONLY | O_CLOEXEC);
    if (m_data == -1) {
        return kPsOpenFailed;
    }
    // Writing needs read access as well, because PrepareIndex reads a channel's last record back
    // to link it.
    m_index = std::fopen(indexPath, write ? "w+b" : "rb");
    if (m_index == nullptr && write) {
        return kPsOpenFailed;
    }
    m_writing = write;
    return kPsOk;
}

int PsFile::ReadIndex(int64_t dataOffset, int64_t indexBase)
{
    if (m_index != nullptr) {
        m_indexBase = indexBase;
        if (PsSeekFile(m_index, indexBase) != kPsOk) {
            return kPsSeekFailed;
        }
        if (std::fread(&m_header, sizeof(m_header), 1, m_index) != 1) {
            Close();
            return kPsShortRead;
        }
        // Records are read straight into structs, so their sizes must match exactly. The limit on
        // streamCount keeps the next fread inside m_streams.
        if (m_header.version == 0 || m_header.headerSize != sizeof(PsIndexHeader) ||
            m_header.streamRecordSize != sizeof(PsStreamRecord) ||
            m_header.packetRecordSize != sizeof(PsPacketRecord) || m_header.streamCount > kPsChannelCount) {
            Close();
            return kPsBadArgument;
        }
        if (m_header.streamCount != 0 &&
            std::fread(m_streams, sizeof(PsStreamRecord), m_header.streamCount, m_index) != m_header.streamCount) {
            Close();
            return kPsShortRead;
        }
        // A count of zero means either an empty recording or an index whose header was not
        // completed; RecoverIndex handles both, finding no records in the first case.
        if (m_header.packetCount == 0) {
            RecoverIndex();
        }
        m_position = 0;
        std::memset(m_counts, 0, sizeof(m_counts));
        // Places the cursor of ReadPacketOfSet on record 0. m_counts includes the record the
        // cursor stands on, hence 1 and not 0 for its channel.
        if (m_header.packetCount != 0) {
            PsPacketRecord first{};
            const int result = ReadRecord(0, &first);
            if (result == kPsSeekFailed) {
                return result;
            }
            if (result != kPsOk) {
                Close();
                return result;
            }
            m_counts[first.channel] = 1;
            m_currentChannel = first.channel;
            m_current = first;
        }
    }

    if (dataOffset < 0 || ::lseek(m_data, dataOffset, SEEK_SET) < 0) {
        return kPsSeekFailed;
    }
    if (!ReadFull(m_data, m_image, kPsPackHeaderSize)) {
        Close();
        return kPsShortRead;
    }
    m_imageLength = kPsPackHeaderSize;
    // 0xBA is the start code of an MPEG pack header. The 0xBC map must follow it, and its first 6
    // bytes are read alone because they carry the length of the rest.
    if (ps::HasStartCode(m_image) && m_image[3] == 0xBA) {
        uint8_t* map = m_image + kPsPackHeaderSize;
        if (!ReadFull(m_data, map, 6)) {
            Close();
            return kPsShortRead;
        }
        // The map must be one and must fit the header image; nothing here writes a larger one.
        const uint32_t length = ps::GetBe16(map + 4);
        if (!ps::HasStartCode(map) || map[3] != 0xBC || length > kPsMapSize - 6) {
            Close();
            return kPsBadArgument;
        }
        if (!ReadFull(m_data, map + 6, length)) {
            Close();
            return kPsShortRead;
        }
        m_imageLength = kPsPackHeaderSize + 6 + length;
        // Packets begin right after the map, and record positions count from here.
        const off_t start = ::lseek(m_data, 0, SEEK_CUR);
        if (start < 0) {
            return kPsSeekFailed;
        }
        m_dataStart = start;
    } else {
        // Without a pack header the bytes just read already belong to the packets, so the data
        // starts at dataOffset and the descriptor goes back there.
        m_dataStart = dataOffset;
        if (::lseek(m_data, dataOffset, SEEK_SET) < 0) {
            return kPsSeekFailed;
        }
    }
    if (m_index != nullptr) {
        return kPsOk;
    }
    return ScanData();
}

// Rebuilds the stream table, header totals and runs by reading the records in order. It expects
// packetCount to be 0 on entry, since AddRecordToHeader counts up from there. The result stays in
// memory; nothing is written to the file.
int PsFile::RecoverIndex()
{
    // An index that was never closed: its records are current, its header and table are not.
    std::memset(m_pending, 0, sizeof(m_pending));
    for (auto& s : m_streams) {
        s.count = s.first = s.last = 0;
        s.firstDate = s.lastDate = 0;
        s.firstTime = s.lastTime = 0;
        s.flags = 0;
    }
    PsPacketRecord r{};
    // Stops at the first record that is cut short or invalid. An all-zero record counts as invalid
    // because both of its links are 0.
    for (uint32_t n = 0; n != kPsNoRecord && ReadRecord(n, &r) == kPsOk; ++n) {
        PsStreamRecord& s = m_streams[r.channel];
        if (s.count++ == 0) {
            s.first = n;
            s.firstDate = r.date;
            s.firstTime = r.time;
            s.streamClass = (r.streamByte >> 4) & 3;
            s.streamIndex = r.streamByte & 0x0F;
            s.flags = r.frameByte & 0xE0;
        }
        s.last = n;
        s.lastDate = r.date;
        s.lastTime = r.time;
        s.flags |= r.frameByte & 0xE0;
        AddRecordToHeader(r);
        UpdateRun(&r);
    }
    // Runs still open at the last record would otherwise be missing from m_runs, where GetRun
    // looks once the header's own runs are used up.
    FlushRuns();
    return kPsOk;
}

// Builds m_all and m_perChannel from the packet headers alone, skipping over the payloads. An
// empty result is still kPsOk; callers learn of it from the packet counts.
int PsFile::ScanData()
{
    const time_t created = CreationTime(m_data);
    struct stat st {};
    if (::fstat(m_data, &st) != 0) {
        return kPsSeekFailed;
    }
    const int64_t fileSize = st.st_size;
    m_all.reserve(kReserveAll);
    for (auto& list : m_perChannel) {
        list.reserve(kReservePerChannel);
    }
    int64_t p = m_dataStart;
    uint8_t h[ps::kPacketHeaderSize];
    // The scan ends quietly at the first packet that is not whole and well-formed.
    while (p + static_cast<int64_t>(sizeof(h)) <= fileSize && PreadFull(m_data, h, sizeof(h), p)) {
        if (!ps::HasStartCode(h)) {
            break;
        }
        const int32_t size = PsDecodeSize24(h + 24);
        // The minimum size also guarantees progress: a size of 0 would leave p on the same header
        // forever.
        if (size < static_cast<int32_t>(ps::kPacketHeaderSize) || size % 32 != 0 || p + size > fileSize) {
            break;
        }
        // The links stay 0, as scan mode finds packets through the vectors and does not follow
        // chains.
        PsPacketRecord r{};
        r.channel = PsChannelOfStreamId(h[3]);
        r.frameByte = h[27];
        r.streamByte = h[28];
        r.size32 = static_cast<uint16_t>(size >> 5);
        r.sizeHigh = static_cast<uint8_t>(size >> 21);
        r.position = static_cast<uint32_t>((p - m_dataStart) / 32);
        // Must be stored before the next packet of this channel, because NextGop counts on from
        // the stored value.
        m_gop[r.channel] = NextGop(r.channel, h[27]);
        r.gopPosition = m_gop[r.channel];

        const uint64_t dts = PsDecodeTimestamp(h + 14);
        // The part of the timestamp below one second: 225000 ticks are 2500 ms, which leaves 500.
        const uint32_t subMs = static_cast<uint32_t>(dts / 90 % 1000);
        // All ones means that the packet carries no date, so the timestamp is taken as time since
        // the file was created. This test must come first, because 0xFF would also pass the 0x80
        // test below.
        if (h[28] == 0xFF && h[29] == 0xFF && h[30] == 0xFF && h[31] == 0xFF) {
            BreakDown(created + static_cast<time_t>(dts / 90000), subMs, &r.date, &r.time);
        } else if (h[28] & 0x80) {
            // Here the packet holds a packed date and the timestamp is the time of day, the same
            // reading that PrepareIndex uses.
            r.date = static_cast<uint16_t>(h[30] | h[31] << 8);
            r.time = static_cast<uint32_t>(dts / 90);
        } else {
            // Otherwise the four bytes are seconds since 1970, low byte first, and the timestamp
            // adds only the milliseconds.
            const uint32_t seconds = static_cast<uint32_t>(h[28]) | static_cast<uint32_t>(h[29]) << 8 |
                                     static_cast<uint32_t>(h[30]) << 16 | static_cast<uint32_t>(h[31]) << 24;
            BreakDown(static_cast<time_t>(seconds), subMs, &r.date, &r.time);
        }
        p += size;
        m_all.push_back(r);
        m_perChannel[r.channel].push_back(r);
    }
    // If m_scanStop is below m_scanFileSize, the bytes in between did not form a whole packet.
    m_scanStop = p;
    m_scanFileSize = fileSize;
    m_position = 0;
    std::memset(m_counts, 0, sizeof(m_counts));
    // The same starting state that ReadIndex sets up from record 0.
    if (!m_all.empty()) {
        m_counts[m_all[0].channel] = 1;
        m_currentChannel = m_all[0].channel;
        m_current = m_all[0];
    }
    return kPsOk;
}

// ---- Information -------------------------------------------------------------

int PsFile::GetFileInfo(PsFileInfo* info)
{
    if (info == nullptr) {
        return kPsBadArgument;
    }
    const uint8_t* map = m_image + kPsPackHeaderSize;
    // Counts the map bytes actually read, including its 6-byte start. It is 0 for a recording
    // without a map, which makes the check below refuse the call.
    const uint32_t mapRead = m_imageLength > kPsPackHeaderSize ? m_imageLength - kPsPackHeaderSize : 0;
    const uint32_t infoLength = ps::GetBe16(map + 8);
    // The info block must lie inside the map that was read.
    if (infoLength < 28 || 10 + infoLength > mapRead) {
        return kPsBadArgument;
    }
    *info = PsFileInfo{};
    info->classSelector = map[18];
    std::memcpy(info->opaque3, map + 19, 3);
    std::memcpy(info->opaque16, map + 22, 16);
    if (infoLength >= 70) {
        std::memcpy(m_names[0], map + 38, kPsNameLength);
        m_names[0][kPsNameLength] = '\0';
        // The name points into this object, so it lasts no longer than the reader, and the next
        // call writes over it.
        info->name = m_names[0];
    }
    info->extensionCount = infoLength >= 72 ? map[71] : 0;
    return kPsOk;
}

int PsFile::GetStreamInfo(uint32_t stream, PsStreamInfo* info)
{
    const uint8_t* map = m_image + kPsPackHeaderSize;
    if (info == nullptr || map[3] != 0xBC || stream >= kPsChannelCount) {
        return kPsBadArgument;
    }
    const uint32_t mapRead = m_imageLength > kPsPackHeaderSize ? m_imageLength - kPsPackHeaderSize : 0;
    const uint32_t infoLength = ps::GetBe16(map + 8);
    // Two more bytes, the length of the entry list, lie between the info block and the first
    // entry. With an info block of 90 the entries start at 102.
    const uint64_t entries = 10 + static_cast<uint64_t>(infoLength) + 2;
    if (entries + 4 > mapRead) {
        return kPsBadArgument;
    }
    // The first entry's size is used for all of them. At 58 bytes each, with entries starting at
    // 102, stream 16 is found at 102 + 58 * 16 = 1030.
    const uint64_t entrySize = ps::GetBe16(map + entries + 2) + 4;
    const uint64_t at = entries + entrySize * stream;
    // Every byte looked at must lie inside the map that was read.
    if (at + std::max<uint64_t>(entrySize, 8) > mapRead) {
        return kPsBadArgument;
    }
    const uint8_t* e = map + at;
    *info = PsStreamInfo{};
    info->streamType = e[0];
    info->streamId = e[1];
    // Streams below 16 carry a picture size in bytes 4 and 5; the others carry audio settings
    // there.
    if (stream < 16) {
        info->width = e[4];
        info->height = e[5];
    } else {
        info->samplesPerBuffer = static_cast<uint16_t>(ps::GetBe16(e + 4));
        // A rate field of all ones or all zeros counts as not given and falls back to 8000.
        if ((e[6] == 0xFF && e[7] == 0xFF) || (e[6] == 0x00 && e[7] == 0x00)) {
            info->sampleRate = 8000;
            info->audioFlag = 0;
        } else {
            // Bit 3 of the low byte is a flag and not part of the rate: 0x1F48 gives 0x1F40 = 8000
            // with audioFlag 1.
            info->sampleRate = static_cast<uint16_t>(e[6] << 8 | (e[7] & 0xF7));
            info->audioFlag = (e[7] >> 3) & 1;
        }
    }
    if (entrySize >= 26) {
        std::memcpy(info->opaque2, e + 8, 2);
        std::memcpy(info->opaque16, e + 10, 16);
    }
    if (entrySize >= 58) {
        char* name = m_names[1 + stream];
        std::memcpy(name, e + 26, kPsNameLength);
        name[kPsNameLength] = '\0';
        info->name = name;
    }
    // These three come from the index's stream table and not from the map; ScanData does not fill
    // them.
    info->streamIndex = m_streams[stream].streamIndex;
    info->flags = m_streams[stream].flags;
    info->streamClass = m_streams[stream].streamClass;
    return kPsOk;
}

int PsFile::GetRun(uint32_t run, PsRunInfo* info)
{
    if (info == nullptr || m_header.runRecordSize != sizeof(PsIndexRecord)) {
        return kPsBadArgument;
    }
    PsIndexRecord r{};
    // Runs listed in the header are read from the file, where they follow the last packet record.
    // Later numbers are looked up in m_runs under the same number, which serves recovered and
    // freshly written recordings.
    if (run < m_header.runCount) {
        if (SeekIndex(m_header.packetCount, run) != kPsOk) {
            return kPsSeekFailed;
        }
        if (std::fread(&r, sizeof(r), 1, m_index) != 1) {
            return kPsShortRead;
        }
        if (r.channel >= kPsChannelCount || r.reserved != 0) {
            return kPsBadArgument;
        }
    } else if (run < m_runs.size()) {
        r = m_runs[run];
    } else {
        return kPsBadArgument;
    }
    info->channel = r.channel;
    info->flags = r.flags;
    RunTime(r.firstDate, r.firstTime, &info->first);
    RunTime(r.lastDate, r.lastTime, &info->last);
    return kPsOk;
}

uint32_t PsFile::GetPacketCount(uint16_t channel)
{
    if (channel == kPsAllChannels) {
        return m_index != nullptr ? m_header.packetCount : static_cast<uint32_t>(m_all.size());
    }
    if (channel < kPsChannelCount) {
        return m_index != nullptr ? m_streams[channel].count : static_cast<uint32_t>(m_perChannel[channel].size());
    }
    return 0;
}

uint32_t PsFile::GetPacketCount(uint32_t channelCount, const uint16_t* channels)
{
    // A list as long as the channel count is refused; kPsAllChannels asks for everything.
    if (channelCount >= kPsChannelCount || (channelCount != 0 && channels == nullptr)) {
        return 0;
    }
    bool seen[kPsChannelCount] = {};
    uint32_t total = 0;
    for (uint32_t i = 0; i < channelCount; ++i) {
        const uint16_t c = channels[i];
        // A channel named twice counts once, and unknown channels are ignored. ReadPacketOfSet
        // treats its list the same way, so the total and the packets it can reach agree.
        if (c < kPsChannelCount && !seen[c]) {
            seen[c] = true;
            total += GetPacketCount(c);
        }
    }
    return total;
}

int PsFile::GetTimeRange(uint16_t channel, PsPacketInfo* first, PsPacketInfo* last)
{
    if (first == nullptr || last == nullptr) {
        return kPsBadArgument;
    }
    if (m_index != nullptr) {
        uint16_t firstDate = 0, lastDate = 0;
        uint32_t firstTime = 0, lastTime = 0;
        if (channel == kPsAllChannels) {
            if (m_header.packetCount == 0) {
                return kPsBadArgument;
            }
            firstDate = m_header.firstDate;
            lastDate = m_header.lastDate;
            firstTime = m_header.firstTime;
            lastTime = m_header.lastTime;
        } else if (channel < kPsChannelCount) {
            const PsStreamRecord& s = m_streams[channel];
            if (s.count == 0) {
                return kPsBadArgument;
            }
            firstDate = s.firstDate;
            lastDate = s.lastDate;
            firstTime = s.firstTime;
            lastTime = s.lastTime;
        } else {
            return kPsBadArgument;
        }
        // In index mode only the channel, date and time fields are set; size, frame type and the
        // rest keep what the caller had. In scan mode the whole record is decoded, and with
        // kPsAllChannels the channel becomes that of the packet.
        first->channel = channel;
        last->channel = channel;
        PsDecodeDateTime(first, firstDate, firstTime);
        PsDecodeDateTime(last, lastDate, lastTime);
        return kPsOk;
    }
    const std::vector<PsPacketRecord>* list = nullptr;
    if (channel == kPsAllChannels) {
        list = &m_all;
    } else if (channel < kPsChannelCount) {
        list = &m_perChannel[channel];
    } else {
        return kPsBadArgument;
    }
    if (list->empty()) {
        return kPsBadArgument;
    }
    PsRecordToPacketInfo(first, &list->front());
    PsRecordToPacketInfo(last, &list->back());
    return kPsOk;
}

int64_t PsFile::GetTotalSize()
{
    int64_t total = 0;
    struct stat st {};
    if (m_data != -1 && ::fstat(m_data, &st) == 0) {
        total += st.st_size;
    }
    if (m_index != nullptr) {
        if (m_writing) {
            // fstat sees only what has left the stdio buffer, so pending bytes are flushed first.
            std::fflush(m_index);
        }
        if (::fstat(fileno(m_index), &st) == 0) {
            total += st.st_size;
        }
    }
    if (m_writing) {
        // While writing, runs live in memory, so the space they will need in the index is added
        // here.
        total += static_cast<int64_t>(sizeof(PsIndexRecord) * m_runs.size());
    }
    return total;
}

// ---- Packets -----------------------------------------------------------------

int PsFile::ReadPacketAt(PsPacketInfo* packet, const PsPacketRecord* record)
{
    if (packet == nullptr || record == nullptr) {
        return kPsBadArgument;
    }
    // Both fields are input and output: the caller passes buffer capacities and gets lengths back.
    // They must be saved before the next call overwrites formattedSize.
    const uint32_t capacity = packet->formattedSize;
    const uint32_t extraCapacity = packet->extraDataLength;
    PsRecordToPacketInfo(packet, record);
    // Without a buffer the call only describes the packet, which lets a caller ask for the size
    // first.
    if (packet->packetBuffer == nullptr) {
        return kPsOk;
    }
    const uint32_t size = packet->formattedSize;
    // On a buffer that is too small, formattedSize already holds the size needed for another try.
    if (capacity < size || size < ps::kPacketHeaderSize) {
        return kPsBadArgument;
    }
    uint8_t* buffer = packet->packetBuffer;
    const int64_t offset = m_dataStart + 32 * static_cast<int64_t>(record->position);
    if (m_data == -1 || ::lseek(m_data, offset, SEEK_SET) < 0) {
        return kPsSeekFailed;
    }
    if (!ReadFull(m_data, buffer, size)) {
        return kPsShortRead;
    }
    // The bytes must be the record's packet: its channel and the size the record gives.
    if (!ps::HasStartCode(buffer) || PsChannelOfStreamId(buffer[3]) != record->channel ||
        PsDecodeSize24(buffer + 24) != static_cast<int32_t>(size)) {
        return kPsBadArgument;
    }
    // The top bits 110 mark a padding count in the low five: 0xC5 turns a size of 4096 into 4091.
    // The buffer still receives the full 4096 bytes.
    if ((buffer[29] & 0xE0) == 0xC0) {
        packet->formattedSize -= buffer[29] & 0x1F;
    }
    if (packet->extraData != nullptr) {
        const uint32_t extension = buffer[20] & 0x7F;
        uint32_t groups = extraCapacity / 3;
        // The extra data is stored in groups of four bytes after 11 other bytes: an extension of
        // 27 has (27 - 11) / 4 = 4 groups, or 12 output bytes. Testing for 11 first keeps the
        // unsigned subtraction from wrapping.
        groups = std::min(groups, extension >= 11 ? (extension - 11) / 4 : 0u);
        // Never past the bytes that were read.
        groups = std::min(groups, (size - ps::kPacketHeaderSize) / 4);
        const uint8_t* in = buffer + ps::kPacketHeaderSize;
        uint8_t* out = packet->extraData;
        for (uint32_t k = 0; k < groups; ++k, in += 4, out += 3) {
            out[0] = in[0];
            // The low bit of in[1] is dropped and the bits of in[2] move up by one to close the
            // gap; in[3] is skipped. Input 12 35 01 (hex) gives 12 34 02.
            out[1] = static_cast<uint8_t>((in[1] & 0xFE) | (in[2] >> 7));
            out[2] = static_cast<uint8_t>((in[2] << 1) & 0xFE);
        }
        packet->extraDataLength = 3 * groups;
    }
    return kPsOk;
}

// packetNumber counts within packet->channel, or over the whole recording for kPsAllChannels.
// ReadPacketAt replaces channel with the packet's own, so a caller looping over all channels must
// set it again before each call.
int PsFile::ReadPacket(PsPacketInfo* packet)
{
    if (packet == nullptr) {
        return kPsBadArgument;
    }
    const uint16_t channel = packet->channel;
    const uint32_t n = packet->packetNumber;
    if (m_index == nullptr) {
        const std::vector<PsPacketRecord>* list = nullptr;
        if (channel == kPsAllChannels) {
            list = &m_all;
        } else if (channel < kPsChannelCount) {
            list = &m_perChannel[channel];
        } else {
            return kPsBadArgument;
        }
        if (n >= list->size()) {
            return kPsBadArgument;
        }
        return ReadPacketAt(packet, &(*list)[n]);
    }
    if (channel == kPsAllChannels) {
        if (n >= m_header.packetCount) {
            return kPsBadArgument;
        }
        PsPacketRecord r{};
        const int result = ReadRecord(n, &r);
        return result != kPsOk ? result : ReadPacketAt(packet, &r);
    }
    if (channel >= kPsChannelCount || n >= m_streams[channel].count) {
        return kPsBadArgument;
    }
    // The first read of a channel places its cursor at the head of the chain. After that, packets
    // are reached by following links from wherever the last read ended.
    if (!m_cacheLoaded[channel]) {
        PsPacketRecord r{};
        const uint32_t first = m_streams[channel].first;
        const int result = ReadRecord(first, &r);
        if (result != kPsOk) {
            return result;
        }
        if (r.channel != channel) {
            return kPsBadArgument;
        }
        m_cache[channel] = r;
        m_cacheRecord[channel] = first;
        m_cursor[channel] = 0;
        m_cacheLoaded[channel] = true;
    }
    // The walk moves the cache only when it succeeds. A broken index (a link
    // into another chain, a record that does not link back, a loop) ends it
    // with an error, and it never takes more steps than the index has records.
    PsPacketRecord cache = m_cache[channel];
    uint32_t number = m_cacheRecord[channel];
    uint32_t cursor = m_cursor[channel];
    uint32_t steps = 0;
    // The cost is the distance from the last packet read: from 10, packet 12 takes two record
    // reads and packet 3 takes seven.
    while (cursor != n) {
        if (steps++ >= m_header.packetCount) {
            return kPsBadArgument;
        }
        const bool forward = cursor < n;
        const uint32_t link = forward ? cache.next : cache.previous;
        // Records are written in packet order: next links lead to later
        // records, previous links to earlier ones.
        if (link == kPsNoRecord || (forward ? link <= number : link >= number)) {
            return kPsBadArgument;
        }
        PsPacketRecord r{};
        const int result = ReadRecord(link, &r);
        if (result != kPsOk) {
            return result;
        }
        if (r.channel != channel || (forward ? r.previous : r.next) != number) {
            return kPsBadArgument;
        }
        cache = r;
        number = link;
        // The cursor is unsigned, and adding -1 wraps around to a plain decrement.
        cursor += forward ? 1 : -1;
    }
    m_cache[channel] = cache;
    m_cacheRecord[channel] = number;
    m_cursor[channel] = cursor;
    return ReadPacketAt(packet, &m_cache[channel]);
}

// Gives ReadPacketOfSet one way to fetch a record by overall number in both modes.
int PsFile::StepTo(uint32_t number, PsPacketRecord* record)
{
    if (m_index != nullptr) {
        return ReadRecord(number, record);
    }
    if (number >= m_all.size()) {
        return kPsBadArgument;
    }
    *record = m_all[number];
    return kPsOk;
}

// Finds packet m of the merged sequence of the given channels, counted from 0 in recording order.
// It walks record by record from the last position, in either direction, keeping a count per
// channel. An empty set has no packets, so each number is refused.
int PsFile::ReadPacketOfSet(PsPacketInfo* packet, uint32_t channelCount, const uint16_t* channels)
{
    if (packet == nullptr || channelCount >= kPsChannelCount || (channelCount != 0 && channels == nullptr)) {
        return kPsBadArgument;
    }
    bool inSet[kPsChannelCount] = {};
    for (uint32_t i = 0; i < channelCount; ++i) {
        if (channels[i] < kPsChannelCount) {
            inSet[channels[i]] = true;
        }
    }
    // Held in 64 bits so that m + 1 below cannot wrap.
    const uint64_t m = packet->packetNumber;
    if (m >= GetPacketCount(channelCount, channels)) {
        return kPsBadArgument;
    }
    const uint32_t records = m_index != nullptr ? m_header.packetCount : static_cast<uint32_t>(m_all.size());

    // Walk on copies; the reader's position moves only when the walk succeeds.
    uint32_t position = m_position;
    int32_t counts[kPsChannelCount];
    std::memcpy(counts, m_counts, sizeof(counts));
    uint16_t current = m_currentChannel;
    PsPacketRecord record = m_current;
    uint64_t k = 0;
    // k is the number of packets of the set up to and including the current record.
    for (int c = 0; c < kPsChannelCount; ++c) {
        if (inSet[c]) {
            k += static_cast<uint32_t>(counts[c]);
        }
    }
    auto currentInSet = [&]() { return current < kPsChannelCount && inSet[current]; };
    // The target is the record in the set at which k reaches m + 1. With records of channels 0,
    // 16, 0, 1, 16, the set {0, 16} and m = 2, a walk from record 0 sees k = 1, 2, 3 and stops at
    // record 2.
    while (!(k == m + 1 && currentInSet())) {
        // If k is right but the current record is outside the set, the target lies behind: in the
        // same example record 3 also has k = 3, so the walk goes back to record 2.
        const bool backward = k > m + 1 || (k == m + 1 && !currentInSet());
        if (backward) {
            if (position == 0 || current >= kPsChannelCount) {
                return kPsBadArgument;
            }
            // The counts include the current record, so it is taken out before stepping back,
            // while a forward step adds the new record after reading it.
            --counts[current];
            if (inSet[current]) {
                --k;
            }
            --position;
            const int result = StepTo(position, &record);
            if (result != kPsOk) {
                return result;
            }
            current = record.channel;
        } else {
            if (position + 1 >= records) {
                return kPsBadArgument;
            }
            ++position;
            const int result = StepTo(position, &record);
            if (result != kPsOk) {
                return result;
            }
            current = record.channel;
            ++counts[current];
            if (inSet[current]) {
                ++k;
            }
        }
    }
    // The position is stored before the packet itself is read, so it stays moved even if
    // ReadPacketAt fails.
    m_position = position;
    std::memcpy(m_counts, counts, sizeof(counts));
    m_currentChannel = current;
    m_current = record;
    packet->channel = current;
    // On return packetNumber is the number within the packet's own channel, 1 in the example
    // above, and no longer the number within the set. The caller must set it again for the next
    // call.
    packet->packetNumber = static_cast<uint32_t>(counts[current] - 1);
    return ReadPacketAt(packet, &record);
}

int PsFile::AccessRecord(uint32_t recordNumber, PsPacketRecord* record, bool write)
{
    if (recordNumber == kPsNoRecord || record == nullptr || m_index == nullptr) {
        return kPsBadArgument;
    }
    if (write) {
        // A write goes to the file unchecked and leaves the header totals, stream table and cached
        // records as they are; IsValidRecord applies only when the record is read back.
        return WriteRecord(recordNumber, record);
    }
    return ReadRecord(recordNumber, record);
}
