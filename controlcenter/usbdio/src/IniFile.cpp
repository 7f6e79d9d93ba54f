// Private-profile file through the Windows profile functions.
#include "usbdio/IniFile.h"

#include <windows.h>

#include <cstdio>
#include <sstream>
#include <sys/stat.h>

namespace {

constexpr DWORD kValueBuffer = 256;

}  // namespace

std::string IniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const
{
    char buffer[kValueBuffer] = {};
    const DWORD n = GetPrivateProfileStringA(section.c_str(), key.c_str(), def.c_str(), buffer, kValueBuffer,
                                             m_fileName.c_str());
    return std::string(buffer, n < kValueBuffer ? n : kValueBuffer - 1);
}

bool IniFile::WriteString(const std::string& section, const std::string& key, const std::string& value)
{
    return WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(), m_fileName.c_str()) != FALSE;
}

int IniFile::ReadInt(const std::string& section, const std::string& key, int def) const
{
    std::istringstream in(ReadString(section, key, std::to_string(def)));
    int value = 0;
    // Leading blanks skipped, parsing stops at the first character that cannot
    // continue the number; no number (or one out of range) gives the default.
    if (!(in >> value)) {
        return def;
    }
    return value;
}

bool IniFile::WriteInt(const std::string& section, const std::string& key, int value)
{
    return WriteString(section, key, std::to_string(value));
}

bool IniFile::Exists() const
{
    struct stat st {};
    return ::stat(m_fileName.c_str(), &st) == 0;
}

bool IniFile::SetPath(const std::string& fileName)
{
    m_fileName = fileName;
    return true;
}

bool IniFile::Remove() { return std::remove(m_fileName.c_str()) == 0; }
