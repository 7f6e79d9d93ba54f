// A process set up as the board program is, with its own board root and a
// TW2868 model, for chains of VPSS links that end in the IPC frames-out link
// 0x20000014, read on the host side from its list pair: the pictures' sizes,
// stamps and capture times.
#pragma once

#include "system_priv.h"

#include "cores_env.h"

#include "cores/cores.h"
#include "ipc/ListMP.h"
#include "ipc/SharedRegion.h"
#include "link_api/ipcLink.h"
#include "link_api/system_ipc.h"
#include "link_api/system_linkApi.h"
#include "osa.h"
#include "stamp/stamp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace framechain {

namespace fs = std::filesystem;

constexpr uint32_t kFramesOut = 0x20000014u;
constexpr auto kLongWait = std::chrono::seconds(30);

using corestest::root;

// The process's environment: its cores over the given COREIPC_PARAMS.
inline ::testing::Environment* addChainEnv(std::string params)
{
    return corestest::addCoresEnv({"chain", std::move(params), {}, {}, true});
}

inline std::vector<uint8_t> words(std::initializer_list<uint32_t> w)
{
    std::vector<uint8_t> b(w.size() * 4);
    std::memcpy(b.data(), w.begin(), b.size());
    return b;
}

inline void setWord(std::vector<uint8_t>& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

// The 92-byte record of the IPC frames-out link that hands prev's queue to the host.
inline std::vector<uint8_t> framesOutRecord(uint32_t prev, uint32_t prevQueue = 0)
{
    auto ipc = System_IpcLinkCreateParams{};
    std::memset(&ipc, 0, sizeof ipc);
    ipc.prevLinkId = prev;
    ipc.prevLinkQueId = prevQueue;
    for (size_t i = 0; i < SYSTEM_MAX_OUT_QUE; ++i)
        ipc.nextLinkId[i] = SYSTEM_LINK_ID_INVALID;
    ipc.nextLinkId[0] = 0x30000016u;
    ipc.numOutQue = 1;
    ipc.noNotifyMode = 1;
    std::vector<uint8_t> rec(92, 0);
    std::memcpy(rec.data(), &ipc, sizeof ipc);
    return rec;
}

struct Pic {
    uint32_t ch = 0, width = 0, height = 0, pitch = 0;
    uint64_t time = 0;
    bool stamped = false;
    stamp::Stamp st;
    bool uniformBelowBand = false;  // one luma level under the stamp band
    bool flat = false;              // the whole luma plane at one level
    uint8_t level = 0;              // luma at the centre
    double meanLuma = 0;            // below the band
    std::vector<uint8_t> luma;      // width x height, when the reader keeps it
};

// Takes the frames-out link's pictures and gives each back at once; keepLuma
// keeps each picture's luma plane in its Pic.
class FramesReader {
public:
    explicit FramesReader(bool keepLuma = false) : keepLuma_(keepLuma)
    {
        ok_ = System_ipcListMPOpen(kFramesOut, &out_, &in_) == 0;
    }
    ~FramesReader()
    {
        if (ok_)
            System_ipcListMPClose(&out_, &in_);
    }
    bool ok() const { return ok_; }

    // Reads pictures until done(pictures so far) holds or the wait ends.
    template <class Done>
    std::vector<Pic> read(Done done, std::chrono::milliseconds wait = kLongWait)
    {
        std::vector<Pic> got;
        const auto end = std::chrono::steady_clock::now() + wait;
        while (!done(got) && std::chrono::steady_clock::now() < end) {
            bool any = false;
            while (auto* e = static_cast<System_IpcFramesListElem*>(ListMP_getHead(out_))) {
                got.push_back(take(*e));
                e->bufState = SYSTEM_IPC_BITS_SET_BUFOWNERPROCID(IPC_FRAMEBUF_STATE_RECEIVED, SYSTEM_PROC_HOST);
                e->bufState = SYSTEM_IPC_BITS_SET_BUFSTATE(e->bufState, IPC_FRAMEBUF_STATE_INQUE);
                ListMP_putTail(in_, e);
                any = true;
            }
            if (!any)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return got;
    }
    std::vector<Pic> readFor(std::chrono::milliseconds d)
    {
        return read([](const std::vector<Pic>&) { return false; }, d);
    }

private:
    Pic take(const System_IpcFramesListElem& e) const
    {
        Pic p;
        p.ch = e.channelNum;
        p.width = e.width;
        p.height = e.height;
        p.pitch = e.pitch;
        p.time = (uint64_t(e.captureTimeHigh) << 32) | e.captureTimeLow;
        const auto* y = static_cast<const uint8_t*>(SharedRegion_getPtr(e.srBufPtr[0]));
        if (!y || p.width == 0 || p.height == 0 || p.pitch < p.width)
            return p;
        std::vector<uint8_t> luma(size_t(p.width) * p.height);
        for (uint32_t r = 0; r < p.height; ++r)
            std::memcpy(&luma[size_t(r) * p.width], y + size_t(r) * p.pitch, p.width);
        p.stamped = stamp::read(luma.data(), int(p.width), int(p.width), int(p.height), &p.st);
        const uint32_t band = uint32_t(stamp::bandHeight(int(p.height)));
        if (band < p.height) {
            const uint8_t first = luma[size_t(band) * p.width];
            p.uniformBelowBand =
                std::all_of(luma.begin() + size_t(band) * p.width, luma.end(), [&](uint8_t v) { return v == first; });
            double sum = 0;
            for (size_t i = size_t(band) * p.width; i < luma.size(); ++i)
                sum += luma[i];
            p.meanLuma = sum / double(luma.size() - size_t(band) * p.width);
        }
        p.flat = std::all_of(luma.begin(), luma.end(), [&](uint8_t v) { return v == luma[0]; });
        p.level = luma[size_t(p.height / 2) * p.width + p.width / 2];
        if (keepLuma_)
            p.luma = std::move(luma);
        return p;
    }

    bool keepLuma_ = false;
    bool ok_ = false;
    ListMP_Handle out_ = nullptr, in_ = nullptr;
};

// Each of the channels has at least n pictures.
inline auto eachChannel(uint32_t n, std::set<uint32_t> channels)
{
    return [n, channels](const std::vector<Pic>& got) {
        std::map<uint32_t, uint32_t> count;
        for (const Pic& p : got)
            ++count[p.ch];
        for (uint32_t c : channels)
            if (count[c] < n)
                return false;
        return true;
    };
}

inline std::map<uint32_t, uint32_t> countByChannel(const std::vector<Pic>& got)
{
    std::map<uint32_t, uint32_t> count;
    for (const Pic& p : got)
        ++count[p.ch];
    return count;
}

}  // namespace framechain
