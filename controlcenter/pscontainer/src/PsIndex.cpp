// PsFile: the index file (header, stream table, packet records, runs).
#include "pscontainer/PsFile.h"

#include "PsInternal.h"

#include <cstring>
#include <unistd.h>

namespace {

// Keeps the index in step with the data file while recording. PrepareIndex builds a packet's
// record without changing any member. CommitIndex then writes it, links it into its channel's
// chain and only afterwards advances the counters. Each committed record also feeds UpdateRun,
// which folds neighbouring packets of a channel into time runs held in memory until FlushRuns
// closes the open ones. SeekIndex works out the file position that the record reads and writes
// rely on.
constexpr uint32_t kRunGapMs = 1000;

}  // namespace

int PsFile::WriteIndexHeader()
{
    if (!m_writing || m_index == nullptr) {
        return kPsBadArgument;
    }
    if (fseeko(m_index, 0, SEEK_SET) != 0) {
        return kPsSeekFailed;
    }
    if (std::fwrite(&m_header, sizeof(m_header), 1, m_index) != 1 ||
        std::fwrite(m_streams, sizeof(m_streams), 1, m_index) != 1 || std::fflush(m_index) != 0) {
        return kPsShortWrite;
    }
    return kPsOk;
}

int PsFile::SeekIndex(uint32_t packetRecord, uint32_t runRecord)
{
    if (m_index == nullptr) {
        return kPsSeekFailed;
    }
    // A run's place depends on both counts: GetRun passes packetCount plus the run number, while
    // record access passes zero runs. m_indexBase shifts the whole layout when the index starts
    // inside a larger file.
    const int64_t position = m_indexBase + static_cast<int64_t>(m_header.headerSize) +
                             static_cast<uint32_t>(m_header.streamCount * m_header.streamRecordSize) +
                             static_cast<uint32_t>(packetRecord * m_header.packetRecordSize) +
                             static_cast<uint32_t>(runRecord * m_header.runRecordSize);
    return PsSeekFile(m_index, position);
}

int PsFile::ReadRecord(uint32_t number, PsPacketRecord* record)
{
    if (SeekIndex(number, 0) != kPsOk) {
        return kPsSeekFailed;
    }
    if (std::fread(record, sizeof(*record), 1, m_index) != 1) {
        return kPsShortRead;
    }
    // The caller's record is already overwritten when this check fails, so only the result tells
    // whether it is usable.
    return ps::IsValidRecord(*record) ? kPsOk : kPsBadArgument;
}

int PsFile::WriteRecord(uint32_t number, const PsPacketRecord* record)
{
    // PsSeekFile skips the seek when the stream already stands at the target, so this call alone
    // cannot serve as the switch from reading to writing.
    if (SeekIndex(number, 0) != kPsOk) {
        return kPsSeekFailed;
    }
    // A stream that was just read needs a positioning call before it is written.
    if (fseeko(m_index, 0, SEEK_CUR) != 0) {
        return kPsSeekFailed;
    }
    // The flush reports a disk error here and lets the next ReadRecord use the same stream.
    if (std::fwrite(record, sizeof(*record), 1, m_index) != 1 || std::fflush(m_index) != 0) {
        return kPsShortWrite;
    }
    return kPsOk;
}

uint16_t PsFile::NextGop(uint8_t channel, uint8_t frameByte) const
{
    const uint8_t frameType = frameByte & 3;
    // Types 0 and 1 restart the count and the others continue it: types 1, 2, 2, 0 give 0, 1, 2,
    // 0.
    return (frameType == 0 || frameType == 1) ? 0 : static_cast<uint16_t>(m_gop[channel] + 1);
}

