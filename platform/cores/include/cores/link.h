// The link framework of an emulated core: what a link kind implements, what
// the framework gives its links, and the registration of kinds. A kind is a
// class registered under the kind name that the core's link table gives its
// link ids; registering a name again replaces the kind (tests register
// fixture kinds this way, before the cores start).
#pragma once

#include "link_api/system.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace coreipc {
class CoreView;
}

namespace cores {

// Statuses of a negative acknowledgement, one per cause. Kinds may answer
// their own commands with any of these or with their own negative values.
enum Status : int32_t {
    kOk = 0,
    kErrOtherCore = -100,      // the link id names another processor
    kErrNoSuchLink = -101,     // an index outside this core's link table
    kErrNotCreated = -102,     // the link was not created (or was deleted)
    kErrUnknownCommand = -103, // the link does not know the command
    kErrPrmSize = -104,        // prmSize runs past the message
    kErrBlockSize = -105,      // the parameter block is not the command's size
    kErrAlreadyCreated = -106, // create of a link that exists
    kErrNoKind = -107,         // the table's kind is not registered
    kErrInvalidParam = -108,   // a block's content is refused
    kErrNoMemory = -109,       // the link could not get its memory
    kErrLinkFailed = -110,     // the kind failed the command
};

// The name of a status ("OK", "ERR_OTHER_CORE", ...; "STATUS_<n>" otherwise).
std::string statusName(int32_t status);

// One entry of a core's link table: plain data, fixed at build time.
struct LinkEntry {
    uint32_t linkId;
    const char* kind;
    uint32_t createSize;    // exact size of the create record; 0: no parameters
    bool resident = false;  // created when the core starts (system links, AV sync)
};

// A parameter block: the message's parameter area, prmSize bytes. A reply
// is written over it and never past its size.
struct Block {
    uint8_t* data = nullptr;
    uint32_t size = 0;
};

// Buffers a link hands to the next link of its core: list elements
// (System_IpcBitsListElem or System_IpcFramesListElem) in the core's mapping.
// The producer keeps the elements; the consumer gives them back through
// putEmptyBuffers of the link that produced them.
enum class BufferType : uint32_t { Bitstream, Frame };
struct BufferList {
    BufferType type = BufferType::Frame;
    std::vector<void*> elems;
};

class Framework;

class Link {
public:
    Link(Framework& fw, const LinkEntry& entry) : fw_(fw), entry_(entry) {}
    virtual ~Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    uint32_t linkId() const { return entry_.linkId; }
    const LinkEntry& entry() const { return entry_; }
    Framework& framework() { return fw_; }

    // Generic commands. create gets the record, its size already checked
    // against the table; a negative result leaves the link not created.
    virtual int32_t create(const Block& prm);
    virtual int32_t start() { return kOk; }
    virtual int32_t stop() { return kOk; }
    // Delete: the link is stopped already; frees everything it made.
    virtual void remove() {}
    // New data announced by a notification or command 4.
    virtual void newData() {}
    // Get info: the link's output description. By default its previous
    // link's (prevLinkId), a link without one describes no output queue.
    virtual int32_t getInfo(System_LinkInfo* info);
    // The link feeding this one, SYSTEM_LINK_ID_INVALID for none. By default
    // the create record's first word (the input queue's producer).
    virtual uint32_t prevLinkId() const;
    // Link-specific commands: kErrUnknownCommand unless the kind knows it.
    virtual int32_t control(uint32_t cmd, const Block& prm);

    // Whether pictures of channel ch that this link gets from queue prevQue
    // of link prevLink reach a consumer that looks at them (depth: links
    // asked on the way here). By default they do; a producer may leave a
    // picture unmade that no consumer looks at.
    virtual bool takesPictures(uint32_t prevLink, uint32_t prevQue, uint32_t ch, uint32_t depth)
    {
        (void)prevLink, (void)prevQue, (void)ch, (void)depth;
        return true;
    }

    // Buffer exchange between links of one core (queue = output queue).
    virtual int32_t getFullBuffers(uint32_t queue, BufferList* out);
    virtual int32_t putEmptyBuffers(uint32_t queue, const BufferList& in);

