// The runtime library: wide and UTF-8 text, counted strings and the
// driver's printf conventions.
#include "rtl.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kcap/kmdf/kernel_host.h"

namespace kcap::kmdf {

std::string toUtf8(const wchar_t* w, size_t n) {
  std::string s;
  // n is an upper limit and a null ends the text earlier, so callers with a terminated string may
  // pass SIZE_MAX, as convert does.
  for (size_t i = 0; i < n && w[i]; ++i) {
    wchar_t c = w[i];
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // Two bytes for 0x80 to 0x7FF: U+00E9 becomes C3 A9.
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      // Three bytes from 0x800 on: U+20AC becomes E2 82 AC.
      s.push_back(static_cast<char>(0xE0 | ((c >> 12) & 0x0F)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return s;
}

std::string toUtf8(PCUNICODE_STRING u) {
  if (!u || !u->Buffer) return std::string();
  // Length is in bytes, and the buffer of a counted string need not be terminated, so the count is
  // what bounds the read.
  return toUtf8(u->Buffer, u->Length / sizeof(WCHAR));
}

std::wstring toWide(const std::string& s) {
  std::wstring w;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      w.push_back(c);
      i += 1;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      // The reverse of toUtf8: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. The check on i + 1 keeps a
      // lead byte at the very end from reading past the string.
      w.push_back(static_cast<wchar_t>(((c & 0x1F) << 6) | (s[i + 1] & 0x3F)));
      i += 2;
    } else if (i + 2 < s.size()) {
      w.push_back(static_cast<wchar_t>(((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F)));
      i += 3;
    } else {
      // A sequence cut off by the end of the string stops the conversion; what was converted
      // before it is returned.
      break;
    }
  }
  return w;
}

std::string lower(std::string s) {
  // tolower is defined only for unsigned char values and EOF, so a plain char with its high bit
  // set has to be cast first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

namespace {

// One conversion of a format: flags, width and precision as printf takes
// them, the Windows size prefix, and the conversion letter.
struct Conversion {
  // Holds the flags, width and precision but not the size prefix, which convert replaces with the
  // host's own: "%08I64x" is kept as "%08" with size 1 and conv 'x', and printed with "%08llx".
  std::string spec = "%";
  int size = 0;  // 0 int, 1 64-bit, 2 wide
  char conv = 0;
};

// Takes the list by reference because a '*' consumes an argument, and convert must go on from the
// one after it. Returns the position just past the conversion letter.
const char* parseConversion(const char* p, va_list& ap, Conversion* c) {
  while (*p && std::string("-+ #0").find(*p) != std::string::npos) c->spec.push_back(*p++);
  if (*p == '*') {
    // A width given as an argument is written into the spec as digits, so "%*d" with 6 becomes
    // "%6d" and convert has a single argument left to pass.
    c->spec += std::to_string(va_arg(ap, int));
    ++p;
  }
  while (*p >= '0' && *p <= '9') c->spec.push_back(*p++);
  if (*p == '.') {
    c->spec.push_back(*p++);
    if (*p == '*') {
      c->spec += std::to_string(va_arg(ap, int));
      ++p;
    }
    while (*p >= '0' && *p <= '9') c->spec.push_back(*p++);
  }
  if (p[0] == 'l' && p[1] == 'l') {
    c->size = 1;
    p += 2;
  } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
    c->size = 1;
    p += 3;
  } else if (*p == 'l' || *p == 'h') {
    // A lone l or h leaves the size at int: long has 32 bits in the driver's Windows conventions,
    // though it may have 64 on the host, and shorts are promoted to int when passed.
    p += (p[0] == 'h' && p[1] == 'h') ? 2 : 1;
  } else if (*p == 'w') {
    c->size = 2;
    ++p;
  } else if (*p == 'z' || *p == 'I') {
    // Both prefixes stand for pointer-sized integers, read here as 64-bit.
    c->size = 1;
    ++p;
  }
  // At the end of the format conv stays 0 and p stays on the terminator, so the caller does not
  // run past it.
  c->conv = *p ? *p++ : 0;
  return p;
}

// Appends one converted argument; false when the letter is no conversion.
bool convert(const Conversion& c, va_list& ap, std::string* out) {
  // Conversions that go through this buffer are cut at 511 characters by snprintf; 'Z' appends to
  // the output directly and is not.
  char buf[512];
  switch (c.conv) {
    case 'd':
    case 'i':
      if (c.size == 1)
        std::snprintf(buf, sizeof buf, (c.spec + "lld").c_str(), static_cast<long long>(va_arg(ap, long long)));
      else
        std::snprintf(buf, sizeof buf, (c.spec + "d").c_str(), va_arg(ap, int));
      break;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      // The type read must have the width the caller passed, or this and the following arguments
      // come out wrong.
      if (c.size == 1)
        std::snprintf(buf, sizeof buf, (c.spec + "ll" + c.conv).c_str(),
                      static_cast<unsigned long long>(va_arg(ap, unsigned long long)));
      else
        std::snprintf(buf, sizeof buf, (c.spec + c.conv).c_str(), va_arg(ap, unsigned int));
      break;
    case 'c':
      std::snprintf(buf, sizeof buf, (c.spec + "c").c_str(), va_arg(ap, int));
      break;
    case 'p':
      // Windows style: 16 upper-case digits without "0x", whatever flags or width were given.
      // 0x1234 prints as 0000000000001234.
      std::snprintf(buf, sizeof buf, "%016llX",
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(ap, void*))));
      break;
    case 's':
    case 'S': {
      std::string s;
      // 's' is narrow unless prefixed with w, while 'S' is wide. Wide text becomes UTF-8 first, so
      // width and precision in the spec then count bytes, not characters.
      if (c.size == 2 || c.conv == 'S') {
        const wchar_t* w = va_arg(ap, const wchar_t*);
        s = w ? toUtf8(w, SIZE_MAX) : "(null)";
      } else {
        const char* n = va_arg(ap, const char*);
        s = n ? n : "(null)";
      }
      std::snprintf(buf, sizeof buf, (c.spec + "s").c_str(), s.c_str());
      break;
    }
    // A pointer to a counted string, whose buffer may lack a terminator. Flags, width and
    // precision are not applied.
    case 'Z': {
      const UNICODE_STRING* u = va_arg(ap, const UNICODE_STRING*);
      *out += (u && u->Buffer) ? toUtf8(u) : "(null)";
      return true;
    }
    default:
      // No argument has been taken for the unknown letter, so formatWindows can copy the text as
      // it stands.
      return false;
  }
  *out += buf;
  return true;
}

}  // namespace

std::string ntStatusName(NTSTATUS status) {
  static const struct {
    NTSTATUS status;
    const char* name;
  } kNames[] = {
    {STATUS_SUCCESS, "STATUS_SUCCESS"},
    {STATUS_PENDING, "STATUS_PENDING"},
    {STATUS_BUFFER_OVERFLOW, "STATUS_BUFFER_OVERFLOW"},
    {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL"},
    {STATUS_NOT_IMPLEMENTED, "STATUS_NOT_IMPLEMENTED"},
    {STATUS_ACCESS_VIOLATION, "STATUS_ACCESS_VIOLATION"},
    {STATUS_INVALID_HANDLE, "STATUS_INVALID_HANDLE"},
    {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
    {STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST"},
    {STATUS_END_OF_FILE, "STATUS_END_OF_FILE"},
    {STATUS_NO_MEMORY, "STATUS_NO_MEMORY"},
    {STATUS_ACCESS_DENIED, "STATUS_ACCESS_DENIED"},
    {STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL"},
    {STATUS_OBJECT_TYPE_MISMATCH, "STATUS_OBJECT_TYPE_MISMATCH"},
    {STATUS_OBJECT_NAME_INVALID, "STATUS_OBJECT_NAME_INVALID"},
    {STATUS_OBJECT_NAME_NOT_FOUND, "STATUS_OBJECT_NAME_NOT_FOUND"},
    {STATUS_OBJECT_NAME_COLLISION, "STATUS_OBJECT_NAME_COLLISION"},
    {STATUS_OBJECT_PATH_NOT_FOUND, "STATUS_OBJECT_PATH_NOT_FOUND"},
    {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES"},
    {STATUS_DEVICE_NOT_READY, "STATUS_DEVICE_NOT_READY"},
    {STATUS_FILE_IS_A_DIRECTORY, "STATUS_FILE_IS_A_DIRECTORY"},
    {STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED"},
    {STATUS_IO_TIMEOUT, "STATUS_IO_TIMEOUT"},
    {STATUS_INVALID_PARAMETER_1, "STATUS_INVALID_PARAMETER_1"},
    {STATUS_INVALID_PARAMETER_2, "STATUS_INVALID_PARAMETER_2"},
    {STATUS_INVALID_PARAMETER_3, "STATUS_INVALID_PARAMETER_3"},
    {STATUS_FILE_CLOSED, "STATUS_FILE_CLOSED"},
    {STATUS_DEVICE_CONFIGURATION_ERROR, "STATUS_DEVICE_CONFIGURATION_ERROR"},
    {STATUS_DRIVER_INTERNAL_ERROR, "STATUS_DRIVER_INTERNAL_ERROR"},
    {STATUS_INVALID_DEVICE_STATE, "STATUS_INVALID_DEVICE_STATE"},
    {STATUS_NO_SUCH_DEVICE, "STATUS_NO_SUCH_DEVICE"},
    {STATUS_FILE_TOO_LARGE, "STATUS_FILE_TOO_LARGE"},
    {STATUS_NOT_FOUND, "STATUS_NOT_FOUND"},
  };
  for (const auto& n : kNames)
    if (n.status == status) return n.name;
  // A status outside the table is shown as a number, such as 0xC0001234: 10 characters and a
  // terminator, which fit in 16.
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(status));
  return hex;
}

std::string formatWindows(const char* fmt, va_list ap) {
  // A copy of the list: the helpers take it by reference.
  va_list args;
  // Where va_list is an array type, the parameter ap is really a pointer and could not bind to
  // va_list&; the local copy can. The caller still ends its own list.
  va_copy(args, ap);
  std::string out;
  // The value of the last integer conversion: "%!STATUS!" names it, as the
  // trace viewer shows a status next to its code.
  bool haveValue = false;
  uint32_t lastValue = 0;
  for (const char* p = fmt; *p;) {
    if (*p != '%') {
      out.push_back(*p++);
      continue;
    }
    // Remembers the percent sign, so that a sequence which turns out to be no conversion can be
    // output unchanged from here.
    const char* start = p++;
    if (*p == '%') {
      out.push_back('%');
      ++p;
      continue;
    }
    static const char kStatus[] = "!STATUS!";
    if (std::strncmp(p, kStatus, sizeof kStatus - 1) == 0) {
      // Consumes no argument: "%x %!STATUS!" with STATUS_ACCESS_DENIED prints "c0000022
      // STATUS_ACCESS_DENIED". With no integer converted before it, the marker itself is printed.
      p += sizeof kStatus - 1;
      if (haveValue)
        out += ntStatusName(static_cast<NTSTATUS>(lastValue));
      else
        out.append(start, static_cast<size_t>(p - start));
      continue;
    }
    Conversion c;
    p = parseConversion(p, args, &c);
    // strchr also finds the terminator of its string, so conv 0 would count as a match without the
    // last test.
    if (c.size != 2 && std::strchr("diuxXo", c.conv) != nullptr && c.conv != 0) {
      // Read the value from a copy, then convert from the list itself.
      va_list peek;
      va_copy(peek, args);
      lastValue = c.size == 1 ? static_cast<uint32_t>(va_arg(peek, unsigned long long)) : va_arg(peek, unsigned int);
      va_end(peek);
      haveValue = true;
    }
    if (convert(c, args, &out)) continue;
    // Not a conversion: kept as it stands.
    out.append(start, static_cast<size_t>(p - start));
    // The format ended inside a conversion and its remains have just been copied.
    if (!c.conv) break;
  }
  va_end(args);
  return out;
}

}  // namespace kcap::kmdf

using namespace kcap::kmdf;

VOID RtlInitUnicodeString(PUNICODE_STRING d, PCWSTR s) {
  // The text is not copied: d points at s, which must outlive it. Lengths are in bytes and only
  // MaximumLength counts the terminator, so "abc" in 4-byte characters gives 12 and 16.
  d->Buffer = const_cast<PWSTR>(s);
  d->Length = s ? static_cast<USHORT>(wcslen(s) * sizeof(WCHAR)) : 0;
  d->MaximumLength = s ? static_cast<USHORT>(d->Length + sizeof(WCHAR)) : 0;
}

NTSTATUS RtlUnicodeStringValidate(PCUNICODE_STRING s) {
  if (!s) return STATUS_INVALID_PARAMETER;
  // Wide characters are 4 bytes here: the word alone cannot exceed the limit.
  const size_t maximum = s->MaximumLength;
  // Both lengths must be whole characters and the used part must fit the buffer. A null buffer
  // passes only with a maximum of 0, the empty string.
  if (s->Length % sizeof(WCHAR) || maximum % sizeof(WCHAR) || s->Length > maximum ||
      maximum > 32767 * sizeof(WCHAR) || (!s->Buffer && maximum))
    return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

namespace {
NTSTATUS putWide(PUNICODE_STRING d, const std::wstring& w, bool append) {
  // Works in characters, not bytes, and keeps what fits. With MaximumLength 40 and 4-byte
  // characters cap is 10; appending 5 to a string of 7 copies 3, sets Length to 40 and returns
  // STATUS_BUFFER_OVERFLOW. No terminator is written.
  size_t have = append ? d->Length / sizeof(WCHAR) : 0;
  size_t cap = d->MaximumLength / sizeof(WCHAR);
  // The comparison comes first because cap - have is unsigned and would wrap to a huge count if
  // the string were already past its capacity.
  size_t n = std::min(w.size(), cap > have ? cap - have : 0);
  std::copy(w.begin(), w.begin() + static_cast<long>(n), d->Buffer + have);
  d->Length = static_cast<USHORT>((have + n) * sizeof(WCHAR));
  return n == w.size() ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}
}  // namespace

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING d, PCWSTR fmt, ...) {
  // formatWindows works on narrow text, so the format goes to UTF-8 and the result back to wide
  // characters before it is stored.
  std::string f = toUtf8(fmt, wcslen(fmt));
  va_list ap;
  va_start(ap, fmt);
  std::string s = formatWindows(f.c_str(), ap);
  va_end(ap);
  return putWide(d, toWide(s), false);
}

NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING d, PCUNICODE_STRING s) {
  // The source is read by its Length and needs no terminator.
  return putWide(d, std::wstring(s->Buffer, s->Length / sizeof(WCHAR)), false);
}

NTSTATUS RtlUnicodeStringCat(PUNICODE_STRING d, PCUNICODE_STRING s) {
  // The source is copied to a temporary first, so appending a string to itself works.
  return putWide(d, std::wstring(s->Buffer, s->Length / sizeof(WCHAR)), true);
}

NTSTATUS RtlUnicodeStringCatString(PUNICODE_STRING d, PCWSTR s) { return putWide(d, s, true); }

ULONGLONG RtlCmDecodeMemIoResource(PCM_PARTIAL_RESOURCE_DESCRIPTOR d, PULONGLONG start) {
  if (start) *start = static_cast<ULONGLONG>(d->u.Memory.Start.QuadPart);
  // Large ranges store a scaled length: units of 256 bytes, 64 KiB or 4 GiB by flag. Length40 of
  // 0x100000 means 0x10000000 bytes, or 256 MiB. The descriptors from buildResources have no flags
  // set and take the plain length at the end.
  if (d->Flags & CM_RESOURCE_MEMORY_LARGE_40) return static_cast<ULONGLONG>(d->u.Memory40.Length40) << 8;
  if (d->Flags & CM_RESOURCE_MEMORY_LARGE_48) return static_cast<ULONGLONG>(d->u.Memory48.Length48) << 16;
  if (d->Flags & CM_RESOURCE_MEMORY_LARGE_64) return static_cast<ULONGLONG>(d->u.Memory64.Length64) << 32;
  return d->u.Memory.Length;
}
