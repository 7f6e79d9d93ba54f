// The IPC link kinds: buffers between cores through a pair of shared lists.
// A producer (IPC out, IPC frames out, IPC bits out) owns the pair
// "<proc>_IPC_OUT_<index>" / "<proc>_IPC_IN_<index>" and their gates: it puts
// elements (in region 0) describing its previous link's buffers into OUT and
// takes them back from IN, looking at IN at every notification and poll
// period. A consumer (IPC in, IPC bits in) opens the
// producer's pair, hands what it takes from OUT to its next link and puts
// what that link gives back into IN, with the producer's buffer addresses
// as they came; it looks at OUT at every notification and poll period.
//
// A frames producer with a process link (processLinkId of its record, a link of
// another core) hands every frame to that link through its list pair; a
// frame that comes back goes on to this link's own output queues (links of
// its core), the channels split over them by whole capture ports, and its
// buffer goes back to the previous link once the next link returns it.
#include "core.h"
#include "frame_link.h"
#include "latency_trace.h"

#include "coreipc/core.h"
#include "link_api/ipcLink.h"
#include "link_table.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <type_traits>

namespace cores {

namespace {

constexpr const char kOutListFormat[] = "%s_IPC_OUT_%d";
constexpr const char kInListFormat[] = "%s_IPC_IN_%d";
constexpr uint16_t kElemRegion = 0;
constexpr uint32_t kElemAlign = 128;
// Elements a producer makes at create: more than its previous link lends it
// (a forwarding queue two frames a channel, the coders' buffers), so that
// the region's free size is fixed from create to delete. Beyond them an
// element is made when needed.
constexpr uint32_t kReservedElems = 128;
constexpr uint32_t kMaxChannels = 64;
constexpr const char* kProcNames[] = {"DSP", "VIDEO-M3", "VPSS-M3", "HOST"};
// Frames of a channel an output queue of a process-link producer lends its
// next link at a time.
constexpr uint32_t kProcessedPerCh = 2;
constexpr size_t kProcessLinkOffset = offsetof(System_IpcLinkCreateParams, processLinkId);

std::string listName(const char* fmt, uint32_t linkId)
{
    const uint32_t proc = SYSTEM_GET_PROC_ID(linkId);
    char name[64];
    std::snprintf(name, sizeof name, fmt, proc < 4 ? kProcNames[proc] : "INVALID PROC",
                  static_cast<int>(SYSTEM_GET_LINK_INDEX(linkId)));
    return name;
}

// What the two element layouts differ in.
struct BitsTraits {
    using Elem = System_IpcBitsListElem;
    static constexpr BufferType kType = BufferType::Bitstream;
    static constexpr uint32_t kOutQue = IPC_BITBUF_STATE_OUTQUE;
    static constexpr uint32_t kInQue = IPC_BITBUF_STATE_INQUE;
    static constexpr uint32_t kReceived = IPC_BITBUF_STATE_RECEIVED;
    static constexpr size_t kCarried = sizeof(System_BitBuf);
    // The producer: the buffer's shared-region pointer from its address.
    static void exportBuf(coreipc::CoreView& v, Elem* e)
    {
        e->srBufPtr = v.srptr(v.phys(e->bitBuf.addr));
    }
    // The consumer: the buffer's address in its own view.
    static bool importBuf(coreipc::CoreView& v, Elem* e)
    {
        uint32_t phys = 0;
        if (!v.toPhys(v.ptr(e->srBufPtr), &phys))
            return false;
        e->bitBuf.addr = phys;
        return true;
    }
    // What the consumer's import changes, given back as it came.
    using Saved = uint32_t;
    static Saved save(const Elem* e) { return e->bitBuf.addr; }
    static void restore(Elem* e, const Saved& s) { e->bitBuf.addr = s; }
    static uint32_t channel(const Elem* e) { return e->bitBuf.channelNum; }
    // The host producer's flush element: no buffer, the channel being deleted.
    static bool isFlush(const Elem* e) { return e->bitBuf.flushMarker == 1; }
    static uint64_t captureTime(const Elem* e) { return e->bitBuf.stampLow | (uint64_t(e->bitBuf.stampHigh) << 32); }
    static const char* kindOf(const Elem* e) { return e->bitBuf.codec == 0 ? " H.264" : e->bitBuf.codec == 2 ? " MJPEG" : ""; }
};

struct FramesTraits {
    using Elem = System_IpcFramesListElem;
    static constexpr BufferType kType = BufferType::Frame;
    static constexpr uint32_t kOutQue = IPC_FRAMEBUF_STATE_OUTQUE;
    static constexpr uint32_t kInQue = IPC_FRAMEBUF_STATE_INQUE;
    static constexpr uint32_t kReceived = IPC_FRAMEBUF_STATE_RECEIVED;
    static constexpr size_t kCarried = sizeof(System_FrameBuf);
    static void exportBuf(coreipc::CoreView& v, Elem* e)
    {
        for (int p = 0; p < 3; ++p)
            e->srBufPtr[p] = e->addr[0][p] ? v.srptr(v.phys(e->addr[0][p])) : coreipc::kInvalidSRPtr;
    }
    static bool importBuf(coreipc::CoreView& v, Elem* e)
    {
        if (e->srBufPtr[0] == coreipc::kInvalidSRPtr)
            return false;
        for (int p = 0; p < 3; ++p) {
            uint32_t phys = 0;
            if (e->srBufPtr[p] != coreipc::kInvalidSRPtr && v.toPhys(v.ptr(e->srBufPtr[p]), &phys)) {
                e->addr[0][p] = phys;
                e->phyAddr[0][p] = phys;
            }
        }
        return true;
    }
    struct Saved {
        uint32_t addr[3], phyAddr[3];
    };
    static Saved save(const Elem* e)
    {
        Saved s;
        for (int p = 0; p < 3; ++p) {
            s.addr[p] = e->addr[0][p];
            s.phyAddr[p] = e->phyAddr[0][p];
        }
        return s;
    }
    static void restore(Elem* e, const Saved& s)
    {
        for (int p = 0; p < 3; ++p) {
            e->addr[0][p] = s.addr[p];
            e->phyAddr[0][p] = s.phyAddr[p];
        }
    }
    static uint32_t channel(const Elem* e) { return e->channelNum; }
    static bool isFlush(const Elem*) { return false; }
    static uint64_t captureTime(const Elem* e) { return e->captureTimeLow | (uint64_t(e->captureTimeHigh) << 32); }
    static const char* kindOf(const Elem*) { return ""; }
};

// The link a frames producer's record names as its process link, or
// SYSTEM_LINK_ID_INVALID: a frames consumer of another processor (an IPC
// frames-in link of a core's table, or the host's IpcFramesIn links). Any
// other word there (-1, 0, the frame rate other chains write) names none.
uint32_t processLinkOf(const Block& prm, uint16_t ownProc)
{
    if (prm.size < kProcessLinkOffset + 4)
        return SYSTEM_LINK_ID_INVALID;
    uint32_t id;
    std::memcpy(&id, prm.data + kProcessLinkOffset, 4);
    const uint32_t proc = SYSTEM_GET_PROC_ID(id);
    if (proc == ownProc)
        return SYSTEM_LINK_ID_INVALID;
    if (proc == SYSTEM_PROC_HOST)
        return id == SYSTEM_LINK_ID_IPC_FRAMES_IN_HOST_0 || id == SYSTEM_LINK_ID_IPC_FRAMES_IN_HOST_1 ? id
                                                                                                 : SYSTEM_LINK_ID_INVALID;
    const LinkEntry* e = linkTable(static_cast<uint16_t>(proc)).find(id);
    return e && std::strcmp(e->kind, kind::kIpcIn) == 0 ? id : SYSTEM_LINK_ID_INVALID;
}

// The create record of every IPC link on the cores.
class IpcLinkBase : public FrameLink {
public:
    using FrameLink::FrameLink;

protected:
    // maxOutQue: 1, or the output queues of a producer with a process link.
    int32_t readRecord(const Block& prm, uint32_t maxOutQue = 1)
    {
        if (prm.size != sizeof(System_IpcLinkCreateParams))
            return kErrBlockSize;
        std::memcpy(&prm_, prm.data, sizeof prm_);
        if (prm_.numOutQue > maxOutQue)
            return kErrInvalidParam;  // IPC links have one output queue
        return kOk;
    }
    void release(Frame*) override {}
    uint32_t nextLink() const { return prm_.numOutQue ? prm_.nextLinkId[0] : SYSTEM_LINK_ID_INVALID; }
    int32_t start() override
    {
        framework().setPolling(linkId(), true);
        return kOk;
    }
    int32_t stop() override
    {
        framework().setPolling(linkId(), false);
        return kOk;
    }
    void trace(const std::string& what)
    {
        char line[160];
        std::snprintf(line, sizeof line, "IPC: link 0x%08x %s", static_cast<unsigned>(linkId()), what.c_str());
        framework().log(line);
    }

