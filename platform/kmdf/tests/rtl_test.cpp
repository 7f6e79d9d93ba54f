// The runtime library: the driver's printf conventions and counted strings.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "kcap/kmdf/kernel_host.h"

TEST(FormatWindows, WindowsWidthsAndStatusText) {
  auto fmt = [](const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    std::string s = kcap::kmdf::formatWindows(f, ap);
    va_end(ap);
    return s;
  };
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, L"\\Device\\kcap0");
  // The last code printed before %!STATUS! is 5. It comes out as eight hex digits instead of a
  // name.
  EXPECT_EQ(fmt("%lu %lX %llX %wZ (0x%lX) %!STATUS!", 7u, 0xC00000B5u, 0x140000000ull, &u, 5u),
            "7 C00000B5 140000000 \\Device\\kcap0 (0x5) 0x00000005");
  EXPECT_EQ(fmt("%-16s|%04lX|%c", "KC", 0x8008u, 'N'), "KC              |8008|N");
  // The status name follows the code the driver printed before it.
  EXPECT_EQ(fmt("ERROR (0x%lX) %!STATUS!\n", 0xC00000B5u), "ERROR (0xC00000B5) STATUS_IO_TIMEOUT\n");
  EXPECT_EQ(fmt("Failed (%lX) %!STATUS!\n", 0xC0000034u, 0xC0000034u), "Failed (C0000034) STATUS_OBJECT_NAME_NOT_FOUND\n");
  // Zero counts as a printed code too and gives STATUS_SUCCESS.
  EXPECT_EQ(fmt("load status: (0x%lX) %!STATUS!", 0u), "load status: (0x0) STATUS_SUCCESS");
  // With no code printed before it, the placeholder stays in the text unchanged.
  EXPECT_EQ(fmt("%s %!STATUS!", "no code"), "no code %!STATUS!");
}

// A counted string keeps what fits in its buffer and says when it cut.
TEST(RtlUnicodeString, PrintfCopyAndCatStopAtTheBuffer) {
  // \Device\kcap3 has 13 characters and fills this buffer exactly, so the append below finds no
  // room and leaves the string as it was.
  DECLARE_UNICODE_STRING_SIZE(s, 13);
  EXPECT_EQ(RtlUnicodeStringPrintf(&s, L"\\Device\\kcap%lu", 3u), STATUS_SUCCESS);
  EXPECT_EQ(std::wstring(s.Buffer, s.Length / sizeof(WCHAR)), L"\\Device\\kcap3");
  UNICODE_STRING tail;
  RtlInitUnicodeString(&tail, L"xyz");
  EXPECT_EQ(RtlUnicodeStringCat(&s, &tail), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::wstring(s.Buffer, s.Length / sizeof(WCHAR)), L"\\Device\\kcap3");
  DECLARE_UNICODE_STRING_SIZE(small, 4);
  EXPECT_EQ(RtlUnicodeStringCopy(&small, &tail), STATUS_SUCCESS);
  // Three of the four places are taken by xyz. The a still fits and the b is cut, so a failed
  // append can still have changed the string.
  EXPECT_EQ(RtlUnicodeStringCatString(&small, L"ab"), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::wstring(small.Buffer, small.Length / sizeof(WCHAR)), L"xyza");
  EXPECT_EQ(RtlUnicodeStringValidate(&small), STATUS_SUCCESS);
  // Length counts bytes, and 3 bytes are no whole number of WCHARs.
  UNICODE_STRING odd = {3, 8, small.Buffer};
  EXPECT_EQ(RtlUnicodeStringValidate(&odd), STATUS_INVALID_PARAMETER);
}
