// Recording container: an MPEG-2 program-stream data file with a companion
// index file (data path + "i"), its reader and the merge of several files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the index records are little-endian");

// Results of the container operations.
enum : int {
    kPsOk = 0,
    kPsBadArgument = -1,
    kPsOpenFailed = -2,
    kPsSeekFailed = -3,
    kPsShortRead = -4,
    kPsShortWrite = -5,
};

constexpr int kPsChannelCount = 32;
constexpr uint16_t kPsAllChannels = 0xFFFF;
constexpr uint32_t kPsNoRecord = 0xFFFFFFFFu;
constexpr uint32_t kPsPackHeaderSize = 16;
constexpr uint32_t kPsMapSize = 1962;
constexpr uint32_t kPsHeaderImageSize = kPsPackHeaderSize + kPsMapSize;  // 1978
constexpr uint32_t kPsMaxPacketSize = 1u << 22;                         // exclusive
constexpr uint32_t kPsMaxExtraData = 87;
constexpr uint32_t kPsNameLength = 32;

// ---- Interface records filled by callers -------------------------------------

struct PsStreamInfo {
    uint8_t streamType = 0;  // codec byte (0x80 MJPEG, 0x85 H.264, 0x90 G.711 u-law, ...)
    uint8_t streamId = 0;    // PES stream id
    uint8_t width = 0;       // picture width / 16
    uint8_t height = 0;      // picture height / 16
    uint8_t streamIndex = 0;
    uint8_t flags = 0;       // reader: OR of the stream's packet flags
    uint8_t opaque2[2] = {};
    uint8_t opaque16[16] = {};
    const char* name = nullptr;  // up to 32 characters
    uint8_t streamClass = 0;
    uint8_t audioFlag = 0;
    uint16_t samplesPerBuffer = 0;
    uint16_t sampleRate = 0;
};

struct PsFileInfo {
    uint8_t classSelector = 0;  // bit 7: class per packet, else bits 1-0 for all
    uint8_t opaque3[3] = {};
    uint8_t opaque16[16] = {};
    const char* name = nullptr;
    uint8_t extensionCount = 0;  // must be 0
};

struct PsPacketInfo {
    uint16_t channel = 0;        // 0-31; reader: 0xFFFF = all channels
    uint16_t frameType = 0;      // 0 audio, 1 I, 2 P, 3 B
    uint32_t formattedSize = 0;  // pre-formatted packet size; reader: capacity in, packet size out
    uint16_t gopPosition = 0;
    uint16_t year = 0, month = 0, day = 0;
    uint32_t hour = 0, minute = 0, second = 0, millisecond = 0;
    uint32_t timeOfDay = 0;      // reader: milliseconds since midnight
    uint32_t packetNumber = 0;   // reader
    uint8_t* packetBuffer = nullptr;
    uint8_t streamIndex = 0;
    uint8_t flags = 0;           // bits 7-5
    uint16_t ptsOffset = 0;      // milliseconds
    uint8_t* extraData = nullptr;
    uint32_t extraDataLength = 0;  // reader: capacity in, bytes produced out
    const uint8_t* data = nullptr;
    uint32_t dataSize = 0;
    uint8_t packetClass = 0;
    uint16_t packedDate = 0;     // reader
};

struct PsRunInfo {
    uint8_t channel = 0;
    uint8_t flags = 0;
    std::tm first{};
    std::tm last{};
};

// ---- Index file records ------------------------------------------------------

#pragma pack(push, 1)
struct PsIndexHeader {
    uint32_t version;
    uint32_t headerSize;
    uint32_t streamRecordSize;
    uint32_t packetRecordSize;
    uint32_t streamCount;
    uint32_t packetCount;
    uint16_t firstDate;
    uint16_t lastDate;
    uint32_t firstTime;
    uint32_t lastTime;
    uint32_t runRecordSize;
    uint32_t runCount;
    uint8_t reserved[20];
};
static_assert(sizeof(PsIndexHeader) == 64, "index header size");
static_assert(offsetof(PsIndexHeader, packetCount) == 20, "index header layout");
static_assert(offsetof(PsIndexHeader, firstTime) == 28, "index header layout");
static_assert(offsetof(PsIndexHeader, runCount) == 40, "index header layout");

struct PsStreamRecord {
    uint32_t count;
    uint32_t first;
    uint32_t last;
    uint16_t firstDate;
    uint16_t lastDate;
    uint32_t firstTime;
    uint32_t lastTime;
    uint8_t streamIndex;
    uint8_t flags;
    uint8_t streamClass;
    uint8_t reserved[5];
};
static_assert(sizeof(PsStreamRecord) == 32, "stream record size");
static_assert(offsetof(PsStreamRecord, firstTime) == 16, "stream record layout");
static_assert(offsetof(PsStreamRecord, streamIndex) == 24, "stream record layout");