    template <class T>
    void traceAge(const typename T::Elem* e, const char* what)
    {
        char name[96];
        std::snprintf(name, sizeof name, "%s 0x%08x%s %s", framework().procName(), static_cast<unsigned>(linkId()),
                      T::kindOf(e), what);
        latency::record(name, T::captureTime(e));
    }

    System_IpcLinkCreateParams prm_{};
};

// ---- producer --------------------------------------------------------------------------------
template <class T>
class IpcProducer : public IpcLinkBase {
public:
    using Elem = typename T::Elem;
    IpcProducer(Framework& fw, const LinkEntry& e, bool rateControl) : IpcLinkBase(fw, e), rateControl_(rateControl) {}
    // Without a delete (the core stopping): the copies and origins go, nothing is given back.
    ~IpcProducer() override
    {
        std::set<Frame*> frames(spare_.begin(), spare_.end());
        for (OutQueue& q : queues_) {
            frames.insert(q.full.begin(), q.full.end());
            frames.insert(q.lent.begin(), q.lent.end());
        }
        std::set<Origin*> origins;
        for (Frame* f : frames) {
            if (f->origin)
                origins.insert(f->origin);
            delete f;
        }
        for (Origin* o : origins)
            delete o;
    }

    int32_t create(const Block& prm) override
    {
        process_ = kFrames ? processLinkOf(prm, framework().procId()) : SYSTEM_LINK_ID_INVALID;
        int32_t st = readRecord(prm, process_ != SYSTEM_LINK_ID_INVALID ? SYSTEM_MAX_OUT_QUE : 1);
        if (st < 0)
            return st;
        queues_.clear();
        split_.clear();
        if (process_ != SYSTEM_LINK_ID_INVALID) {
            std::vector<uint32_t> next;
            for (uint32_t q = 0; q < prm_.numOutQue; ++q)
                next.push_back(prm_.nextLinkId[q]);
            setQueues(next, queueFramesPerCh(kProcessedPerCh));
        }
        coreipc::CoreView& v = framework().view();
        if (v.regionHeap(kElemRegion, &heap_) != 0)
            return kErrNoMemory;
        // A slow create (setting list_create_delay_ms): the pair appears late.
        const uint64_t lateMs = std::strtoull(framework().setting("list_create_delay_ms", "0").c_str(), nullptr, 0);
        if (lateMs) {
            trace("makes its lists in " + std::to_string(lateMs) + " ms");
            std::this_thread::sleep_for(std::chrono::milliseconds(lateMs));
        }
        // OUT then IN, each with its own gate.
        if (v.gateCreate(kElemRegion, &outGate_) != 0 ||
            v.listCreate(listName(kOutListFormat, linkId()), kElemRegion, outGate_, &out_) != 0 ||
            v.gateCreate(kElemRegion, &inGate_) != 0 ||
            v.listCreate(listName(kInListFormat, linkId()), kElemRegion, inGate_, &in_) != 0) {
            release();
            return kErrNoMemory;
        }
        for (uint32_t i = 0; i < kReservedElems; ++i) {
            Elem* e = makeElem();
            if (!e) {
                release();
                return kErrNoMemory;
            }
            free_.push_back(e);
        }
        // The record's input and output frame rates reduce every channel alike
        // until IPC_FRAMES_OUT_LINK_CMD_SET_FRAME_RATE sets a channel's own; equal or unset rates pass all.
        const Rate all = rateControl_ && prm_.inputFrameRate && prm_.outputFrameRate &&
                                 prm_.outputFrameRate < prm_.inputFrameRate
                             ? Rate{prm_.inputFrameRate, prm_.outputFrameRate, 0}
                             : Rate{};
        for (auto& r : rate_)
            r = all;
        // Every producer looks at IN at each poll period from creation, as
        // its periodic task would, whatever the flags: a consumer may give
        // elements back without a notification (notifyPrevLink 0), and the
        // chain never starts some producers (the DSP's analytics output).
        // Without the poll a producer learns of returned elements only when
        // its previous link puts new data, which it cannot once all its
        // buffers wait in IN.
        framework().setPolling(linkId(), true);
        return kOk;
    }