    // Statistics of the link, kept by the framework.
    struct Stats {
        uint64_t commands = 0;
        uint64_t newData = 0;
        uint64_t framesIn = 0;       // buffers taken from the input queue(s)
        uint64_t framesOut = 0;      // buffers put into the output queue(s)
        uint64_t framesDropped = 0;  // buffers dropped (a queue full, a fault, no memory)
    };
    Stats& stats() { return stats_; }
    // Frames taken and neither put out nor dropped yet: work a kind keeps in
    // hand (asked from any thread).
    virtual uint64_t framesHeld() const { return 0; }

protected:
    const std::vector<uint8_t>& createRecord() const { return record_; }

private:
    friend class Core;
    Framework& fw_;
    LinkEntry entry_;
    std::vector<uint8_t> record_;
    uint32_t creation_ = 0;  // the chip's creation number, 0 for a resident link
    Stats stats_;
};

// What the framework of one core gives its links.
class Framework {
public:
    virtual ~Framework() = default;

    virtual uint16_t procId() const = 0;
    virtual const char* procName() const = 0;
    // This core's view of the chip: memory, queues, lists, gates, heaps.
    virtual coreipc::CoreView& view() = 0;
    // A line into the core's log area (a newline is added when missing).
    virtual void log(const std::string& line) = 0;
    // A created link of this core, null otherwise.
    virtual Link* link(uint32_t linkId) = 0;
    // A link command to any link, as the host sends it: a link of this core
    // directly, another core's through its command queue (waiting for the
    // acknowledgement at most timeoutMs, kForever for no limit). The reply,
    // when there is one, is written over prm.
    static constexpr uint32_t kForever = 0xFFFFFFFFu;
    virtual int32_t command(uint32_t linkId, uint32_t cmd, void* prm, uint32_t prmSize, bool waitAck,
                            uint32_t timeoutMs = kForever) = 0;
    // The output description of any link (see Link::getInfo).
    virtual int32_t linkInfo(uint32_t linkId, System_LinkInfo* info) = 0;
    // Event 15 on line 0 to the processor of linkId, with linkId as payload.
    virtual int32_t notify(uint32_t linkId) = 0;
    // Polling: while on, the link's newData runs every poll period
    // (setting poll_ms, 16 ms by default) as if new data had been announced.
    virtual void setPolling(uint32_t linkId, bool on) = 0;
    // The link's newData runs on the core's thread soon, as if new data had
    // been announced: wake from any thread (a link's own workers), wakeAt no
    // earlier than the time given (the earliest of several asked for wins).
    virtual void wake(uint32_t linkId) = 0;
    virtual void wakeAt(uint32_t linkId, std::chrono::steady_clock::time_point when) = 0;
    // The last block the core's system link kept for a command (the codec
    // engine map of 0x9008, the display record of 0xa002, ...); empty when none.
    virtual std::vector<uint8_t> systemRecord(uint32_t cmd) = 0;
    // A setting of this core ("<core>.<key>" or "<key>"), or def.
    virtual std::string setting(const std::string& key, const std::string& def = std::string()) = 0;
    // True once the core has crashed.
    virtual bool crashed() const = 0;
};

// Kinds.
using LinkFactory = std::function<std::unique_ptr<Link>(Framework&, const LinkEntry&)>;
void registerKind(const std::string& kind, LinkFactory factory);
// The factory of a kind; empty when none is registered.
LinkFactory findKind(const std::string& kind);

template <class L>
void registerKindClass(const std::string& kind)
{
    registerKind(kind, [](Framework& fw, const LinkEntry& e) { return std::make_unique<L>(fw, e); });
}

// Services a core starts with (the DSP's remote-procedure root server, ...):
// called on the core's thread when it comes up, after its queues exist; what
// it returns is kept until the core stops.
using CoreService = std::function<std::shared_ptr<void>(Framework&)>;
void registerCoreService(uint16_t procId, CoreService service);

// Setting keys that a kind or service reads (without the core prefix), so
// that they are not reported as unknown.
void registerSettingKeys(const std::vector<std::string>& keys);

// A failed check inside a link: the core crashes as it would on a failed
// assertion of its firmware.
struct CheckFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
#define CORES_CHECK(cond)                                                        \
    do {                                                                         \
        if (!(cond))                                                             \
            throw ::cores::CheckFailure(std::string("check failed: ") + #cond);  \
    } while (0)

}  // namespace cores