struct PsPacketRecord {
    uint8_t channel;
    uint8_t reserved1;
    uint8_t frameByte;   // packet header byte 27
    uint8_t streamByte;  // packet header byte 28
    uint16_t size32;     // packet size / 32, low 16 bits
    uint16_t date;
    uint32_t time;
    uint32_t position;   // (offset - data start) / 32
    uint32_t previous;
    uint32_t next;
    uint16_t gopPosition;
    uint8_t sizeHigh;    // bit 21 of the packet size
    uint8_t reserved2[5];
};
static_assert(sizeof(PsPacketRecord) == 32, "packet record size");
static_assert(offsetof(PsPacketRecord, time) == 8, "packet record layout");
static_assert(offsetof(PsPacketRecord, previous) == 16, "packet record layout");
static_assert(offsetof(PsPacketRecord, gopPosition) == 24, "packet record layout");
static_assert(offsetof(PsPacketRecord, sizeHigh) == 26, "packet record layout");

struct PsIndexRecord {
    uint8_t channel;
    uint8_t flags;
    uint16_t reserved;
    uint16_t firstDate;
    uint16_t lastDate;
    uint32_t firstTime;
    uint32_t lastTime;
};
static_assert(sizeof(PsIndexRecord) == 16, "run record size");
static_assert(offsetof(PsIndexRecord, firstTime) == 8, "run record layout");

struct PsMergeTable {
    uint32_t part2Offset;
    uint32_t part2Length;
    uint32_t part4Offset;
    uint32_t part4Length;
    uint32_t part3Offset;
    uint32_t part3Length;
    uint32_t tableSize;
    uint8_t reserved[52];
};
static_assert(sizeof(PsMergeTable) == 80, "merge table size");
static_assert(offsetof(PsMergeTable, tableSize) == 24, "merge table layout");
#pragma pack(pop)

// ---- The container -----------------------------------------------------------

class PsFile {
public:
    PsFile();
    ~PsFile();
    PsFile(const PsFile&) = delete;
    PsFile& operator=(const PsFile&) = delete;

    // Writing.
    int OpenWrite(const char* path, const PsFileInfo* fileInfo, int streamCount,
                  const PsStreamInfo* streams);
    int OpenWrite(int descriptor, FILE* index, const PsFileInfo* fileInfo, int streamCount,
                  const PsStreamInfo* streams);
    int WritePacket(PsPacketInfo* packet);
    int WriteFormattedPacket(uint8_t* buffer, uint32_t size);
    int64_t WriteData(const void* buffer, uint32_t size);
    int Close();

    // Index.
    int WriteIndexHeader();
    int IndexPacket(uint8_t* header, uint32_t size, int64_t dataOffset);
    void UpdateRun(const PsPacketRecord* record);
    void FlushRuns();
    int SeekIndex(uint32_t packetRecord, uint32_t runRecord);

    // Reading.
    int OpenRead(const char* path);
    int OpenRead(const char* path, int64_t dataOffset, int64_t indexBase);
    int OpenRead(int descriptor, FILE* index, int64_t dataOffset, int64_t indexBase);
    int OpenRaw(const char* dataPath, const char* indexPath, bool write);
    int GetFileInfo(PsFileInfo* info);
    int GetStreamInfo(uint32_t stream, PsStreamInfo* info);
    int GetRun(uint32_t run, PsRunInfo* info);
    int GetTimeRange(uint16_t channel, PsPacketInfo* first, PsPacketInfo* last);
    uint32_t GetPacketCount(uint16_t channel);
    uint32_t GetPacketCount(uint32_t channelCount, const uint16_t* channels);
    int ReadPacket(PsPacketInfo* packet);
    int ReadPacketOfSet(PsPacketInfo* packet, uint32_t channelCount, const uint16_t* channels);
    int ReadPacketAt(PsPacketInfo* packet, const PsPacketRecord* record);
    int AccessRecord(uint32_t recordNumber, PsPacketRecord* record, bool write);
    int64_t GetTotalSize();

    // Read-only views for tests and tools.
    bool IsIndexMode() const { return m_index != nullptr; }
    int64_t DataStart() const { return m_dataStart; }
    const PsIndexHeader& IndexHeader() const { return m_header; }
    const PsStreamRecord& StreamRecord(uint32_t c) const { return m_streams[c % kPsChannelCount]; }
    // Scan mode: the byte offset at which the scan of the data file stopped (the first
    // byte not taken as part of a whole packet) and the data file's size at the scan;
    // the two are equal when the scan reached the end. -1 in index mode and when closed.
    int64_t ScanStop() const { return m_scanStop; }
    int64_t ScanFileSize() const { return m_scanFileSize; }

private:
    // Closes after a failed step and returns its status; errno stays the failure's
    // (closing a stream may set it even when the close succeeds).
    int CloseAfterFailure(int status);