    void remove() override
    {
        coreipc::CoreView& v = framework().view();
        // Frames with the next links go back to the previous link.
        dropQueues();
        for (Frame* f : spare_)
            delete f;
        spare_.clear();
        // Elements still in either list, or with the consumer, go back to
        // the previous link; then the lists, gates and elements go.
        if (out_)
            while (auto* e = static_cast<Elem*>(v.listGetHead(out_)))
                reclaim(e);
        if (in_)
            while (auto* e = static_cast<Elem*>(v.listGetHead(in_)))
                reclaim(e);
        std::vector<Elem*> stranded;
        for (auto& kv : lent_)
            stranded.push_back(kv.first);
        for (Elem* e : stranded)
            reclaim(e);
        release();
    }

    void newData() override
    {
        coreipc::CoreView& v = framework().view();
        // Returned elements first: their buffers go back to the previous link.
        while (auto* e = static_cast<Elem*>(v.listGetHead(in_))) {
            if (SYSTEM_IPC_BITS_GET_BUFSTATE(e->bufState) != T::kInQue)
                trace("took back an element in state " + std::to_string(SYSTEM_IPC_BITS_GET_BUFSTATE(e->bufState)));
            if (!reclaim(e, true))
                trace("IN list held an element that is not this link's");
        }
        notifyNext();
        Link* prev = framework().link(prm_.prevLinkId);
        if (!prev)
            return;
        BufferList full;
        full.type = T::kType;
        if (prev->getFullBuffers(prm_.prevLinkQueId, &full) < 0 || full.elems.empty())
            return;
        BufferList skipped;
        skipped.type = T::kType;
        uint32_t put = 0;
        for (void* b : full.elems) {
            auto* src = static_cast<Elem*>(b);
            if (!pass(T::channel(src)) || unmadeForHost(src)) {
                skipped.elems.push_back(b);
                continue;
            }
            Elem* e = freeElem();
            if (!e) {
                skipped.elems.push_back(b);
                continue;
            }
            std::memcpy(e, src, T::kCarried);
            std::memset(e, 0, 8);  // the list's link words
            T::exportBuf(v, e);
            e->bufState = SYSTEM_IPC_BITS_SET_BUFOWNERPROCID(T::kOutQue, framework().procId());
            lent_[e] = b;
            if (v.listPutTail(out_, e) != 0) {
                lent_.erase(e);
                free_.push_back(e);
                skipped.elems.push_back(b);
                continue;
            }
            if (latency::on())
                traceAge<T>(e, "into OUT");
            ++put;
        }
        stats().framesIn += full.elems.size();
        stats().framesOut += put;
        stats().framesDropped += skipped.elems.size();
        if (!skipped.elems.empty())
            prev->putEmptyBuffers(prm_.prevLinkQueId, skipped);
        const uint32_t consumer = process_ != SYSTEM_LINK_ID_INVALID ? process_ : nextLink();
        if (put && prm_.notifyNextLink && consumer != SYSTEM_LINK_ID_INVALID)
            framework().notify(consumer);
    }