int PsFile::PrepareIndex(uint8_t* h, uint32_t size, int64_t dataOffset, PendingIndex* pending)
{
    if (!m_writing || m_index == nullptr) {
        return kPsBadArgument;
    }
    if (size % 32 != 0 || size >= kPsMaxPacketSize || size < ps::kPacketHeaderSize) {
        return kPsBadArgument;
    }
    PsPacketRecord& e = pending->record;
    std::memset(&e, 0, sizeof(e));
    e.channel = PsChannelOfStreamId(h[3]);
    e.frameByte = h[27];
    e.streamByte = h[28];
    // The size is split over two fields in units of 32: 2097184 bytes is 65537 units, stored as
    // size32 = 1 and sizeHigh = 1.
    e.size32 = static_cast<uint16_t>(size >> 5);
    e.sizeHigh = static_cast<uint8_t>(size >> 21);
    pending->gop = NextGop(e.channel, h[27]);
    e.gopPosition = pending->gop;
    // Timestamps tick at 90 kHz, so dividing by 90 gives milliseconds.
    e.time = static_cast<uint32_t>(PsDecodeTimestamp(h + 14) / 90);
    e.date = static_cast<uint16_t>(h[30] | h[31] << 8);

    // Bytes 21 to 23 hold the size of the packet before this one. The caller's header is patched
    // in place, so it must be written to the data file after this call.
    if (PsDecodeSize24(h + 21) != m_previousSize) {
        PsEncodeSize24(m_previousSize, h + 21);
    }

    const PsStreamRecord& s = m_streams[e.channel];
    pending->hasPrevious = false;
    if (s.count == 0) {
        e.previous = kPsNoRecord;
    } else {
        if (s.last == kPsNoRecord) {
            return kPsBadArgument;
        }
        // The old record is kept whole: CommitIndex needs it to set the new link and to restore it
        // if the second write fails.
        const int result = ReadRecord(s.last, &pending->previous);
        if (result != kPsOk) {
            return result;
        }
        pending->hasPrevious = true;
        e.previous = s.last;
    }
    e.next = kPsNoRecord;

    if (dataOffset < 0) {
        // A negative offset means the packet goes at the current end of the file, so this must run
        // before its bytes are appended.
        const off_t end = ::lseek(m_data, 0, SEEK_END);
        if (end < 0) {
            return kPsSeekFailed;
        }
        dataOffset = end - m_dataStart;
    }
    // Positions count 32-byte units from m_dataStart: offset 8192 is stored as 256.
    e.position = static_cast<uint32_t>(dataOffset / 32);
    pending->size = size;
    return kPsOk;
}

void PsFile::AddRecordToHeader(const PsPacketRecord& e)
{
    if (m_header.packetCount++ == 0) {
        m_header.firstDate = e.date;
        m_header.firstTime = e.time;
    }
    m_header.lastDate = e.date;
    m_header.lastTime = e.time;
}

int PsFile::CommitIndex(const PendingIndex& pending)
{
    const PsPacketRecord& e = pending.record;
    PsStreamRecord& s = m_streams[e.channel];
    // Record numbers start at 0, so the current count is the number of the new record.
    const uint32_t number = m_header.packetCount;

    // Link the channel's previous record first: a writer that dies between the two
    // writes leaves a link to a record that recovery never counts.
    if (pending.hasPrevious) {
        PsPacketRecord previous = pending.previous;
        previous.next = number;
        const int result = WriteRecord(s.last, &previous);
        if (result != kPsOk) {
            return result;
        }
    }
    const int result = WriteRecord(number, &e);
    if (result != kPsOk) {
        if (pending.hasPrevious) {
            // Puts the old link back, so the chain does not point at a record that failed to be
            // written.
            WriteRecord(s.last, &pending.previous);
        }
        return result;
    }

    // Both writes have succeeded by now; a failure above leaves the counters and the table as they
    // were.
    if (s.count++ == 0) {
        s.first = number;
        s.firstDate = e.date;
        s.firstTime = e.time;
        s.flags = e.frameByte & 0xE0;
    }
    s.last = number;
    s.lastDate = e.date;
    s.lastTime = e.time;
    s.flags |= e.frameByte & 0xE0;
    AddRecordToHeader(e);
    m_gop[e.channel] = pending.gop;
    m_previousSize = static_cast<int32_t>(pending.size);
    UpdateRun(&e);
    return kPsOk;
}

int PsFile::IndexPacket(uint8_t* header, uint32_t size, int64_t dataOffset)
{
    if (header == nullptr) {
        return kPsBadArgument;
    }
    PendingIndex pending{};
    const int result = PrepareIndex(header, size, dataOffset, &pending);
    if (result != kPsOk) {
        return result;
    }
    return CommitIndex(pending);
}

void PsFile::UpdateRun(const PsPacketRecord* e)
{
    if (e == nullptr || e->channel >= kPsChannelCount) {
        return;
    }
    PsIndexRecord& r = m_pending[e->channel];
    const uint8_t flags = e->frameByte & 0xE0;
    // The difference is unsigned, so a clock that steps back also ends the run: 5000 after 5040
    // wraps to 4294967256, far above the limit. firstDate == 0 marks an empty slot.
    if (r.firstDate != 0 &&
        (r.flags != flags || e->date != r.lastDate || static_cast<uint32_t>(e->time - r.lastTime) > kRunGapMs)) {
        m_runs.push_back(r);
        std::memset(&r, 0, sizeof(r));
    }
    const bool wasEmpty = r.firstDate == 0;
    r.flags |= flags;
    r.lastDate = e->date;
    r.lastTime = e->time;
    if (wasEmpty) {
        r.firstDate = e->date;
        r.firstTime = e->time;
        r.channel = e->channel;
    }
}

void PsFile::FlushRuns()
{
    // Open runs are added in channel order after those already closed, so m_runs is not sorted by
    // start time. Clearing the slots keeps a second call from adding them again.
    for (auto& r : m_pending) {
        if (r.firstDate != 0) {
            m_runs.push_back(r);
        }
    }
    std::memset(m_pending, 0, sizeof(m_pending));
}
