// Merge of up to four files into one, with a table of their places after the first.
#include "pscontainer/PsFile.h"

#include <cstring>

namespace {

// Joins separate files into one output and records where each part landed. PsMergeFiles copies
// part 1, reserves room for a PsMergeTable, copies parts 2, 3 and 4, then goes back to fill the
// table in from the offsets gathered in the PsMergeSet. The set owns its input streams and
// converts between its 64-bit places and the table's 32-bit fields. The seek and tell helpers
// serve other container sources too.
constexpr size_t kCopyChunk = 4096;
// Stays below 0xFFFFFFFF, so the offsets of a merge within the limit fit 32 bits and do not
// collide with the value Clamp32 uses for "no place".
constexpr int64_t kMergeLimit = 0xF0000000LL;
constexpr uint32_t kTableSize = sizeof(PsMergeTable);

uint32_t Clamp32(int64_t v)
{
    // Negative values become 0xFFFFFFFF, which SetTable turns back into -1 for part 3.
    return (v < 0 || v >= 0xFFFFFFFFLL) ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

bool SizeOf(FILE* f, int64_t* size)
{
    if (fseeko(f, 0, SEEK_END) != 0) {
        return false;
    }
    *size = ftello(f);
    // Rewinding leaves the part ready to be read from its start.
    std::rewind(f);
    return *size >= 0;
}

}  // namespace

int PsSeekFile(FILE*& stream, int64_t position)
{
    if (stream == nullptr || position < 0) {
        return kPsSeekFailed;
    }
    // Skipping a needless seek keeps the stdio buffer, but callers that switch from reading to
    // writing must then position the stream themselves.
    if (ftello(stream) == position) {
        return kPsOk;
    }
    return fseeko(stream, position, SEEK_SET) == 0 ? kPsOk : kPsSeekFailed;
}

int64_t PsTellFile(FILE* stream)
{
    return stream != nullptr ? ftello(stream) : -1;
}

// Mind the parameter order: part 4 comes second, before parts 2 and 3.
PsMergeSet::PsMergeSet(FILE* p1, FILE* p4, FILE* p2, FILE* p3) : part1(p1), part4(p4), part2(p2), part3(p3) {}

PsMergeSet::~PsMergeSet()
{
    Close();
}

void PsMergeSet::Close()
{
    for (FILE** f : {&part1, &part4, &part2, &part3}) {
        // Closed streams are set to null, so the destructor can follow an explicit Close without
        // closing twice.
        if (*f != nullptr) {
            std::fclose(*f);
            *f = nullptr;
        }
    }
}

void PsMergeSet::SetTable(const PsMergeTable* table)
{
    if (table == nullptr) {
        return;
    }
    part2Offset = table->part2Offset;
    part2Length = table->part2Length;
    part4Offset = table->part4Offset;
    part4Length = table->part4Length;
    part3Length = table->part3Length;
    part3Offset = table->part3Offset == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(table->part3Offset);
}

void PsMergeSet::GetTable(PsMergeTable* table) const
{
    if (table == nullptr) {
        return;
    }
    std::memset(table, 0, sizeof(*table));
    table->part2Offset = Clamp32(part2Offset);
    table->part2Length = Clamp32(part2Length);
    table->part4Offset = Clamp32(part4Offset);
    table->part4Length = Clamp32(part4Length);
    table->part3Offset = Clamp32(part3Offset);
    table->part3Length = Clamp32(part3Length);
    table->tableSize = kTableSize;
}

bool PsCopyFile(FILE* destination, FILE* source)
{
    if (source == nullptr || destination == nullptr) {
        return false;
    }
    std::rewind(source);
    uint8_t buffer[kCopyChunk];
    for (;;) {
        const size_t n = std::fread(buffer, 1, sizeof(buffer), source);
        if (n != 0 && std::fwrite(buffer, 1, n, destination) != n) {
            return false;
        }
        // A short read means end of file or an error. A source of exactly 8192 bytes takes two
        // full chunks and a third read of 0 bytes.
        if (n < sizeof(buffer)) {
            // End of file is success; a read error stops the copy as a failure.
            return std::feof(source) != 0 && std::ferror(source) == 0;
        }
    }
}

// Parts 1, 2 and 4 are required, since PsCopyFile refuses a null source; part 3 may be null. Once
// copying starts, output is closed on success and failure alike, while the two kPsBadArgument
// returns leave it open to the caller.
int PsMergeFiles(PsMergeSet* set, FILE* output)
{
    if (set == nullptr || output == nullptr) {
        return kPsBadArgument;
    }
    int64_t total = 0;
    for (FILE* part : {set->part1, set->part2, set->part3, set->part4}) {
        int64_t size = 0;
        if (part != nullptr && SizeOf(part, &size)) {
            total += size;
        }
    }
    if (total + kTableSize >= kMergeLimit) {
        return kPsBadArgument;
    }
    auto fail = [output](int result) {
        std::fclose(output);
        return result;
    };

    if (!PsCopyFile(output, set->part1)) {
        return fail(kPsOpenFailed);
    }
    if (fseeko(output, 0, SEEK_END) != 0) {
        return fail(kPsShortWrite);
    }
    // With a part 1 of 1000 bytes written to an empty output, the table sits at 1000 and part 2 at
    // 1000 + kTableSize.
    const int64_t tablePosition = ftello(output);
    PsMergeTable table{};
    table.tableSize = kTableSize;
    // A zeroed table holds the space, because the later offsets are not known yet.
    if (tablePosition < 0 || std::fwrite(&table, sizeof(table), 1, output) != 1) {
        return fail(kPsShortWrite);
    }

    set->part2Offset = ftello(output);
    if (!PsCopyFile(output, set->part2)) {
        return fail(kPsSeekFailed);
    }
    set->part2Length = ftello(output) - set->part2Offset;

    if (set->part3 != nullptr) {
        set->part3Offset = ftello(output);
        if (!PsCopyFile(output, set->part3)) {
            return fail(kPsShortRead);
        }
        set->part3Length = ftello(output) - set->part3Offset;
    } else {
        // Offset 0 cannot be a real place for part 3, as part 1 and the table come before it.
        set->part3Offset = 0;
        set->part3Length = 0;
    }

    set->part4Offset = ftello(output);
    if (!PsCopyFile(output, set->part4)) {
        return fail(kPsShortWrite);
    }
    set->part4Length = ftello(output) - set->part4Offset;

    // The table must reach the file: a merged file with an empty table is useless.
    set->GetTable(&table);
    if (fseeko(output, tablePosition, SEEK_SET) != 0 || std::fwrite(&table, sizeof(table), 1, output) != 1) {
        return fail(kPsShortWrite);
    }
    // Buffered bytes may reach the disk only here, so a failed close counts as a failed write.
    if (std::fclose(output) != 0) {
        return kPsShortWrite;
    }
    return kPsOk;
}