    // A frame for the host whose picture was left unmade (a consumer there
    // began to look while it was on its way) is not sent.
    bool unmadeForHost(const System_IpcFramesListElem* e)
    {
        return SYSTEM_GET_PROC_ID(nextLink()) == SYSTEM_PROC_HOST && isUnmade(framework().view().chip(), e->addr[0][0]);
    }
    bool unmadeForHost(const System_IpcBitsListElem*) { return false; }

    // Frames go to another processor: those of a channel whose consumer
    // there publishes that it does not take them are not looked at.
    bool takesPictures(uint32_t, uint32_t, uint32_t ch, uint32_t) override
    {
        if (!kFrames || process_ != SYSTEM_LINK_ID_INVALID || nextLink() == SYSTEM_LINK_ID_INVALID)
            return true;
        return takenFrom(framework().view().chip(), nextLink(), ch);
    }

    // The previous link's queue as one output queue, or with a process
    // link the channels of each of this link's output queues.
    int32_t getInfo(System_LinkInfo* info) override
    {
        info->numQue = 0;
        if (prm_.prevLinkId == SYSTEM_LINK_ID_INVALID)
            return kOk;
        auto in = std::make_unique<System_LinkInfo>();
        std::memset(in.get(), 0, sizeof *in);
        const int32_t st = framework().linkInfo(prm_.prevLinkId, in.get());
        if (st < 0)
            return st;
        if (prm_.prevLinkQueId >= in->numQue || prm_.prevLinkQueId >= SYSTEM_MAX_OUT_QUE)
            return kOk;
        const System_LinkQueInfo& q = in->queInfo[prm_.prevLinkQueId];
        if (process_ == SYSTEM_LINK_ID_INVALID) {
            info->numQue = 1;
            info->queInfo[0] = q;
            return kOk;
        }
        const uint32_t n = std::min<uint32_t>(q.numCh, SYSTEM_MAX_CH_PER_OUT_QUE);
        info->numQue = static_cast<uint32_t>(queues_.size());
        for (uint32_t k = 0; k < info->numQue; ++k)
            info->queInfo[k].numCh = 0;
        const std::vector<QueueChannel> split = splitByPorts(capturePortChannels(framework()), n, info->numQue);
        for (uint32_t c = 0; c < n; ++c) {
            System_LinkQueInfo& out = info->queInfo[split[c].queue];
            out.chInfo[split[c].channel] = q.chInfo[c];
            out.numCh = std::max(out.numCh, split[c].channel + 1);
        }
        return kOk;
    }

