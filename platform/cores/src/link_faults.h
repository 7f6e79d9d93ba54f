// Fault words aimed at single links (private): set in the cores' settings or
// injected at run time like the core's own fault words.
//   link_stall=<link>[:<channel>][,...]     the link (or one channel of it) stops
//   link_resume=<link>[:<channel>][,...]    undoes a stall
//   link_fail_cmd=<link>:<cmd>[:<n>][,...]  the next n commands cmd to the link
//                                           fail (no n: every one)
// Kinds add their own words with registerLinkFaultKey; the arguments of such
// a word are kept for the kind to take (LinkFaults::take).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace cores {

struct Word;

// One entry of a link fault word's value: a link id and its further numbers.
struct LinkFaultArgs {
    uint32_t linkId = 0;
    std::vector<uint64_t> args;
};

// Parses "<link>[:<n>...][,<link>...]"; false when an entry is malformed.
bool parseLinkFaultValue(const std::string& value, std::vector<LinkFaultArgs>* out);

// A kind's own fault word (for example an encoder's frame drops).
void registerLinkFaultKey(const std::string& key);
bool isLinkFaultKey(const std::string& key);

class LinkFaults {
public:
    // Applies one fault word (a key of the list above or a registered one).
    void apply(const Word& w);
    void clear();

    bool stalled(uint32_t linkId) const;
    bool channelStalled(uint32_t linkId, uint32_t channel) const;
    // True when the command must fail (counts one use of the fault).
    bool failCommand(uint32_t linkId, uint32_t cmd);
    // The entries of a registered word for the link, taken (removed).
    std::vector<std::vector<uint64_t>> take(const std::string& key, uint32_t linkId);

private:
    static constexpr uint32_t kWholeLink = 0xFFFFFFFFu;
    mutable std::mutex mu_;
    std::set<std::pair<uint32_t, uint32_t>> stalls_;         // (link, channel or kWholeLink)
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> fail_;  // (link, cmd) -> uses left, 0 = always
    std::map<std::pair<std::string, uint32_t>, std::vector<std::vector<uint64_t>>> other_;
};

// The link faults of a core (processor id 0..2).
LinkFaults& linkFaults(uint16_t procId);

}  // namespace cores
