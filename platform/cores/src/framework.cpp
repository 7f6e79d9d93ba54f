// The registries of the link framework (kinds, core services, setting keys),
// status names and the links' default behaviour.
#include "cores/link.h"

#include "avsync_link.h"
#include "core.h"
#include "link_faults.h"
#include "link_table.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace cores {

namespace {

// One mutex guards all three containers, and the functions below take it for every lookup or
// change. The constructor fills them without it, because no other thread can reach the object
// until registry() has finished building it.
struct Registry {
    std::mutex lock;
    std::map<std::string, LinkFactory> kinds;
    std::multimap<uint16_t, CoreService> services;
    std::set<std::string> settingKeys;

    // Writes straight to the members: going through registerKind() or registerSettingKeys() would
    // enter registry() again while its static is still being initialised.
    Registry()
    {
        // Every kind of the tables starts as the plain link (generic
        // commands only) until the kind's own class is registered.
        for (uint16_t p = 0; p < SYSTEM_PROC_HOST; ++p) {
            const LinkTable t = linkTable(p);
            for (size_t i = 0; i < t.count; ++i)
                if (std::strcmp(t.entries[i].kind, kind::kSystem) && std::strcmp(t.entries[i].kind, kind::kAvsync))
                    kinds[t.entries[i].kind] = [](Framework& fw, const LinkEntry& e) { return std::make_unique<Link>(fw, e); };
        }
        // From here on, assignment through operator[] replaces the plain-link factory set by the
        // loop, so these lines have to stay after it. Placed before it, a kind found in a table
        // would fall back to the plain link.
        kinds[kind::kSystem] = systemLinkFactory();
        for (auto& k : ipcLinkKinds())
            kinds[k.first] = k.second;
        for (auto& k : videoLinkKinds())
            kinds[k.first] = k.second;
        for (auto& k : scalerLinkKinds())
            kinds[k.first] = k.second;
        kinds[kind::kEncoder] = encoderLinkFactory();
        kinds[kind::kAnalytics] = analyticsLinkFactory();
        kinds[kind::kDecoder] = decoderLinkFactory();
        kinds[kind::kSwms] = swmsLinkFactory();
        kinds[kind::kDisplay] = displayLinkFactory();
        kinds[kind::kAvsync] = avsyncLinkFactory();
        settingKeys.insert("poll_ms");
        settingKeys.insert("trace_latency");
        for (const char* k : {"capture_time_scale", "capture_bufs_per_ch", "capture_phases", "queue_frames_per_ch", "frame_region"})
            settingKeys.insert(k);
        for (const char* k : {"enc_preset", "enc_queue", "enc_bufs", "enc_buf_kb", "enc_workers", "dec_bufs_per_ch",
                              "dec_status_ms", "display_snapshot_ms"})
            settingKeys.insert(k);
        // The encoder's fault words (also known as setting words, so that a
        // first parse before this registry exists keeps them).
        for (const char* k : {"enc_drop", "enc_drop_share"}) {
            registerLinkFaultKey(k);
            settingKeys.insert(k);
        }
    }
};

// Built on first use: nothing of it runs before main.
Registry& registry()
{
    static Registry* r = new Registry;  // never destroyed: core threads may outlive main
    return *r;
}

}  // namespace

std::string statusName(int32_t status)
{
    switch (status) {
    case kOk: return "OK";
    case kErrOtherCore: return "ERR_OTHER_CORE";
    case kErrNoSuchLink: return "ERR_NO_SUCH_LINK";
    case kErrNotCreated: return "ERR_NOT_CREATED";
    case kErrUnknownCommand: return "ERR_UNKNOWN_COMMAND";
    case kErrPrmSize: return "ERR_PRM_SIZE";
    case kErrBlockSize: return "ERR_BLOCK_SIZE";
    case kErrAlreadyCreated: return "ERR_ALREADY_CREATED";
    case kErrNoKind: return "ERR_NO_KIND";
    case kErrInvalidParam: return "ERR_INVALID_PARAM";
    case kErrNoMemory: return "ERR_NO_MEMORY";
    case kErrLinkFailed: return "ERR_LINK_FAILED";
    // An unlisted code keeps its number and sign, so an unlisted -99 reads "STATUS_-99".
    default: return "STATUS_" + std::to_string(status);
    }
}

// The last registration of a name wins, built-in kinds included.
void registerKind(const std::string& kind, LinkFactory factory)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.kinds[kind] = std::move(factory);
}

// Returns a copy, so the caller runs the factory after the lock is released. An unknown kind gives
// a default-constructed LinkFactory, which the caller has to test for.
LinkFactory findKind(const std::string& kind)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.kinds.find(kind);
    return it == r.kinds.end() ? LinkFactory() : it->second;
}

// Adds to what the core already has: registering the same service twice lists it twice.
void registerCoreService(uint16_t procId, CoreService service)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.services.emplace(procId, std::move(service));
}

// A snapshot in order of registration, since a multimap keeps equal keys in insertion order.
// Services registered afterwards are not in it.
std::vector<CoreService> coreServices(uint16_t procId)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    std::vector<CoreService> out;
    auto range = r.services.equal_range(procId);
    for (auto it = range.first; it != range.second; ++it)
        out.push_back(it->second);
    return out;
}

// Keys already present are left as they are, so repeating a registration is harmless.
void registerSettingKeys(const std::vector<std::string>& keys)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.settingKeys.insert(keys.begin(), keys.end());
}

bool settingKeyRegistered(const std::string& key)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    return r.settingKeys.count(key) != 0;
}

// ---- Link defaults ------------------------------------------------------------------------
int32_t Link::create(const Block&) { return kOk; }

// Relies on the create record starting with the previous link's id, in the core's own byte order.
// A record under four bytes counts as having no previous link.
uint32_t Link::prevLinkId() const
{
    if (record_.size() < 4)
        return SYSTEM_LINK_ID_INVALID;
    uint32_t w;
    // Copied bytewise because the record's storage need not be aligned for a 32-bit read.
    std::memcpy(&w, record_.data(), 4);
    return w;
}

// By default a link reports its previous link's queues as its own, and passes on that lookup's
// status. Without a previous link only numQue is written, so the queue entries must not be read.
int32_t Link::getInfo(System_LinkInfo* info)
{
    const uint32_t prev = prevLinkId();
    if (prev == SYSTEM_LINK_ID_INVALID) {
        info->numQue = 0;
        return kOk;
    }
    return fw_.linkInfo(prev, info);
}

int32_t Link::control(uint32_t, const Block&) { return kErrUnknownCommand; }
// Having no buffers is success with an emptied list, not an error.
int32_t Link::getFullBuffers(uint32_t, BufferList* out)
{
    out->elems.clear();
    return kOk;
}
// The default getFullBuffers() lends nothing, so any buffer handed back here cannot be this link's
// and is refused.
int32_t Link::putEmptyBuffers(uint32_t, const BufferList& in) { return in.elems.empty() ? kOk : kErrInvalidParam; }

}  // namespace cores
