// printf with Windows kernel conventions.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "kcap/kmdf/kernel_host.h"

namespace kcap::kmdf {

namespace {
// Formats text by Windows printf rules into a UTF-8 string. formatWindows walks the format once,
// copies plain text, rebuilds each conversion as a host printf specification and gives it one
// argument; wide and counted strings pass through narrow first. Arguments are taken strictly in
// format order, so a conversion that fetched the wrong type would spoil those after it.
std::string narrow(const wchar_t* w, size_t n) {
  std::string s;
  for (size_t i = 0; i < n && w[i]; ++i) {
    wchar_t c = w[i];
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xE0 | ((c >> 12) & 0x0F)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return s;
}
}  // namespace

std::string formatWindows(const char* fmt, va_list ap) {
  std::string out;
  for (const char* p = fmt; *p;) {
    if (*p != '%') {
      out.push_back(*p++);
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out.push_back('%');
      ++p;
      continue;
    }
    std::string spec = "%";
    while (*p && std::string("-+ #0").find(*p) != std::string::npos) spec.push_back(*p++);
    if (*p == '*') {
      // The width is written into the specification as digits, because snprintf later gets only
      // the value: "%*d" with 5 and 42 becomes "%5d" with 42.
      spec += std::to_string(va_arg(ap, int));
      ++p;
    }
    while (*p >= '0' && *p <= '9') spec.push_back(*p++);
    if (*p == '.') {
      spec.push_back(*p++);
      if (*p == '*') {
        spec += std::to_string(va_arg(ap, int));
        ++p;
      }
      while (*p >= '0' && *p <= '9') spec.push_back(*p++);
    }
    int size = 0;  // 0 int, 1 64-bit, 2 wide
    if (p[0] == 'l' && p[1] == 'l') {
      size = 1;
      p += 2;
    } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      size = 1;
      p += 3;
    } else if (*p == 'l' || *p == 'h') {
      p += (p[0] == 'h' && p[1] == 'h') ? 2 : 1;
    } else if (*p == 'w') {
      size = 2;
      ++p;
    } else if (*p == 'z' || *p == 'I') {
      size = 1;
      ++p;
    }
    char conv = *p ? *p++ : 0;
    char buf[512];
    switch (conv) {
      case 'd':
      case 'i':
        if (size == 1)
          std::snprintf(buf, sizeof buf, (spec + "lld").c_str(), static_cast<long long>(va_arg(ap, long long)));
        else
          std::snprintf(buf, sizeof buf, (spec + "d").c_str(), va_arg(ap, int));
        out += buf;
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        if (size == 1)
          std::snprintf(buf, sizeof buf, (spec + "ll" + conv).c_str(),
                        static_cast<unsigned long long>(va_arg(ap, unsigned long long)));
        else
          std::snprintf(buf, sizeof buf, (spec + conv).c_str(), va_arg(ap, unsigned int));
        out += buf;
        break;
      case 'c':
        std::snprintf(buf, sizeof buf, (spec + "c").c_str(), va_arg(ap, int));
        out += buf;
        break;
      case 'p':
        // Flags and width are not applied; 0x1000 prints as 0000000000001000.
        std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(ap, void*))));
        out += buf;
        break;
      case 's':
      case 'S': {
        std::string s;
        if (size == 2 || conv == 'S') {
          const wchar_t* w = va_arg(ap, const wchar_t*);
          s = w ? narrow(w, SIZE_MAX) : "(null)";
        } else {
          const char* c = va_arg(ap, const char*);
          s = c ? c : "(null)";
        }
        std::snprintf(buf, sizeof buf, (spec + "s").c_str(), s.c_str());
        out += buf;
        break;
      }
      case 'Z': {
        const UNICODE_STRING* u = va_arg(ap, const UNICODE_STRING*);
        // Appended directly, so neither buf's 512 bytes nor a width limits it. Length counts
        // bytes, hence the division.
        if (u && u->Buffer)
          out += narrow(u->Buffer, u->Length / sizeof(WCHAR));
        else
          out += "(null)";
        break;
      }
      default:
        // Not a conversion (for example "%!STATUS!"): kept as it stands.
        out.append(start, static_cast<size_t>(p - start));
        // The format ended inside a conversion; its partial text has just been kept.
        if (!conv) return out;
        break;
    }
  }
  return out;
}

}  // namespace kcap::kmdf
