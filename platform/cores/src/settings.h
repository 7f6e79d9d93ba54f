// Setting words of the cores (private): parsing, the known keys, and the
// values in force.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace cores {

struct Word {
    int core = -1;  // processor id of a "dsp." / "video." / "vpss." prefix, -1 for all
    std::string key;
    std::string value;
    bool hasValue = false;
};

// Words of a text: separated by blanks or ';' (and lines); '#' starts a
// comment that runs to the end of the line. Unknown keys are reported once
// per process on standard error and left out.
std::vector<Word> parseWords(const std::string& text);

// Fault words act on a core; the others are values.
bool isFaultWord(const std::string& key);

// Values in force: later words win. Read by the core threads while the
// inject thread adds words.
class Settings {
public:
    void add(const std::vector<Word>& words);
    // The core's own value, else the common one, else def.
    std::string get(uint16_t procId, const std::string& key, const std::string& def = std::string()) const;
    uint64_t number(uint16_t procId, const std::string& key, uint64_t def) const;

private:
    mutable std::mutex lock_;
    std::map<std::pair<int, std::string>, std::string> values_;
};

// Declared in framework.cpp.
bool settingKeyRegistered(const std::string& key);

}  // namespace cores
