// The stand-in of the AV-sync link: it keeps what it is told and makes the
// shared object the host opens.
#include "core.h"
#include "link_table.h"

#include "coreipc/core.h"
#include "link_api/avsyncLink.h"

#include <cstring>
#include <map>
#include <memory>

namespace cores {

namespace {

template <class T>
bool readRecord(const Block& prm, T* out)
{
    if (prm.size != sizeof(T))
        return false;
    std::memcpy(out, prm.data, sizeof(T));
    return true;
}

// ---- AV sync -----------------------------------------------------------------------------------
// The shared object the host opens (0xa005): its gate's record at offset 0,
// the wall time at 8, the host's wall-time base at 16 and its valid flag at
// 32; made at the first command, kept while the core runs.
constexpr uint32_t kAvsyncObjectSize = 1554728u + 16u * 16392u;
constexpr uint16_t kAvsyncRegion = 0;

class AvsyncStandIn : public Link {
public:
    using Link::Link;

    ~AvsyncStandIn() override
    {
        coreipc::CoreView& v = framework().view();
        if (obj_)
            v.heapFree(heap_, obj_, kAvsyncObjectSize);
        if (gate_)
            v.gateDelete(gate_);
    }

    int32_t getInfo(System_LinkInfo* info) override
    {
        info->numQue = 0;
        return kOk;
    }

    int32_t control(uint32_t cmd, const Block& b) override
    {
        if (cmd < AVSYNC_LINK_CMD_INIT || cmd > AVSYNC_LINK_CMD_SCAN)
            return kErrUnknownCommand;
        if (!made() )
            return kErrNoMemory;
        auto* o = static_cast<uint8_t*>(framework().view().ptr(obj_));
        switch (cmd) {
        case AVSYNC_LINK_CMD_INIT: {
            if (b.size != 8)
                return kErrBlockSize;
            const uint32_t one = 1;
            std::memcpy(o + 16, b.data, 8);
            std::memcpy(o + 32, &one, 4);
            return kOk;
        }
        case AVSYNC_LINK_CMD_DEINIT:
            return b.size ? kErrBlockSize : kOk;
        case AVSYNC_LINK_CMD_GET_SROBJ:
            if (b.size != 4)
                return kErrBlockSize;
            std::memcpy(b.data, &obj_, 4);
            return kOk;
        case AVSYNC_LINK_CMD_AVSYNCCFG: {
            auto cfg = std::make_unique<AvsyncLink_SynchConfigParams>();
            if (!readRecord(b, cfg.get()))
                return kErrBlockSize;
            if (cfg->numCh != 0xFFFFFFFFu && cfg->numCh > AVSYNC_MAX_CHANNELS_PER_DISPLAY)
                return kErrInvalidParam;
            configs_[cfg->displayLinkId] = *cfg;
            return kOk;
        }
        default:
            return kOk;  // playback controls: nothing plays here
        }
    }

private:
    bool made()
    {
        if (obj_)
            return true;
        coreipc::CoreView& v = framework().view();
        if (v.regionHeap(kAvsyncRegion, &heap_) != 0 || v.gateCreate(kAvsyncRegion, &gate_) != 0)
            return false;
        const uint32_t sp = v.heapAlloc(heap_, kAvsyncObjectSize, 128);
        auto* o = static_cast<uint8_t*>(v.ptr(sp));
        if (!o) {
            v.gateDelete(gate_);
            gate_ = 0;
            return false;
        }
        std::memset(o, 0, kAvsyncObjectSize);
        const uint32_t gateRecord = v.gateSrPtr(gate_);
        std::memcpy(o, &gateRecord, 4);
        obj_ = sp;
        framework().log("AVSYNC: shared object and gate made");
        return true;
    }

    uint32_t heap_ = 0, gate_ = 0, obj_ = 0;
    std::map<uint32_t, AvsyncLink_SynchConfigParams> configs_;
};

}  // namespace

std::vector<std::pair<std::string, LinkFactory>> standInLinkKinds()
{
    return {
        {kind::kAvsync, [](Framework& fw, const LinkEntry& e) { return std::make_unique<AvsyncStandIn>(fw, e); }},
    };
}

}  // namespace cores