    // A packet checked and prepared for the index; committed once its bytes are in the data file.
    struct PendingIndex {
        PsPacketRecord record;
        PsPacketRecord previous;  // the channel's last record, to be linked
        bool hasPrevious;
        uint16_t gop;
        uint32_t size;
    };

    int WriteHeaders(const PsFileInfo* fileInfo, int streamCount, const PsStreamInfo* streams);
    int PrepareIndex(uint8_t* header, uint32_t size, int64_t dataOffset, PendingIndex* pending);
    int CommitIndex(const PendingIndex& pending);
    int WritePacketBytes(const uint8_t* header, uint32_t headerSize, const uint8_t* data,
                         uint32_t dataSize, uint32_t stuffing, int64_t* startOut);
    int RollbackData(int64_t end);
    int ReadIndex(int64_t dataOffset, int64_t indexBase);
    int RecoverIndex();
    int ScanData();
    int ReadRecord(uint32_t number, PsPacketRecord* record);
    int WriteRecord(uint32_t number, const PsPacketRecord* record);
    int StepTo(uint32_t target, PsPacketRecord* record);
    void Reset();
    uint16_t NextGop(uint8_t channel, uint8_t frameByte) const;
    void AddRecordToHeader(const PsPacketRecord& record);

    FILE* m_index = nullptr;
    int m_data = -1;
    int64_t m_dataStart = 0;
    int64_t m_indexBase = 0;
    int64_t m_scanStop = -1;
    int64_t m_scanFileSize = -1;
    bool m_writing = false;
    PsIndexHeader m_header{};
    PsStreamRecord m_streams[kPsChannelCount]{};
    PsPacketRecord m_cache[kPsChannelCount]{};
    uint32_t m_cursor[kPsChannelCount]{};
    uint32_t m_cacheRecord[kPsChannelCount]{};  // record number of m_cache
    bool m_cacheLoaded[kPsChannelCount]{};
    uint16_t m_gop[kPsChannelCount]{};
    uint8_t m_image[kPsHeaderImageSize]{};
    uint32_t m_imageLength = 0;  // bytes of the header image read from the file
    int32_t m_previousSize = -1;
    uint16_t m_currentChannel = kPsAllChannels;
    uint32_t m_position = 0;
    int32_t m_counts[kPsChannelCount]{};
    PsPacketRecord m_current{};
    std::vector<PsPacketRecord> m_all;
    std::vector<PsPacketRecord> m_perChannel[kPsChannelCount];
    uint8_t m_streamIds[kPsChannelCount]{};
    PsIndexRecord m_pending[kPsChannelCount]{};
    std::vector<PsIndexRecord> m_runs;
    // Names handed out by GetFileInfo/GetStreamInfo, always terminated.
    char m_names[1 + kPsChannelCount][kPsNameLength + 1]{};
};

// ---- Helpers -----------------------------------------------------------------

void PsRecordToPacketInfo(PsPacketInfo* info, const PsPacketRecord* record);
void PsDecodeDateTime(PsPacketInfo* info, uint16_t date, uint32_t time);
int PsSeekFile(FILE*& stream, int64_t position);
int64_t PsTellFile(FILE* stream);

// 24-bit size form of the packet header (bytes 21-23 and 24-26).
void PsEncodeSize24(int32_t size, uint8_t out[3]);
int32_t PsDecodeSize24(const uint8_t in[3]);
// Packed date: ((year - 2000) mod 128) << 9 | month << 5 | day.
uint16_t PsPackDate(uint32_t year, uint32_t month, uint32_t day);
// Channel of a PES stream id: 16 + low nibble for 0xC0-0xCF, else the low nibble.
uint8_t PsChannelOfStreamId(uint8_t streamId);
// 33-bit time stamp from the five PTS/DTS bytes.
uint64_t PsDecodeTimestamp(const uint8_t in[5]);

// ---- Merge -------------------------------------------------------------------

class PsMergeSet {
public:
    PsMergeSet(FILE* part1, FILE* part4, FILE* part2, FILE* part3);
    ~PsMergeSet();
    PsMergeSet(const PsMergeSet&) = delete;
    PsMergeSet& operator=(const PsMergeSet&) = delete;

    void Close();
    void SetTable(const PsMergeTable* table);
    void GetTable(PsMergeTable* table) const;

    FILE* part1;
    FILE* part4;
    FILE* part2;
    FILE* part3;
    int64_t part2Offset = 0, part2Length = 0;
    int64_t part4Offset = 0, part4Length = 0;
    int64_t part3Offset = 0, part3Length = 0;
};

bool PsCopyFile(FILE* destination, FILE* source);
int PsMergeFiles(PsMergeSet* set, FILE* output);