    // IPC frames out: {index, frame rate of the input, frame rate wanted}.
    int32_t control(uint32_t cmd, const Block& prm) override
    {
        if (!rateControl_ || cmd != IPC_FRAMES_OUT_LINK_CMD_SET_FRAME_RATE)
            return kErrUnknownCommand;
        if (prm.size != 12)
            return kErrBlockSize;
        uint32_t w[3];
        std::memcpy(w, prm.data, sizeof w);
        if (w[0] >= kMaxChannels || w[1] == 0 || w[2] > w[1])
            return kErrInvalidParam;
        rate_[w[0]] = Rate{w[1], w[2], 0};
        return kOk;
    }

protected:
    // A copy handed to an output queue is free again: once every copy of
    // it is, the previous link's frame goes back.
    void release(Frame* f) override
    {
        Origin* o = f->origin;
        f->origin = nullptr;
        spare_.push_back(f);
        if (o && --o->refs == 0) {
            giveBackToPrev(o->elem);
            delete o;
        }
    }

private:
    static constexpr bool kFrames = std::is_same<T, FramesTraits>::value;

    struct Rate {
        uint32_t in = 0, out = 0, acc = 0;  // in 0: every frame passes
    };

    void giveBackToPrev(void* buf)
    {
        if (Link* prev = framework().link(prm_.prevLinkId)) {
            BufferList back;
            back.type = T::kType;
            back.elems.push_back(buf);
            prev->putEmptyBuffers(prm_.prevLinkQueId, back);
        }
    }

