// A stock chain built against the fake cores: the system module set up for
// a use case, recorders in place of the host links the chains create, and
// readers of what reached the cores (creates, records, commands, deletes).
#pragma once

#include "system_fixture.h"

#include "link_api/avsyncLink.h"
#include "link_api/ipcLink.h"
#include "mfw_vcap.h"
#include "mfw_vdec.h"
#include "mfw_vdis.h"
#include "mfw_venc.h"
#include "mfw_vsys.h"
#include "osa_i2c.h"

#include "../src/device_drivers.h"

#include "boardmodels/i2c.h"
#include "boardmodels/models.h"
#include "boardmodels/video_decoders.h"

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A host link that records the commands it gets, with the create record
// (size bytes of it).
struct HostLinkRecorder {
    struct Cmd {
        uint32_t cmd;
        std::vector<uint8_t> prm;
    };
    uint32_t linkId = 0;
    uint32_t size = 0;
    OSA_TskHndl tsk{};
    std::mutex mu;
    std::vector<Cmd> cmds;

    static int main(OSA_TskHndl* pTsk, OSA_MsgHndl* pMsg, uint32_t)
    {
        auto* self = static_cast<HostLinkRecorder*>(pTsk->appData);
        const uint32_t cmd = OSA_msgGetCmd(pMsg);
        Cmd c{cmd, {}};
        if (auto* p = static_cast<const uint8_t*>(OSA_msgGetPrm(pMsg)); p && cmd == SYSTEM_CMD_CREATE)
            c.prm.assign(p, p + self->size);
        {
            std::lock_guard<std::mutex> g(self->mu);
            self->cmds.push_back(c);
        }
        OSA_tskAckOrFreeMsg(pMsg, 0);
        return 0;
    }
    bool start(uint32_t id, uint32_t recordSize)
    {
        linkId = id;
        size = recordSize;
        if (OSA_tskCreate(&tsk, main, 2, 0, 0, this) != 0)
            return false;
        System_LinkObj obj{&tsk, nullptr};
        return System_registerLink(id, &obj) == 0;
    }
    std::vector<Cmd> taken()
    {
        std::lock_guard<std::mutex> g(mu);
        return cmds;
    }
    ~HostLinkRecorder() { OSA_tskDelete(&tsk); }
};

inline uint32_t wordAt(const std::vector<uint8_t>& b, size_t off)
{
    uint32_t v = 0;
    if (off + 4 <= b.size())
        std::memcpy(&v, b.data() + off, 4);
    return v;
}

inline uint16_t halfAt(const std::vector<uint8_t>& b, size_t off)
{
    uint16_t v = 0;
    if (off + 2 <= b.size())
        std::memcpy(&v, b.data() + off, 2);
    return v;
}

inline std::vector<uint8_t> bytesOf(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> b(words.size() * 4);
    size_t i = 0;
    for (uint32_t w : words) {
        std::memcpy(b.data() + i, &w, 4);
        i += 4;
    }
    return b;
}

// The little-endian words of a record (a trailing partial word dropped).
inline std::vector<uint32_t> wordsOf(const std::vector<uint8_t>& b)
{
    std::vector<uint32_t> w(b.size() / 4);
    if (!w.empty())
        std::memcpy(w.data(), b.data(), w.size() * 4);
    return w;
}

// One expected field of a record: a word (or a half word when half).
struct Field {
    size_t off;
    uint32_t value;
    bool half = false;
};

// A field table with the value at one offset replaced.
inline std::vector<Field> with(std::vector<Field> f, size_t off, uint32_t value)
{
    for (Field& x : f)
        if (x.off == off)
            x.value = value;
    return f;
}

class StockChain : public SystemUp {
protected:
    void SetUp() override
    {
        SystemUp::SetUp();
        Vsys_setSystemBypass(1);  // the fixture brought the framework up itself
        Vsys_setStatisticsPause(0);
        boardmodels::installI2c();
        Device_setResetWaitScale(0);
        core(SYSTEM_PROC_M3VPSS).journalLink(SYSTEM_LINK_ID_AVSYNC);
    }
    void TearDown() override
    {
        Vsys_exit();
        Vsys_setSystemBypass(0);
        boardmodels::detachI2cDevices();
        SystemUp::TearDown();
    }
    // Vsys_init for a use case, the chips not driven unless chips is set.
    void init(uint32_t useCase, bool chips = false, const std::function<void(Vsys_Params&)>& tweak = {})
    {
        Vsys_Params p;
        Vsys_paramsInit(&p);
        p.systemUseCase = useCase;
        if (tweak)
            tweak(p);
        Vsys_init(&p);
        gVcapModuleContext.vcapConfig.enableVideoDecoderDevices = chips ? 1 : 0;
    }
    bool hostLink(uint32_t linkId, uint32_t recordSize)
    {
        host_.push_back(std::make_unique<HostLinkRecorder>());
        return host_.back()->start(linkId, recordSize);
    }
    void inputs(const std::string& text) { std::ofstream(root_ + "/etc/inputs.conf") << text; }
    void chip(uint16_t addr, std::shared_ptr<boardmodels::I2cDevice> model)
    {
        ASSERT_EQ(boardmodels::attachI2cDevice(OSA_I2C_BUS_BOARD, addr, std::move(model)), 0);
    }

