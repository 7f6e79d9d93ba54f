// Point table: its edge cases, and pack/unpack on random layouts and windows.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "usbdio/UsbDioPointTable.h"

namespace {

using boost::posix_time::milliseconds;

// Checks the point table against hand-traced layouts, then against random ones. Each check builds
// a table from the module's code bytes, drives it through set, configure, pack and unpack calls,
// and compares logical values with bits of the wire image. Packing is more than a read: it also
// clears the pending flag, ends a reset pulse and moves blink phases, so the order of calls in a
// case matters. The random test takes its expected bit positions from Places, a separate model of
// the layout rules, and checks that bytes and points outside a window stay as they were.
UsbDioPointTable Table(std::vector<uint8_t> codes, uint32_t identifyFlags = 1)
{
    UsbDioPointTable t;
    t.SetIdentifyFlags(identifyFlags);
    t.SetLayout(codes.data(), static_cast<int>(codes.size()));
    return t;
}

// Packs one image byte into a zeroed buffer, so a bit that belongs to no selected point reads 0.
// Each call has the side effects of a real pack, which is why two calls in a row can give
// different bits.
uint8_t PackByte(UsbDioPointTable& t, size_t offset, int selection = 3)
{
    uint8_t b = 0;
    t.PackStates(&b, offset, 1, selection);
    return b;
}

TEST(UsbDioPointTableTest, EdgeCases)
{
    const UsbDioTime t0 = UsbDioNow();
    // Each case builds its own table inside its lambda, so cases share no state and can be
    // reordered. Only the blink case captures anything, the start time t0.
    struct Case {
        const char* name;
        std::function<void()> run;
    } const cases[] = {
        {"new one-bit input reads 1 for wire bit 0; output 1 goes out as bit 0",
         [] {
             // The input lies at bit 0 and the output at bit 1, hence the mask 2 below. One-bit
             // points start out inverted: wire 0 is logical 1 and the other way round.
             UsbDioPointTable t = Table({0, 1});
             EXPECT_EQ(t.GetValue(0, 0), 0) << "every point starts at logical 0";
             const uint8_t bit0 = 0;
             t.UnpackStates(&bit0, 0, 1, 3);
             EXPECT_EQ(t.GetValue(0, 0), 1);
             EXPECT_EQ(t.SetValue(1, 0, 1), 0);
             EXPECT_EQ(t.GetValue(1, 0), 1);
             EXPECT_EQ(PackByte(t, 0) & 2, 0);
             EXPECT_EQ(t.SetValue(1, 0, 0), 0);
             EXPECT_EQ(PackByte(t, 0) & 2, 2);
         }},
        {"offsets 0, 1, 8 (16 bits) and 24 for codes 0, 0, 5, 1",
         [] {
             // The two inputs take bits 0 and 1, the 16-bit point moves up to the next byte
             // boundary and fills bits 8 to 23, and the output follows at bit 24. That makes 25
             // bits, rounded up to 4 bytes. 16-bit values are low byte first, so 0x34, 0x12 reads
             // as 0x1234.
             UsbDioPointTable t = Table({0, 0, 5, 1});
             EXPECT_EQ(t.StateBytes(), 4u);
             const uint8_t image[4] = {0x02, 0x34, 0x12, 0x01};
             t.UnpackStates(image, 0, 4, 3);
             EXPECT_EQ(t.GetValue(0, 0), 1);  // bit 0 clear, inverted
             EXPECT_EQ(t.GetValue(0, 1), 0);  // bit 1 set
             EXPECT_EQ(t.GetValue(5, 0), 0x1234);
             EXPECT_EQ(t.GetValue(1, 0), 0);  // bit 24 set
         }},
        {"legacy layout 0, 5: input bit 0, watchdog bytes 1 and 2, 3 image bytes",
         [] {
             UsbDioPointTable t = Table({0, 5}, 0);
             EXPECT_EQ(t.StateBytes(), 3u);
             EXPECT_EQ(t.RowSize(0), 1u);
             EXPECT_EQ(t.RowSize(5), 1u);
             const uint8_t image[3] = {0x00, 0xCD, 0xAB};
             t.UnpackStates(image, 0, 3, 3);
             EXPECT_EQ(t.GetValue(5, 0), 0xABCD);
         }},
        {"byte 0x81 is code 1 under the legacy mask, code 0x81 without a row otherwise",
         [] {
             // The legacy mask 0x4F turns 0x81 into 0x01, an output. Unmasked, 0x81 is 129, past
             // the last row: it yields no point but still uses up one bit.
             UsbDioPointTable legacy = Table({0x81, 0}, 0);
             EXPECT_EQ(legacy.RowSize(1), 1u);
             UsbDioPointTable extended = Table({0x81, 0}, 1);
             EXPECT_EQ(extended.TotalPoints(), 1u);
             EXPECT_EQ(extended.StateBytes(), 1u);
             // The input keeps the module's position: bit 1.
             const uint8_t image = 0x02;
             // Bit 1 is set and bit 0 clear, so the inverted input reads 0 from its true place.
             // Had it slid down to bit 0, it would read 1.
             extended.UnpackStates(&image, 0, 1, 3);
             EXPECT_EQ(extended.GetValue(0, 0), 0);
         }},
        {"byte 0x41 is an output with flags 0x441",
         [] {
             // 0x41 is 65. It joins row 1 as index 0 and the plain code 1 becomes index 1, so the
             // two differ only by what IsCode65 reports. A bad index or row gives false, not an
             // error code.
             UsbDioPointTable t = Table({0x41, 1});
             EXPECT_EQ(t.RowSize(1), 2u);
             EXPECT_TRUE(t.IsCode65(1, 0));
             EXPECT_FALSE(t.IsCode65(1, 1));
             EXPECT_FALSE(t.IsCode65(1, 2));
             EXPECT_FALSE(t.IsCode65(-1, 0));
             EXPECT_EQ(UsbDioFlagsForType(65), 0x441u);
             EXPECT_EQ(UsbDioFlagsForType(13), 0u);
         }},
        {"watchdog value 30 twice stores 0xFFFF, a third time 30",
         [] {
             UsbDioPointTable t = Table({5});
             EXPECT_EQ(t.SetValue(5, 0, 30), 0);
             EXPECT_EQ(t.GetValue(5, 0), 30);
             // Writing the value already held stores 0xFFFF in its place. The third write then
             // finds 0xFFFF, not 30, and stores 30 as usual.
             EXPECT_EQ(t.SetValue(5, 0, 30), 0);
             EXPECT_EQ(t.GetValue(5, 0), 0xFFFF);
             EXPECT_EQ(t.SetValue(5, 0, 30), 0);
             EXPECT_EQ(t.GetValue(5, 0), 30);
         }},
        {"values on a read-only row or out of range",
         [] {
             UsbDioPointTable t = Table({0, 1});
             // A write to an existing read-only point gives -11, while a row or index that does
             // not exist gives -7. The refused write must not leave the table pending.
             EXPECT_EQ(t.SetValue(0, 0, 1), -11);
             EXPECT_FALSE(t.IsPending());
             EXPECT_EQ(t.SetValue(13, 0, 1), -7);
             EXPECT_EQ(t.SetValue(-1, 0, 1), -7);
             EXPECT_EQ(t.SetValue(1, 1, 1), -7);
             EXPECT_EQ(t.GetValue(1, 1), -7);
             // Row 2 is a known row but has no points in this layout, so index 0 is already out of
             // range.
             EXPECT_EQ(t.GetInverted(2, 0), -7);
             EXPECT_EQ(t.TakeChanged(0, 5), -7);
             EXPECT_EQ(t.ConfigurePoint(14, 0, false, 0, 0), -7);
             EXPECT_EQ(t.RowSize(13), 0u);
             EXPECT_EQ(t.RowSize(-3), 0u);
             EXPECT_EQ(t.ResizeRow(13, 1), -7);
             EXPECT_EQ(t.ClearRow(-1), -7);
         }},
        {"poe_reset set to 1 is packed once, then back to 0",
         [] {
             UsbDioPointTable t = Table({7});
             EXPECT_EQ(t.SetValue(7, 0, 1), 0);
             EXPECT_TRUE(t.IsPending());
             // One pack carries the pulse: logical 1 goes out as bit 0 because of the inversion.
             // The same call drops the point back to 0 and clears pending, so the next pack sends
             // the idle level 1.
             EXPECT_EQ(PackByte(t, 0) & 1, 0);
             EXPECT_FALSE(t.IsPending());
             EXPECT_EQ(t.GetValue(7, 0), 0);
             EXPECT_EQ(PackByte(t, 0) & 1, 1);
         }},
        {"blinking output: 1 for the on time, 0 for the off time, steady at logical 0",
         [t0] {
             UsbDioPointTable t = Table({1});
             EXPECT_EQ(t.ConfigurePoint(1, 0, true, 200, 300), 0);
             // The time is passed in, so the case covers a minute of blinking without sleeping and
             // does not depend on how fast the machine is.
             auto sample = [&t](const UsbDioTime& at) {
                 uint8_t b = 0;
                 t.PackStates(&b, 0, 1, 3, at);
                 return b & 1;
             };
             // Logical 0: the steady raw level (1 with polarity 1).
             EXPECT_EQ(sample(t0), 1);
             EXPECT_EQ(t.SetValue(1, 0, 1), 0);
             // The phase only moves when packed; after a pause the first phase ends at the next pack.
             const UsbDioTime s = t0 + milliseconds(1000);
             EXPECT_EQ(sample(s), 1);
             // From this pack on the phases run at their set lengths: 0 for 300 ms from s+1 to
             // s+301, 1 for 200 ms up to s+501, then 0 again up to s+801.
             EXPECT_EQ(sample(s + milliseconds(1)), 0);
             EXPECT_EQ(sample(s + milliseconds(150)), 0);
             EXPECT_EQ(sample(s + milliseconds(301)), 1);
             EXPECT_EQ(sample(s + milliseconds(450)), 1);
             EXPECT_EQ(sample(s + milliseconds(501)), 0);
             EXPECT_EQ(sample(s + milliseconds(790)), 0);
             EXPECT_EQ(sample(s + milliseconds(801)), 1);
             // Long after: the late phase ends at once, the next one starts at this pack.
             EXPECT_EQ(sample(s + milliseconds(60000)), 0);
             // The off phase seen at 60000 is over by the next pack. The on phase that begins here
             // then lasts its full 200 ms: still 1 at 60150, 0 at 60202.
             EXPECT_EQ(sample(s + milliseconds(60001)), 1);
             EXPECT_EQ(sample(s + milliseconds(60150)), 1);
             EXPECT_EQ(sample(s + milliseconds(60202)), 0);
             const UsbDioTime start = s;
             EXPECT_EQ(t.SetValue(1, 0, 0), 0);
             // Logical 0 stops the blinking whatever the phase, and the output is back at its
             // steady raw level 1.
             EXPECT_EQ(sample(start + milliseconds(60600)), 1);
         }},
        {"blink periods set the poll period",
         [] {
             UsbDioPointTable t = Table({1, 1, 0});
             // With no blinking output the period is 900 ms. Otherwise it follows the shortest
             // blink time of the outputs, here 120 out of 120 and 400, but never goes below 50, so
             // 30 and 40 give 50.
             EXPECT_EQ(t.PollPeriodMs(), 900);
             EXPECT_EQ(t.ConfigurePoint(1, 0, true, 120, 400), 0);
             EXPECT_EQ(t.PollPeriodMs(), 120);
             EXPECT_EQ(t.ConfigurePoint(1, 1, true, 30, 40), 0);
             EXPECT_EQ(t.PollPeriodMs(), 50);
             // Taking the blink times off the second output leaves the period at 50 for now. It
             // reads 120 after the next ConfigurePoint call, even though that one is for an input.
             EXPECT_EQ(t.ConfigurePoint(1, 1, true, 0, 0), 0);
             EXPECT_EQ(t.PollPeriodMs(), 50);
             // Blink times of an input are kept but never count.
             EXPECT_EQ(t.ConfigurePoint(0, 0, true, 10, 10), 0);
             EXPECT_EQ(t.PollPeriodMs(), 120);
             EXPECT_EQ(t.MinBlinkPeriod(), 120);
             // Negative times count as below the floor.
             EXPECT_EQ(t.ConfigurePoint(1, 1, true, -5, 100), 0);
             EXPECT_EQ(t.PollPeriodMs(), 50);
         }},
        {"polarity: an output keeps its logical value, an input's flips; 16-bit points refuse",
         [] {
             UsbDioPointTable t = Table({0, 1, 8});
             EXPECT_EQ(t.SetValue(1, 0, 1), 0);
             t.PackStates(nullptr, 100, 0, 3);  // clears pending, touches nothing
             // The logical value stays 1, so without inversion the level on the wire changes from
             // 0 to 1. The module has to be told, hence pending again.
             EXPECT_EQ(t.ConfigurePoint(1, 0, false, 0, 0), 0);
             EXPECT_TRUE(t.IsPending());
             EXPECT_EQ(t.GetValue(1, 0), 1);
             EXPECT_EQ(t.GetInverted(1, 0), 0);
             EXPECT_EQ(t.GetValue(0, 0), 0);
             // An input keeps its wire level instead: logical 0 meant wire 1, which without
             // inversion reads as logical 1. This counts as a change, and TakeChanged reports it
             // once and clears it.
             EXPECT_EQ(t.ConfigurePoint(0, 0, false, 0, 0), 0);
             EXPECT_EQ(t.GetValue(0, 0), 1);
             EXPECT_EQ(t.TakeChanged(0, 0), 1);
             EXPECT_EQ(t.TakeChanged(0, 0), 0);
             // The call succeeds for a 16-bit point, but the inversion is not taken over.
             EXPECT_EQ(t.ConfigurePoint(8, 0, true, 0, 0), 0);
             EXPECT_EQ(t.GetInverted(8, 0), 0);
         }},
        {"16-bit point at image bytes 55 and 56 lies whole only in the window from 54",
         [] {
             // 440 one-bit inputs fill bytes 0 to 54 exactly, which puts the 16-bit point at the
             // last byte of a 56-byte window that starts at 0.
             std::vector<uint8_t> codes(55 * 8, 0);  // bytes 0 to 54
             codes.push_back(12);                     // writable 16-bit, bytes 55 and 56
             UsbDioPointTable t = Table(codes);
             ASSERT_EQ(t.StateBytes(), 57u);
             EXPECT_EQ(t.SetValue(12, 0, 0xBEEF), 0);
             std::vector<uint8_t> first(56, 0x11);
             t.PackStates(first.data(), 0, first.size(), 2);
             // The window from 0 holds only the low byte of the point. Half a value is never
             // written, so the filler 0x11 stays.
             EXPECT_EQ(first[55], 0x11);
             std::vector<uint8_t> second(56, 0x11);
             // This window runs to byte 109, well past the 57-byte image, which is allowed. Bytes
             // 55 and 56 are its indexes 1 and 2.
             t.PackStates(second.data(), 54, second.size(), 2);
             EXPECT_EQ(second[1], 0xEF);
             EXPECT_EQ(second[2], 0xBE);
             std::vector<uint8_t> in(56, 0);
             in[1] = 0x34;
             in[2] = 0x12;
             t.UnpackStates(in.data(), 54, in.size(), 3);
             EXPECT_EQ(t.GetValue(12, 0), 0x1234);
             in.assign(56, 0xFF);
             // Unpacking follows the same rule: with only the low byte 0xFF in reach, the point
             // keeps 0x1234 rather than turning into 0x12FF.
             t.UnpackStates(in.data(), 0, in.size(), 3);
             EXPECT_EQ(t.GetValue(12, 0), 0x1234);
         }},
        {"unpacking selection 1 leaves outputs as the host set them",
         [] {
             UsbDioPointTable t = Table({0, 1});
             EXPECT_EQ(t.SetValue(1, 0, 1), 0);
             const uint8_t image = 0x03;
             // Selection bit 1 stands for read-only points and bit 2 for writable ones. Wire bit 1
             // is set, so taking the output from this image would make it 0, as the call with
             // selection 2 then does.
             t.UnpackStates(&image, 0, 1, 1);
             EXPECT_EQ(t.GetValue(1, 0), 1);
             EXPECT_EQ(t.GetValue(0, 0), 0);
             t.UnpackStates(&image, 0, 1, 2);
             EXPECT_EQ(t.GetValue(1, 0), 0);
         }},
        {"changes of points without events are never reported",
         [] {
             UsbDioPointTable t = Table({9, 2});
             // The 16-bit point fills bytes 0 and 1 and the one-bit point is bit 16. Both values
             // change in this unpack, 0 to 5 and 0 to 1, but only the second is reported.
             const uint8_t image[3] = {0x05, 0x00, 0x00};
             t.UnpackStates(image, 0, 3, 3);
             EXPECT_EQ(t.GetValue(9, 0), 5);
             EXPECT_EQ(t.TakeChanged(9, 0), 0);
             EXPECT_EQ(t.TakeChanged(2, 0), 1);
         }},
        {"rows resized, cleared and reset",
         [] {
             UsbDioPointTable t = Table({0, 0, 0, 1});
             EXPECT_EQ(t.ResizeRow(0, 1), 0);
             EXPECT_EQ(t.RowSize(0), 1u);
             // Growing a row appends points at logical 0 and leaves the other rows alone: 1 in row
             // 0 and 3 in row 1 make 4.
             EXPECT_EQ(t.ResizeRow(1, 3), 0);
             EXPECT_EQ(t.RowSize(1), 3u);
             EXPECT_EQ(t.GetValue(1, 2), 0);
             EXPECT_EQ(t.TotalPoints(), 4u);
             EXPECT_EQ(t.SetValue(1, 0, 1), 0);
             EXPECT_EQ(t.ResetPoints(2), 0);
             EXPECT_EQ(t.GetValue(1, 0), 0);
             EXPECT_EQ(t.ClearRow(1), 0);
             EXPECT_EQ(t.RowSize(1), 0u);
             EXPECT_TRUE(t.IsValidPoint(0, 0));
             EXPECT_FALSE(t.IsValidPoint(1, 0));
             t.Clear();
             EXPECT_EQ(t.TotalPoints(), 0u);
             // The size still comes from the original layout of four one-bit points. Neither
             // resizing rows nor clearing them recomputes it.
             EXPECT_EQ(t.StateBytes(), 1u) << "the image size survives Clear";
         }},
    };
    for (const Case& c : cases) {
        // Names the case in any failure message. An ASSERT that fails inside a lambda leaves only
        // that lambda, so the remaining cases still run.
        SCOPED_TRACE(c.name);
        c.run();
    }
}

// A reference of where each point lies, from the layout rules.
struct Place {
    // Row and index address the point in the table, counting from 0 within each row in the
    // module's order. The bit counts from the start of the whole image, not of a window.
    int row;
    size_t index;
    size_t bit;
    bool wide;
};

std::vector<Place> Places(const std::vector<uint8_t>& codes, uint32_t identifyFlags)
{
    std::vector<Place> places;
    std::vector<size_t> rowSizes(kUsbDioRowCount, 0);
    size_t bit = 0;
    for (uint8_t raw : codes) {
        // The legacy mask keeps bit 6, so 0x41 is still 65 after it and lands in row 1 in both
        // modes.
        const uint8_t code = raw & ((identifyFlags & 1) != 0 ? 0xFF : 0x4F);
        const int row = code == 65 ? 1 : code;
        // The row is checked first so that flags are asked only for codes that have a row. Codes
        // without one count as one bit wide.
        const bool wide = row < kUsbDioRowCount && (UsbDioFlagsForType(static_cast<uint32_t>(row)) & UsbDioValue16) != 0;
        if (wide) {
            // Rounds up to a whole byte: bit 2 becomes 8, while bit 8 stays 8.
            bit = (bit + 7) / 8 * 8;
        }
        if (row < kUsbDioRowCount) {
            places.push_back(Place{row, rowSizes[static_cast<size_t>(row)]++, bit, wide});
        }
        // Runs for codes without a row too. Skipping them would shift every later point away from
        // where the module puts it.
        bit += wide ? 16 : 1;
    }
    return places;
}

TEST(UsbDioPointTableTest, PackAndUnpackStayInsideTheWindow)
{
    // The fixed seed makes every run use the same layouts and windows, so the round number in a
    // failure message is enough to find it again.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 400; ++round) {
        const uint32_t flags = rng() % 2;
        std::vector<uint8_t> codes(rng() % 130);
        for (uint8_t& c : codes) {
            const uint32_t pick = rng() % 10;
            // Seven in ten codes have a row of their own, one in ten is 65, and the rest are
            // arbitrary bytes, so that codes without a row and masked codes turn up as well.
            c = static_cast<uint8_t>(pick < 7 ? rng() % 13 : pick < 8 ? 65 : rng() % 256);
        }
        UsbDioPointTable table = Table(codes, flags);
        const std::vector<Place> places = Places(codes, flags);
        for (const Place& p : places) {
            if (UsbDioPoint::IsWritableType(static_cast<uint32_t>(p.row))) {
                table.SetValue(p.row, p.index, static_cast<int>(rng() % 0x10000));
            }
        }
        const size_t image = static_cast<size_t>(table.StateBytes());
        for (int w = 0; w < 8; ++w) {
            // Offsets reach three bytes past the end of the image and sizes start at 0, so empty
            // windows and windows wholly outside the image are covered.
            const size_t offset = rng() % (image + 4);
            const size_t size = rng() % 60;
            const int selection = static_cast<int>(rng() % 4);
            // Exactly the window on the heap, so that any access past it is caught.
            std::vector<uint8_t> before(size);
            for (uint8_t& b : before) {
                b = static_cast<uint8_t>(rng());
            }
            std::unique_ptr<uint8_t[]> window(new uint8_t[size]);
            std::copy(before.begin(), before.end(), window.get());
            ASSERT_EQ(table.PackStates(window.get(), offset, size, selection), 0);

            // Only the bits of selected points in the window may change.
            std::vector<uint8_t> mayChange(size, 0);
            for (const Place& p : places) {
                const bool writable = UsbDioPoint::IsWritableType(static_cast<uint32_t>(p.row));
                const bool selected = writable ? (selection & 2) != 0 : (selection & 1) != 0;
                const size_t byte = p.bit / 8;
                if (!selected || byte < offset || byte >= offset + size) {
                    continue;
                }
                const size_t i = byte - offset;
                if (p.wide) {
                    // A 16-bit point may change bytes only if both lie in the window. One whose
                    // low byte comes before the window was already skipped above, even if its high
                    // byte is inside.
                    if (i + 1 < size) {
                        mayChange[i] = mayChange[i + 1] = 0xFF;
                    }
                } else {
                    mayChange[i] = static_cast<uint8_t>(mayChange[i] | (1u << (p.bit % 8)));
                }
            }
            for (size_t i = 0; i < size; ++i) {
                // Masks out the bits that packing may touch and compares the rest with the random
                // filler. A neighbour's bit in a shared byte is checked this way too.
                ASSERT_EQ(window[i] & ~mayChange[i], before[i] & ~mayChange[i])
                    << "round " << round << " byte " << i << " of window " << offset << "+" << size;
            }

            // Unpacking the window into a copy changes only points in it.
            UsbDioPointTable copy = Table(codes, flags);
            std::vector<int> valuesBefore;
            for (const Place& p : places) {
                valuesBefore.push_back(copy.GetValue(p.row, p.index));
            }
            ASSERT_EQ(copy.UnpackStates(window.get(), offset, size, 3), 0);
            for (size_t k = 0; k < places.size(); ++k) {
                const Place& p = places[k];
                const size_t byte = p.bit / 8;
                const bool inside = byte >= offset && byte < offset + size && (!p.wide || byte + 1 < offset + size);
                if (!inside) {
                    ASSERT_EQ(copy.GetValue(p.row, p.index), valuesBefore[k]) << "round " << round;
                }
            }
        }
    }
}

}  // namespace
