// Setting words of the cores.
#include "settings.h"

#include "cores/cores.h"
#include "link_faults.h"
#include "encoder_faults.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace cores {

namespace {

// Built at the first call; the language makes that safe when several threads arrive together. A
// key missing here can still be known through settingKeyRegistered.
const std::set<std::string>& valueKeys()
{
    static const std::set<std::string> k{"boot_delay_ms", "board_info", "inject_poll_ms"};
    return k;
}

const std::set<std::string>& faultKeys()
{
    static const std::set<std::string> k{"crash",    "crash_after_cmds", "crash_after_ms",  "stall",
                                         "resume",   "drop_ack",         "delay_ack_ms",    "ack_other_buffer"};
    return k;
}

// Reported once per process.
void reportUnknown(const std::string& key)
{
    // The set is not freed, so a thread that reports while the process exits still finds it.
    static std::mutex lock;
    static std::set<std::string>* seen = new std::set<std::string>;
    std::lock_guard<std::mutex> g(lock);
    if (seen->insert(key).second)
        std::fprintf(stderr, "cores: unknown setting \"%s\" ignored\n", key.c_str());
}

int coreOfPrefix(const std::string& prefix)
{
    for (uint16_t p = 0; p < 3; ++p)
        if (prefix == coreShortName(p))
            return p;
    // Not -1, which in a Word means all cores: a misspelt prefix must not turn into a setting for
    // every core.
    return -2;
}

}  // namespace

bool isFaultWord(const std::string& key)
{
    return faultKeys().count(key) != 0 || isLinkFaultKey(key) || EncoderFaults::isKey(key);
}

std::vector<Word> parseWords(const std::string& text)
{
    std::vector<Word> out;
    std::string token;
    bool comment = false;
    // Turns the collected token into a Word. An empty token, as between two blanks, is ignored.
    auto flush = [&] {
        if (token.empty())
            return;
        Word w;
        std::string key = token;
        // Splits at the first '=', so the value may contain more of them. The prefix is then
        // looked for in the key alone, so dots in a value do no harm: "vpss.stall=1.5" gives core
        // vpss, key stall, value 1.5.
        const size_t eq = token.find('=');
        if (eq != std::string::npos) {
            key = token.substr(0, eq);
            w.value = token.substr(eq + 1);
            w.hasValue = true;
        }
        const size_t dot = key.find('.');
        if (dot != std::string::npos) {
            w.core = coreOfPrefix(key.substr(0, dot));
            w.key = key.substr(dot + 1);
        } else {
            w.key = key;
        }
        // Reported with its prefix, so the same unknown key under two prefixes is reported twice.
        if (w.core == -2 || !(valueKeys().count(w.key) || isFaultWord(w.key) || settingKeyRegistered(w.key)))
            reportUnknown(key);
        else
            out.push_back(w);
        token.clear();
    };
    for (char c : text) {
        // Tested before the comment state, which would otherwise swallow the line end and run on
        // through the text.
        if (c == '\n' || c == '\r') {
            flush();
            comment = false;
        } else if (comment) {
            continue;
        } else if (c == '#') {
            flush();
            comment = true;
        } else if (c == ' ' || c == '\t' || c == ';') {
            flush();
        } else {
            token += c;
        }
    }
    // The last word may have no separator after it.
    flush();
    return out;
}

// A bare word counts as "1", whereas "key=" stores an empty value.
void Settings::add(const std::vector<Word>& words)
{
    for (const Word& w : words)
        values_[{w.core, w.key}] = w.hasValue ? w.value : "1";
}

// The core's own value wins even if the common one was added later.
std::string Settings::get(uint16_t procId, const std::string& key, const std::string& def) const
{
    if (auto it = values_.find({procId, key}); it != values_.end())
        return it->second;
    if (auto it = values_.find({-1, key}); it != values_.end())
        return it->second;
    return def;
}

uint64_t Settings::number(uint16_t procId, const std::string& key, uint64_t def) const
{
    const std::string v = get(procId, key);
    // Unset and empty both give def.
    if (v.empty())
        return def;
    char* end = nullptr;
    // Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8. Text left over, as in
    // "12ms", gives def; a number too large becomes the largest value.
    const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
    return end && *end == '\0' ? n : def;
}

}  // namespace cores
