// A stock chain built against the fake cores: the system module set up for
// one use case, host links replaced by recorders, and every message the
// chain sends (cores and host links) read back in the order sent.
#pragma once

#include "system_fixture.h"

#include "link_api/ipcLink.h"
#include "mfw_vcap.h"
#include "mfw_vdec.h"
#include "mfw_vdis.h"
#include "mfw_venc.h"
#include "mfw_vsys.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// One message a link received.
struct ChainMsg {
    uint32_t link;
    uint32_t cmd;
    std::vector<uint8_t> prm;
    // Core journal entries and host link records both carry this number, which is what lets
    // since() merge them into one sequence.
    uint64_t seq;

    // Reads the 32-bit word at byte offset off. A word not wholly inside the record reads as
    // 0xdeadbeef, so a check on a missing or short record fails visibly: with 8 bytes, w(4) is
    // real and w(8) is the marker.
    uint32_t w(uint32_t off) const
    {
        uint32_t v = 0xdeadbeefu;
        if (off + 4 <= prm.size())
            std::memcpy(&v, prm.data() + off, 4);
        return v;
    }
};

// A host link that records what it gets: create records whole (their size
// known by link id), other commands by number; get-info answers info.
class RecordingHostLink {
public:
    // The log and mutex are borrowed and shared by all the host links, so they must outlive this
    // object's task.
    RecordingHostLink(uint32_t linkId, std::vector<ChainMsg>* log, std::mutex* mu)
        : linkId_(linkId), log_(log), mu_(mu)
    {
        std::memset(&info_, 0, sizeof info_);
        info_.numQue = 1;
        info_.queInfo[0].numCh = 2;
    }
    ~RecordingHostLink()
    {
        if (started_)
            OSA_tskDelete(&tsk_);
    }
    bool start()
    {
        // The task keeps this as its appData, so the object must stay at one address while the
        // task runs.
        if (OSA_tskCreate(&tsk_, main, 2, 0, 0, this) != 0)
            return false;
        // Set before registration, so the destructor still deletes the task if System_registerLink
        // fails.
        started_ = true;
        System_LinkObj obj{&tsk_, info};
        return System_registerLink(linkId_, &obj) == 0;
    }
    System_LinkInfo& linkInfo() { return info_; }

private:
    // The message carries a bare pointer with no length, so the link id decides how many bytes
    // main() copies. The default serves both 0x3000001a and 0x3000001b.
    uint32_t createSize() const
    {
        switch (linkId_) {
        case 0x30000013u:
            return sizeof(System_IpcFramesOutHostCreateParams);
        case 0x30000016u:
            return sizeof(System_IpcFramesInHostCreateParams);
        case 0x30000018u:
            return sizeof(System_IpcBitsOutHostCreateParams);
        default:
            return sizeof(System_IpcBitsInHostCreateParams);
        }
    }
    static int main(OSA_TskHndl* pTsk, OSA_MsgHndl* pMsg, uint32_t)
    {
        auto* self = static_cast<RecordingHostLink*>(pTsk->appData);
        // The number is taken before the ack, so a sender that waits for the ack gets a later
        // number for its next message.
        ChainMsg m{self->linkId_, OSA_msgGetCmd(pMsg), {}, FakeCore::nextSeq()};
        // Other commands, and a create with a null pointer, leave prm empty.
        if (m.cmd == SYSTEM_CMD_CREATE)
            if (auto* p = static_cast<const uint8_t*>(OSA_msgGetPrm(pMsg)))
                m.prm.assign(p, p + self->createSize());
        {
            // The record is in the log before the ack below, so a sender that waited can read it
            // at once. The lock is released first.
            std::lock_guard<std::mutex> g(*self->mu_);
            self->log_->push_back(std::move(m));
        }
        OSA_tskAckOrFreeMsg(pMsg, 0);
        return 0;
    }
    static int32_t info(OSA_TskHndl* pTsk, System_LinkInfo* out)
    {
        auto* self = static_cast<RecordingHostLink*>(pTsk->appData);
        *out = self->info_;
        return 0;
    }

