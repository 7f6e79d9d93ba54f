// Fault words aimed at single links.
#include "link_faults.h"

#include "settings.h"

#include <cstdio>
#include <cstdlib>

namespace cores {

namespace {

std::mutex gKeysMu;
// Created on first use and never destroyed, so lookups late in the program's exit still find a
// live set. Hold gKeysMu while using it.
std::set<std::string>& extraKeys()
{
    static auto* k = new std::set<std::string>;
    return *k;
}

bool builtIn(const std::string& key) { return key == "link_stall" || key == "link_resume" || key == "link_fail_cmd"; }

// Base 0 accepts decimal, hex and octal: "0x10" gives 16, "010" gives 8. "12x" is refused because
// parsing stops before the end.
bool parseNumber(const std::string& t, uint64_t* out)
{
    if (t.empty())
        return false;
    char* end = nullptr;
    *out = std::strtoull(t.c_str(), &end, 0);
    return end && *end == '\0';
}

}  // namespace

// "0x20:1,0x21" gives link 32 with args {1} and link 33 with none. Both loops run while the
// position is <= the size, so the empty piece after a trailing comma or colon is still seen and
// refused. On false, out may already hold earlier entries.
bool parseLinkFaultValue(const std::string& value, std::vector<LinkFaultArgs>* out)
{
    out->clear();
    size_t pos = 0;
    while (pos <= value.size()) {
        const size_t comma = value.find(',', pos);
        const std::string entry = value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        LinkFaultArgs a;
        size_t p = 0;
        bool first = true;
        while (p <= entry.size()) {
            const size_t colon = entry.find(':', p);
            const std::string t = entry.substr(p, colon == std::string::npos ? std::string::npos : colon - p);
            uint64_t n = 0;
            // Only the link id has to fit 32 bits; the numbers after it keep 64.
            if (!parseNumber(t, &n) || (first && n > 0xFFFFFFFFull))
                return false;
            if (first)
                a.linkId = static_cast<uint32_t>(n);
            else
                a.args.push_back(n);
            first = false;
            if (colon == std::string::npos)
                break;
            p = colon + 1;
        }
        out->push_back(a);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return !out->empty();
}

void registerLinkFaultKey(const std::string& key)
{
    std::lock_guard<std::mutex> g(gKeysMu);
    extraKeys().insert(key);
}

bool isLinkFaultKey(const std::string& key)
{
    if (builtIn(key))
        return true;
    std::lock_guard<std::mutex> g(gKeysMu);
    return extraKeys().count(key) != 0;
}

void LinkFaults::apply(const Word& w)
{
    std::vector<LinkFaultArgs> entries;
    // Parsing finishes before any state changes, so one malformed entry drops the whole word.
    if (!parseLinkFaultValue(w.value, &entries)) {
        std::fprintf(stderr, "cores: fault word \"%s=%s\" ignored\n", w.key.c_str(), w.value.c_str());
        return;
    }
    std::lock_guard<std::mutex> g(mu_);
    for (const LinkFaultArgs& a : entries) {
        const uint32_t ch = a.args.empty() ? kWholeLink : static_cast<uint32_t>(a.args[0]);
        if (w.key == "link_stall") {
            stalls_.insert({a.linkId, ch});
        } else if (w.key == "link_resume") {
            // Resuming the whole link also lifts the stalls of its single channels; resuming one
            // channel leaves a whole-link stall in place.
            if (ch == kWholeLink) {
                for (auto it = stalls_.begin(); it != stalls_.end();)
                    it = it->first == a.linkId ? stalls_.erase(it) : std::next(it);
            } else {
                stalls_.erase({a.linkId, ch});
            }
        } else if (w.key == "link_fail_cmd") {
            if (a.args.empty())
                continue;
            // A later word for the same link and command replaces the count rather than adding to
            // it. An explicit 0 means the same as no count: fail until cleared or replaced.
            fail_[{a.linkId, static_cast<uint32_t>(a.args[0])}] = a.args.size() > 1 ? a.args[1] : 0;
        } else {
            other_[{w.key, a.linkId}].push_back(a.args);
        }
    }
}

void LinkFaults::clear()
{
    std::lock_guard<std::mutex> g(mu_);
    stalls_.clear();
    fail_.clear();
    other_.clear();
}

// Sees only a stall of the whole link; channelStalled sees only the channel's own entry. To learn
// whether a channel is held either way, ask both.
bool LinkFaults::stalled(uint32_t linkId) const
{
    std::lock_guard<std::mutex> g(mu_);
    return stalls_.count({linkId, kWholeLink}) != 0;
}

bool LinkFaults::channelStalled(uint32_t linkId, uint32_t channel) const
{
    std::lock_guard<std::mutex> g(mu_);
    return stalls_.count({linkId, channel}) != 0;
}

bool LinkFaults::failCommand(uint32_t linkId, uint32_t cmd)
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = fail_.find({linkId, cmd});
    if (it == fail_.end())
        return false;
    // A count of 3 goes 3, 2, 1 and is then erased, giving three failures. The entry must go at 1,
    // since a stored 0 would mean failing forever.
    if (it->second == 1)
        fail_.erase(it);
    else if (it->second > 1)
        --it->second;
    return true;
}

std::vector<std::vector<uint64_t>> LinkFaults::take(const std::string& key, uint32_t linkId)
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = other_.find({key, linkId});
    if (it == other_.end())
        return {};
    // Moved out and erased under one lock, so each entry is handed out once.
    std::vector<std::vector<uint64_t>> out = std::move(it->second);
    other_.erase(it);
    return out;
}

LinkFaults& linkFaults(uint16_t procId)
{
    static auto* faults = new LinkFaults[3];  // never destroyed: core threads may outlive main
    // Ids above 2 share the last object instead of indexing past the array.
    return faults[procId < 3 ? procId : 2];
}

}  // namespace cores