    // A frame back from the process link goes on to its output queue; false
    // when it has none.
    bool passOn(void* buf)
    {
        if (process_ == SYSTEM_LINK_ID_INVALID || queues_.empty())
            return false;
        auto* src = static_cast<System_IpcFramesListElem*>(buf);
        if (split_.empty()) {
            auto in = std::make_unique<System_LinkInfo>();
            std::memset(in.get(), 0, sizeof *in);
            if (framework().linkInfo(prm_.prevLinkId, in.get()) >= 0 && prm_.prevLinkQueId < in->numQue &&
                prm_.prevLinkQueId < SYSTEM_MAX_OUT_QUE) {
                const uint32_t n = std::min<uint32_t>(in->queInfo[prm_.prevLinkQueId].numCh, SYSTEM_MAX_CH_PER_OUT_QUE);
                split_ = splitByPorts(capturePortChannels(framework()), n, static_cast<uint32_t>(queues_.size()));
            }
        }
        if (src->channelNum >= split_.size())
            return false;
        const QueueChannel qc = split_[src->channelNum];
        Frame* c = nullptr;
        if (!spare_.empty()) {
            c = spare_.back();
            spare_.pop_back();
        } else {
            c = new Frame;
        }
        std::memcpy(&c->elem, src, sizeof c->elem);
        c->elem.channelNum = qc.channel;
        c->srptr = 0;
        c->origin = new Origin{prm_.prevLinkId, prm_.prevLinkQueId, buf, 1};
        emit(qc.queue, qc.channel, c);
        return true;
    }

    // Frame-rate reduction of one channel: out of every `in` frames, `out` pass.
    bool pass(uint32_t ch)
    {
        if (!rateControl_ || ch >= kMaxChannels || rate_[ch].in == 0)
            return true;
        Rate& r = rate_[ch];
        r.acc += r.out;
        if (r.acc >= r.in) {
            r.acc -= r.in;
            return true;
        }
        return false;
    }

    Elem* freeElem()
    {
        if (!free_.empty()) {
            Elem* e = free_.back();
            free_.pop_back();
            return e;
        }
        return makeElem();
    }

    Elem* makeElem()
    {
        coreipc::CoreView& v = framework().view();
        const uint32_t sp = v.heapAlloc(heap_, sizeof(Elem), kElemAlign);
        auto* e = static_cast<Elem*>(v.ptr(sp));
        if (!e)
            return nullptr;
        std::memset(e, 0, sizeof *e);
        all_.push_back(sp);
        return e;
    }

    // An element back from the consumer (or taken back at delete): its
    // buffer goes on (forward, with a process link) or back to the previous link.
    bool reclaim(Elem* e, bool forward = false)
    {
        auto it = lent_.find(e);
        if (it == lent_.end())
            return false;
        if (latency::on())
            traceAge<T>(e, "back from IN");
        void* buf = it->second;
        lent_.erase(it);
        e->bufState = SYSTEM_IPC_BITS_SET_BUFSTATE(e->bufState, IPC_BITBUF_STATE_FREE);
        free_.push_back(e);
        if (!(forward && passOn(buf)))
            giveBackToPrev(buf);
        return true;
    }

    void release()
    {
        coreipc::CoreView& v = framework().view();
        if (out_)
            v.listDelete(out_);
        if (in_)
            v.listDelete(in_);
        if (outGate_)
            v.gateDelete(outGate_);
        if (inGate_)
            v.gateDelete(inGate_);
        out_ = in_ = outGate_ = inGate_ = 0;
        for (uint32_t sp : all_)
            v.heapFree(heap_, sp, sizeof(Elem));
        all_.clear();
        free_.clear();
        lent_.clear();
    }