    uint32_t linkId_;
    std::vector<ChainMsg>* log_;
    std::mutex* mu_;
    OSA_TskHndl tsk_{};
    bool started_ = false;
    System_LinkInfo info_;
};

// True when every text of want is found in out, in that order.
inline ::testing::AssertionResult textsInOrder(const std::string& out, const std::vector<std::string>& want)
{
    size_t at = 0;
    for (const auto& w : want) {
        // Each search resumes after the previous match, so texts cannot overlap: "ab" then "b"
        // fails on "ab", as the second search starts at 2.
        const size_t found = out.find(w, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing or out of order: \"" << w << "\" in\n" << out;
        at = found + w.size();
    }
    return ::testing::AssertionSuccess();
}

class ChainTest : public SystemUp {
protected:
    void SetUp() override
    {
        SystemUp::SetUp();
        Vsys_setSystemBypass(1);  // the fixture brought the framework up itself
        for (uint32_t id : {0x30000013u, 0x30000016u, 0x30000018u, 0x3000001au, 0x3000001bu}) {
            hostLinks_[id] = std::make_unique<RecordingHostLink>(id, &hostLog_, &hostMu_);
            ASSERT_TRUE(hostLinks_[id]->start());
        }
        core(SYSTEM_PROC_M3VPSS).journalLink(0x20000036u);  // AV-sync configurations
        Vsys_paramsInit(&params_);
    }
    void TearDown() override
    {
        Vsys_exit();
        Vsys_setSystemBypass(0);
        // Must happen here: hostLinks_ is declared before hostLog_ and hostMu_, so left to member
        // destruction the tasks would outlive the log and mutex they write to.
        hostLinks_.clear();
        SystemUp::TearDown();
    }
    // The system and module parameters set, the modules initialised.
    void init()
    {
        // Tests adjust params_ and vdec_ between SetUp() and init(); vdec_ is copied below, so
        // later edits to it have no effect.
        Vsys_init(&params_);
        Vsys_setStatisticsPause(0);
        gVcapModuleContext.vcapConfig.enableVideoDecoderDevices = 0;
        gVdecModuleContext.vdecConfig = vdec_;
    }
    RecordingHostLink& host(uint32_t id) { return *hostLinks_.at(id); }

    // Every message since mark(), in the order sent.
    void mark()
    {
        // Only positions are stored and nothing is erased. Without a mark(), since() starts from
        // the first recorded message.
        for (uint32_t p = 0; p < 3; p++)
            seen_[p] = core(p).journal().size();
        std::lock_guard<std::mutex> g(hostMu_);
        hostSeen_ = hostLog_.size();
    }
    // Does not move the mark, so a second call returns the same messages again plus newer ones.
    std::vector<ChainMsg> since()
    {
        std::vector<ChainMsg> all;
        for (uint32_t p = 0; p < 3; p++) {
            const auto j = core(p).journal();
            for (size_t i = seen_[p]; i < j.size(); i++)
                all.push_back({j[i].linkId, j[i].cmd, j[i].prm, j[i].seq});
        }
        {
            std::lock_guard<std::mutex> g(hostMu_);
            all.insert(all.end(), hostLog_.begin() + static_cast<long>(hostSeen_), hostLog_.end());
        }
        // Up to here messages are grouped by source. Core numbers 3 and 7 with a host number 5
        // come out as 3, 5, 7.
        std::sort(all.begin(), all.end(), [](const ChainMsg& a, const ChainMsg& b) { return a.seq < b.seq; });
        return all;
    }
    static std::vector<uint32_t> linksOf(const std::vector<ChainMsg>& msgs, uint32_t cmd)
    {
        std::vector<uint32_t> ids;
        for (const auto& m : msgs)
            if (m.cmd == cmd)
                ids.push_back(m.link);
        return ids;
    }
    // The result points into msgs, so keep the vector in a variable while using it. nth counts
    // from 0 and drops only on a match of both link and cmd, because && stops early.
    static const ChainMsg* find(const std::vector<ChainMsg>& msgs, uint32_t link, uint32_t cmd, size_t nth = 0)
    {
        for (const auto& m : msgs)
            if (m.link == link && m.cmd == cmd && nth-- == 0)
                return &m;
        return nullptr;
    }
    // Index of a message in msgs, or msgs.size().
    static size_t indexOf(const std::vector<ChainMsg>& msgs, uint32_t link, uint32_t cmd)
    {
        // A missing message sorts after every present one, so "a before b" also holds when b was
        // never sent; check presence separately.
        for (size_t i = 0; i < msgs.size(); i++)
            if (msgs[i].link == link && msgs[i].cmd == cmd)
                return i;
        return msgs.size();
    }

    struct Field {
        uint32_t link;
        // Byte offset into the create record.
        uint32_t off;
        uint32_t value;
    };
    // Each field of each link's create record.
    static void expectFields(const std::vector<ChainMsg>& msgs, const std::vector<Field>& fields)
    {
        for (const Field& f : fields) {
            const ChainMsg* m = find(msgs, f.link, SYSTEM_CMD_CREATE);
            // A fatal assertion leaves only this function: the remaining fields go unchecked, but
            // the calling test continues.
            ASSERT_NE(m, nullptr) << std::hex << "no create of 0x" << f.link;
            EXPECT_EQ(m->w(f.off), f.value) << std::hex << "link 0x" << f.link << " +0x" << f.off;
        }
    }
    // Every word of a record outside the listed ranges [from, to) is zero.
    static void expectZeroOutside(const ChainMsg& m, std::vector<std::pair<uint32_t, uint32_t>> written)
    {
        // A word counts as written when its first byte lies in a range: {0, 8} skips offsets 0 and
        // 4 and checks 8. An empty record passes.
        for (uint32_t off = 0; off + 4 <= m.prm.size(); off += 4) {
            bool in = false;
            for (const auto& r : written)
                in = in || (off >= r.first && off < r.second);
            if (!in) {
                EXPECT_EQ(m.w(off), 0u) << std::hex << "link 0x" << m.link << " +0x" << off;
            }
        }
    }
    // The 1180-byte codec-engine map as {enc, dec} per engine.
    static std::vector<std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> engineMap(const ChainMsg& m)
    {
        std::vector<std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> out(3);
        for (uint32_t e = 0; e < 3; e++) {
            // The first word is skipped. Each engine takes 392 bytes, two halves of one count and
            // 48 slots (4 + 192 = 196). Engine 1 starts at 396, with its dec count at 592 and dec
            // entries from 596.
            const uint32_t base = 4 + 392 * e;
            // The limit of 48 keeps a bad count inside this half; a record too short to hold the
            // count reads 0xdeadbeef and yields 48 entries.
            for (uint32_t i = 0; i < m.w(base) && i < 48; i++)
                out[e].first.push_back(m.w(base + 4 + 4 * i));
            for (uint32_t i = 0; i < m.w(base + 196) && i < 48; i++)
                out[e].second.push_back(m.w(base + 200 + 4 * i));
        }
        return out;
    }
    // series(4, 8, 3) gives 4, 12, 20; a count of 0 gives an empty list.
    static std::vector<uint32_t> series(uint32_t first, uint32_t step, uint32_t count)
    {
        std::vector<uint32_t> v;
        for (uint32_t i = 0; i < count; i++)
            v.push_back(first + step * i);
        return v;
    }

    Vsys_Params params_{};
    Vdec_Params vdec_{};
    std::map<uint32_t, std::unique_ptr<RecordingHostLink>> hostLinks_;
    std::vector<ChainMsg> hostLog_;
    // Guards hostLog_, which the link tasks append to while the test thread reads it.
    std::mutex hostMu_;
    size_t seen_[3] = {};
    size_t hostSeen_ = 0;
};
