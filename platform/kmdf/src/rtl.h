// Runtime-library helpers shared by the kernel host's modules: conversions
// between the driver's wide strings and the platform's UTF-8 text.
#pragma once

#include <string>

#include "ntddk.h"

namespace kcap::kmdf {

std::string toUtf8(const wchar_t* w, size_t n);
std::string toUtf8(PCUNICODE_STRING u);
std::wstring toWide(const std::string& s);
std::string lower(std::string s);

}  // namespace kcap::kmdf