    const bool rateControl_;
    uint32_t heap_ = 0, out_ = 0, in_ = 0, outGate_ = 0, inGate_ = 0;
    std::vector<uint32_t> all_;      // every element made, as shared-region pointers
    std::vector<Elem*> free_;
    std::map<Elem*, void*> lent_;    // element -> the previous link's buffer
    Rate rate_[kMaxChannels];
    uint32_t process_ = SYSTEM_LINK_ID_INVALID;
    std::vector<QueueChannel> split_;  // by input channel, made at the first frame back
    std::vector<Frame*> spare_;
};

// ---- consumer --------------------------------------------------------------------------------
template <class T>
class IpcConsumer : public IpcLinkBase {
public:
    using Elem = typename T::Elem;
    using IpcLinkBase::IpcLinkBase;

    int32_t create(const Block& prm) override
    {
        const int32_t st = readRecord(prm);
        if (st < 0)
            return st;
        if (SYSTEM_GET_PROC_ID(prm_.prevLinkId) > SYSTEM_PROC_HOST ||
            SYSTEM_GET_LINK_INDEX(prm_.prevLinkId) >= SYSTEM_LINK_ID_MAX ||
            SYSTEM_GET_PROC_ID(prm_.prevLinkId) == framework().procId())
            return kErrInvalidParam;
        openLists();  // a producer created later is looked for again at new data
        // Some elements come without a notification (the host's flush
        // element): the OUT list is also looked at every poll period, from
        // creation to deletion.
        framework().setPolling(linkId(), true);
        return kOk;
    }
    int32_t start() override { return kOk; }
    int32_t stop() override { return kOk; }

    void remove() override
    {
        coreipc::CoreView& v = framework().view();
        // What this link holds goes back to the producer.
        for (Elem* e : pending_)
            giveBack(e);
        for (Elem* e : held_)
            giveBack(e);
        for (Elem* e : flushes_)
            giveBack(e);
        pending_.clear();
        held_.clear();
        flushes_.clear();
        if (out_)
            v.listClose(out_);
        if (in_)
            v.listClose(in_);
        out_ = in_ = 0;
    }

    void newData() override
    {
        if (!out_ && !openLists())
            return;
        coreipc::CoreView& v = framework().view();
        uint32_t got = 0;
        bool returned = false;
        while (auto* e = static_cast<Elem*>(v.listGetHead(out_))) {
            if (SYSTEM_IPC_BITS_GET_BUFSTATE(e->bufState) == T::kOutQue && T::isFlush(e)) {
                returned |= flush(e);
                continue;
            }
            saved_[e] = T::save(e);
            if (SYSTEM_IPC_BITS_GET_BUFSTATE(e->bufState) != T::kOutQue || !T::importBuf(v, e)) {
                trace("refused an element in state " + std::to_string(SYSTEM_IPC_BITS_GET_BUFSTATE(e->bufState)));
                giveBack(e);
                continue;
            }
            e->bufState = SYSTEM_IPC_BITS_SET_BUFOWNERPROCID(T::kReceived, framework().procId());
            if (latency::on())
                traceAge<T>(e, "taken from OUT");
            pending_.push_back(e);
            ++got;
            ++stats().framesIn;
        }
        if (returned && prm_.notifyPrevLink)
            framework().notify(prm_.prevLinkId);
        if (got && nextLink() != SYSTEM_LINK_ID_INVALID && framework().link(nextLink()))
            framework().command(nextLink(), SYSTEM_CMD_NEW_DATA, nullptr, 0, false);
    }

    int32_t getFullBuffers(uint32_t queue, BufferList* out) override
    {
        out->type = T::kType;
        out->elems.clear();
        if (queue != 0)
            return kErrInvalidParam;
        for (Elem* e : pending_) {
            out->elems.push_back(e);
            held_.insert(e);
            ++stats().framesOut;
        }
        pending_.clear();
        return kOk;
    }

