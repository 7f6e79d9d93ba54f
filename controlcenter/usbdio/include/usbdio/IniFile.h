// A private-profile (INI) file; a name without a directory lies in the
// Windows directory.
#pragma once

#include <string>

class IniFile {
public:
    explicit IniFile(std::string fileName) : m_fileName(std::move(fileName)) {}

    // At most 255 characters; the default when the key is missing.
    std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
    bool WriteString(const std::string& section, const std::string& key, const std::string& value);
    // The leading decimal integer of the value; the default when there is none.
    int ReadInt(const std::string& section, const std::string& key, int def) const;
    bool WriteInt(const std::string& section, const std::string& key, int value);
    // The name taken as a file-system path.
    bool Exists() const;
    bool SetPath(const std::string& fileName);
    bool Remove();

private:
    std::string m_fileName;
};