    void mark()
    {
        for (uint32_t p = 0; p < 3; p++)
            seen_[p] = core(p).journal().size();
        for (auto& h : host_)
            hostSeen_[h->linkId] = h->taken().size();
    }
    std::vector<FakeCore::Command> since(uint32_t procId)
    {
        const auto j = core(procId).journal();
        return {j.begin() + static_cast<long>(seen_[procId]), j.end()};
    }
    std::vector<HostLinkRecorder::Cmd> hostSince(uint32_t linkId)
    {
        for (auto& h : host_) {
            if (h->linkId != linkId)
                continue;
            const auto all = h->taken();
            return {all.begin() + static_cast<long>(hostSeen_[linkId]), all.end()};
        }
        return {};
    }
    // Link ids a core got a command for since mark(), in order.
    std::vector<uint32_t> links(uint32_t procId, uint32_t cmd)
    {
        std::vector<uint32_t> ids;
        for (const auto& c : since(procId))
            if (c.cmd == cmd)
                ids.push_back(c.linkId);
        return ids;
    }
    // The commands other than creates and deletes to a core since mark().
    std::vector<FakeCore::Command> commands(uint32_t procId, uint32_t cmd)
    {
        std::vector<FakeCore::Command> out;
        for (const auto& c : since(procId))
            if (c.cmd == cmd)
                out.push_back(c);
        return out;
    }
    // The record of the last create of a link since mark() (cores or host).
    std::vector<uint8_t> record(uint32_t linkId)
    {
        const uint32_t proc = SYSTEM_GET_PROC_ID(linkId);
        std::vector<uint8_t> got;
        if (proc < 3) {
            for (const auto& c : since(proc))
                if (c.linkId == linkId && c.cmd == SYSTEM_CMD_CREATE)
                    got = c.prm;
        } else {
            for (const auto& c : hostSince(linkId))
                if (c.cmd == SYSTEM_CMD_CREATE)
                    got = c.prm;
        }
        return got;
    }
    // Each field of the table holds its value.
    static void expectFields(const std::vector<uint8_t>& rec, uint32_t linkId, const std::vector<Field>& fields)
    {
        for (const Field& f : fields) {
            const uint32_t got = f.half ? halfAt(rec, f.off) : wordAt(rec, f.off);
            EXPECT_EQ(got, f.value) << std::hex << "link 0x" << linkId << " +" << std::dec << f.off;
        }
    }
    // Every byte outside the fields is 0.
    static void expectZeroElsewhere(const std::vector<uint8_t>& rec, uint32_t linkId, const std::vector<Field>& fields)
    {
        std::vector<bool> named(rec.size(), false);
        for (const Field& f : fields)
            for (size_t i = f.off; i < f.off + (f.half ? 2 : 4) && i < rec.size(); i++)
                named[i] = true;
        for (size_t i = 0; i < rec.size(); i++)
            if (!named[i] && rec[i] != 0) {
                ADD_FAILURE() << std::hex << "link 0x" << linkId << std::dec << " byte " << i << " is "
                              << int(rec[i]);
                return;
            }
    }
    // The IPC record values every stock IPC link shares unless set apart.
    static std::vector<Field> ipcRecord(uint32_t prev, uint32_t prevQue, uint32_t next, uint32_t notifyNext,
                                        uint32_t notifyPrev, uint32_t noNotify, uint32_t word9 = 0xffffffffu,
                                        uint32_t word10 = 1)
    {
        std::vector<Field> f = {{0, prev}, {4, prevQue}, {8, next}, {32, 1}, {36, word9}, {40, word10},
                                {44, notifyNext}, {48, notifyPrev}, {52, noNotify, true}, {56, 30}, {60, 30},
                                {88, 1}};
        for (size_t q = 1; q < 6; q++)
            f.push_back({8 + 4 * q, 0xffffffffu});
        for (size_t off = 64; off <= 84; off += 4)
            f.push_back({off, 0});
        return f;
    }

    std::vector<std::unique_ptr<HostLinkRecorder>> host_;
    size_t seen_[3] = {};
    std::map<uint32_t, size_t> hostSeen_;
};