    int32_t putEmptyBuffers(uint32_t queue, const BufferList& in) override
    {
        if (queue != 0)
            return kErrInvalidParam;
        int32_t st = kOk;
        uint32_t put = 0;
        for (void* b : in.elems) {
            auto* e = static_cast<Elem*>(b);
            if (!held_.erase(e)) {
                st = kErrInvalidParam;  // not an element this link handed out
                continue;
            }
            giveBack(e);
            ++put;
        }
        // Flush elements whose channel's last buffers just came back.
        for (auto it = flushes_.begin(); it != flushes_.end();) {
            if (holds(T::channel(*it))) {
                ++it;
                continue;
            }
            giveBack(*it);
            it = flushes_.erase(it);
            ++put;
        }
        if (put && prm_.notifyPrevLink)
            framework().notify(prm_.prevLinkId);
        return st;
    }

private:
    // A flush element: the channel's buffers still queued here go back
    // unread, then the element itself, untouched, once the next link holds
    // none of the channel's buffers. True when something went back.
    bool flush(Elem* f)
    {
        const uint32_t ch = T::channel(f);
        bool returned = false;
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (T::channel(*it) != ch) {
                ++it;
                continue;
            }
            giveBack(*it);
            ++stats().framesDropped;
            it = pending_.erase(it);
            returned = true;
        }
        trace("flush of channel " + std::to_string(ch));
        if (holds(ch)) {
            flushes_.push_back(f);
            return returned;
        }
        giveBack(f);
        return true;
    }

    bool holds(uint32_t ch) const
    {
        for (const Elem* e : held_)
            if (T::channel(e) == ch)
                return true;
        return false;
    }

    bool openLists()
    {
        coreipc::CoreView& v = framework().view();
        uint32_t out = 0, in = 0;
        if (v.listOpen(listName(kOutListFormat, prm_.prevLinkId), &out) != 0)
            return false;
        if (v.listOpen(listName(kInListFormat, prm_.prevLinkId), &in) != 0) {
            v.listClose(out);
            return false;
        }
        out_ = out;
        in_ = in;
        return true;
    }

    // Into the producer's IN list with the producer's addresses, as it came;
    // the owner bits stay the receiver's.
    void giveBack(Elem* e)
    {
        auto it = saved_.find(e);
        if (it != saved_.end()) {
            T::restore(e, it->second);
            saved_.erase(it);
        }
        e->bufState = SYSTEM_IPC_BITS_SET_BUFSTATE(e->bufState, T::kInQue);
        if (in_)
            framework().view().listPutTail(in_, e);
    }

    uint32_t out_ = 0, in_ = 0;
    std::deque<Elem*> pending_;  // taken from OUT, not yet given to the next link
    std::set<Elem*> held_;       // with the next link
    std::deque<Elem*> flushes_;  // flush elements waiting for their channel's buffers
    std::map<Elem*, typename T::Saved> saved_;  // the producer's addresses of the elements taken
};

}  // namespace

std::vector<std::pair<std::string, LinkFactory>> ipcLinkKinds()
{
    return {
        {kind::kIpcOut,
         [](Framework& fw, const LinkEntry& e) { return std::make_unique<IpcProducer<FramesTraits>>(fw, e, false); }},
        {kind::kIpcFramesOut,
         [](Framework& fw, const LinkEntry& e) { return std::make_unique<IpcProducer<FramesTraits>>(fw, e, true); }},
        {kind::kIpcBitsOut,
         [](Framework& fw, const LinkEntry& e) { return std::make_unique<IpcProducer<BitsTraits>>(fw, e, false); }},
        {kind::kIpcIn, [](Framework& fw, const LinkEntry& e) { return std::make_unique<IpcConsumer<FramesTraits>>(fw, e); }},
        {kind::kIpcBitsIn, [](Framework& fw, const LinkEntry& e) { return std::make_unique<IpcConsumer<BitsTraits>>(fw, e); }},
    };
}

}  // namespace cores
