// The frame machinery of the VPSS link kinds.
#include "frame_link.h"

#include "coreipc/core.h"
#include "link_faults.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace cores {

namespace {

constexpr uint16_t kFallbackFrameRegion = 1;  // a chip without the frame region
constexpr uint32_t kBufferAlign = 128;

Frame* asFrame(void* elem) { return reinterpret_cast<Frame*>(elem); }

// A chain longer than this is not followed: its pictures are made.
constexpr uint32_t kMaxWantedDepth = 16;

// Process-wide: the cores of a chip are threads of one process.
struct Demand {
    // Guards the three containers below; each function that reads or changes them holds it for its
    // whole body.
    std::mutex mu;
    std::unordered_set<uint64_t> unmade;                  // by chip slot and address
    std::unordered_map<uint64_t, ChannelSet> taken;        // by chip slot and input link
    std::unordered_map<const void*, uint32_t> chips;       // a slot of each chip asked about
};

Demand& demand()
{
    static Demand* d = new Demand;  // outlives the cores' threads
    return *d;
}

// Under the lock: the key of a word of a chip.
uint64_t keyOf(Demand& d, const void* chip, uint32_t word)
{
    // The size is read before the insertion, so a new chip gets the next free slot number and a
    // known chip keeps its own. Entries are not erased, so slots stay unique. With the second chip
    // (slot 1), word 0x80000000 gives the key 0x180000000.
    auto it = d.chips.emplace(chip, static_cast<uint32_t>(d.chips.size())).first;
    return uint64_t(it->second) << 32 | word;
}

}  // namespace

namespace {
std::atomic<uint64_t> gWrittenInPlace{0};
}  // namespace

// The release here pairs with the acquire in writtenInPlace: a reader that sees the new count also
// sees the pixels written before it.
void noteWrittenInPlace() { gWrittenInPlace.fetch_add(1, std::memory_order_release); }
uint64_t writtenInPlace() { return gWrittenInPlace.load(std::memory_order_acquire); }

void markUnmade(const void* chip, uint32_t phys, bool unmade)
{
    Demand& d = demand();
    std::lock_guard<std::mutex> g(d.mu);
    if (unmade)
        d.unmade.insert(keyOf(d, chip, phys));
    else if (!d.unmade.empty())
        d.unmade.erase(keyOf(d, chip, phys));
}

bool isUnmade(const void* chip, uint32_t phys)
{
    Demand& d = demand();
    std::lock_guard<std::mutex> g(d.mu);
    return !d.unmade.empty() && d.unmade.count(keyOf(d, chip, phys)) != 0;
}

void publishTaken(const void* chip, uint32_t inputLink, const ChannelSet* taken)
{
    Demand& d = demand();
    std::lock_guard<std::mutex> g(d.mu);
    // The set is copied, so the caller may change or free its own afterwards and must publish
    // again for a change to count.
    if (taken)
        d.taken[keyOf(d, chip, inputLink)] = *taken;
    else
        d.taken.erase(keyOf(d, chip, inputLink));
}

bool takenFrom(const void* chip, uint32_t inputLink, uint32_t ch)
{
    Demand& d = demand();
    std::lock_guard<std::mutex> g(d.mu);
    auto it = d.taken.find(keyOf(d, chip, inputLink));
    // The size check has to come before test(), which throws for an index past the set. A channel
    // out of range counts as taken, so its picture is made.
    return it == d.taken.end() || ch >= it->second.size() || it->second.test(ch);
}

// asFrame casts element pointers straight back to frames, which holds only while elem is the first
// member.
static_assert(offsetof(Frame, elem) == 0, "an element pointer is its frame's");

bool framePicture(coreipc::CoreView& v, const System_IpcFramesListElem& e, Nv12* out)
{
    const uint32_t w = e.width, h = e.height, pitch = e.pitch;
    if (w < 2 || h < 2 || w > SYSTEM_MAX_FRAME_SIDE || h > SYSTEM_MAX_FRAME_SIDE || pitch < w || pitch > 2 * SYSTEM_MAX_FRAME_SIDE)
        return false;
    // Address of the last byte of the plane, in 64 bits so that a sum past 4 GB is seen instead of
    // wrapping. Luma at 0x80000000 with pitch 1920 and 1080 lines ends at 0x801FA3FF. The height
    // of at least 2 keeps the chroma plane from being empty.
    const uint64_t lumaEnd = uint64_t(e.addr[0][0]) + uint64_t(pitch) * h - 1;
    const uint64_t chromaEnd = uint64_t(e.addr[0][1]) + uint64_t(pitch) * (h / 2) - 1;
    if (lumaEnd > 0xFFFFFFFFull || chromaEnd > 0xFFFFFFFFull)
        return false;
    if (isUnmade(v.chip(), e.addr[0][0]))
        return false;
    auto* y = static_cast<uint8_t*>(v.phys(e.addr[0][0]));
    auto* uv = static_cast<uint8_t*>(v.phys(e.addr[0][1]));
    // The first and last byte of both planes must map; a picture that starts in visible memory but
    // ends outside it is refused.
    if (!y || !uv || !v.phys(static_cast<uint32_t>(lumaEnd)) || !v.phys(static_cast<uint32_t>(chromaEnd)))
        return false;
    *out = Nv12{y, uv, int(w), int(h), int(pitch)};
    return true;
}

uint64_t boardTimeMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void resolutionSize(uint32_t id, uint32_t* w, uint32_t* h)
{
    switch (id) {
    case 0: case 2: *w = 720; *h = 480; break;
    case 1: case 3: *w = 720; *h = 576; break;
    case 9: *w = 1280; *h = 720; break;
    case 21: *w = 800; *h = 600; break;
    case 25: *w = 1024; *h = 768; break;
    case 32: *w = 1280; *h = 1024; break;
    case 48: *w = 1920; *h = 1200; break;
    default: *w = 1920; *h = 1080; break;
    }
}

// ---- pictures in frames ----------------------------------------------------------------------
uint32_t nv12Bytes(uint32_t pitch, uint32_t height) { return pitch * height + pitch * ((height + 1) / 2); }

// Fills a channel description of an NV12 picture.
void describe(System_LinkChInfo* c, uint32_t width, uint32_t height, uint32_t pitch)
{
    std::memset(c, 0, sizeof *c);
    c->pixelFormat = SYSTEM_DF_YUV420SP_UV;
    c->memType = SYSTEM_MT_NONTILEDMEM;
    c->width = width;
    c->height = height;
    c->lineStride[0] = pitch;
    c->lineStride[1] = pitch;
}

// Points a frame's element at its buffer laid out for maxHeight lines of
// pitch bytes, describing a picture of width x height.
void layOut(coreipc::CoreView& v, Frame* f, uint32_t width, uint32_t height, uint32_t pitch, uint32_t maxHeight)
{
    uint32_t phys = 0;
    v.toPhys(v.ptr(f->srptr), &phys);
    // Clears what the frame's last use left in the element, so a caller sets the channel number
    // and other fields after this call.
    std::memset(&f->elem, 0, sizeof f->elem);
    f->elem.addr[0][0] = f->elem.phyAddr[0][0] = phys;
    // The chroma plane starts after maxHeight lines, not height, so it stays put when the picture
    // size changes. At pitch 1920 and maxHeight 1080 it lies 2073600 bytes in, even for a picture
    // of 720 lines.
    f->elem.addr[0][1] = f->elem.phyAddr[0][1] = phys + pitch * maxHeight;
    f->elem.width = width;
    f->elem.height = height;
    f->elem.pitch = pitch;
}

// Unlike framePicture, this neither checks the planes nor looks at the unmade mark, so it also
// serves a buffer whose picture is yet to be made.
Nv12 pictureOf(coreipc::CoreView& v, const Frame* f, uint32_t width, uint32_t height, uint32_t pitch)
{
    return Nv12{static_cast<uint8_t*>(v.phys(f->elem.addr[0][0])), static_cast<uint8_t*>(v.phys(f->elem.addr[0][1])),
                int(width), int(height), int(pitch)};
}

// The channel count of a link's output queue (0 when it has none).
uint32_t channelsOf(Framework& fw, uint32_t linkId, uint32_t queue, System_LinkQueInfo* out)
{
    auto info = std::make_unique<System_LinkInfo>();
    std::memset(info.get(), 0, sizeof *info);
    // On this path out is left unwritten, so a caller must not read it after a failed query.
    if (fw.linkInfo(linkId, info.get()) < 0 || queue >= info->numQue || queue >= SYSTEM_MAX_OUT_QUE)
        return 0;
    if (out)
        std::memcpy(out, &info->queInfo[queue], sizeof *out);
    // Only the returned count is capped; the description copied to out keeps the number the link
    // reported.
    return std::min<uint32_t>(info->queInfo[queue].numCh, SYSTEM_MAX_CH_PER_OUT_QUE);
}

std::vector<QueueChannel> splitByPorts(const std::vector<uint32_t>& portChannels, uint32_t channels, uint32_t queues)
{
    std::vector<QueueChannel> out(channels, QueueChannel{0, 0});
    if (channels == 0 || queues == 0)
        return out;
    uint64_t sum = 0;
    for (uint32_t n : portChannels)
        sum += n;
    std::vector<uint32_t> ports = portChannels;
    // Besides covering unknown ports, this keeps the port sizes adding up to channels, which is
    // what bounds ch in the loop below.
    if (sum != channels)
        ports.assign(channels, 1);
    const uint64_t numPorts = ports.size();
    uint32_t ch = 0;
    std::vector<uint32_t> next(queues, 0);
    for (uint64_t p = 0; p < numPorts; ++p) {
        // Ports {4, 4, 4} over 2 queues give p * 2 / 3 = 0, 0, 1: input channels 0 to 7 become
        // channels 0 to 7 of queue 0, and 8 to 11 become 0 to 3 of queue 1. As p is below
        // numPorts, q stays below queues.
        const uint32_t q = static_cast<uint32_t>(p * queues / numPorts);
        for (uint32_t k = 0; k < ports[p]; ++k)
            out[ch++] = QueueChannel{q, next[q]++};
    }
    return out;
}

// ---- FrameLink ---------------------------------------------------------------------------------
FrameLink::~FrameLink() = default;

void FrameLink::setQueues(const std::vector<uint32_t>& nextLinks, uint32_t perCh)
{
    // Frames held by the old queues are not released here; dropQueues does that.
    queues_.clear();
    for (uint32_t n : nextLinks) {
        OutQueue q;
        q.next = n;
        // A share of 0 would make getFullBuffers hold back every frame, so it is raised to 1.
        q.perCh = std::max<uint32_t>(1, perCh);
        queues_.push_back(std::move(q));
    }
}

uint32_t FrameLink::queueFramesPerCh(uint32_t def)
{
    // Base 0 accepts decimal, 0x and octal text. Text that is no number gives 0, which selects
    // def.
    const uint32_t n = static_cast<uint32_t>(std::strtoul(framework().setting("queue_frames_per_ch", "0").c_str(), nullptr, 0));
    return n ? n : def;
}

bool FrameLink::hasConsumer(uint32_t qi)
{
    if (qi >= queues_.size() || queues_[qi].next == SYSTEM_LINK_ID_INVALID)
        return false;
    const uint32_t next = queues_[qi].next;
    // A link on another core cannot be looked up here and counts as present; one on this core has
    // to exist.
    return SYSTEM_GET_PROC_ID(next) != framework().procId() || framework().link(next) != nullptr;
}

bool FrameLink::picturesWanted(uint32_t qi, uint32_t ch, uint32_t depth)
{
    if (!hasConsumer(qi))
        return false;
    // Ends the walk when links feed each other in a ring. The answer is then yes, at the cost of
    // making pictures that may not be needed.
    if (depth >= kMaxWantedDepth)
        return true;
    const uint32_t next = queues_[qi].next;
    if (SYSTEM_GET_PROC_ID(next) != framework().procId())
        return true;  // an IPC link is this core's consumer of another core's frames
    // The lookup is not null here, because hasConsumer has just found this link.
    // ForwardLink::takesPictures calls picturesWanted again with the raised depth.
    return framework().link(next)->takesPictures(linkId(), qi, ch, depth + 1);
}

// Takes over the frame: it may already be released when this returns, so the caller must not touch
// it afterwards.
void FrameLink::emit(uint32_t qi, uint32_t ch, Frame* f)
{
    if (!hasConsumer(qi)) {
        // Only a queue that names a missing link counts a drop; a queue with no next link releases
        // its frames uncounted.
        if (qi < queues_.size() && queues_[qi].next != SYSTEM_LINK_ID_INVALID) {
            ++queues_[qi].dropped;
            ++stats().framesDropped;
        }
        release(f);
        return;
    }
    OutQueue& q = queues_[qi];
    // One queued frame per channel is enforced here. Frames already lent are not touched, since
    // the consumer may still be reading them.
    auto old = std::find_if(q.full.begin(), q.full.end(), [&](const Frame* o) { return o->outCh == ch; });
    if (old != q.full.end()) {
        Frame* o = *old;
        q.full.erase(old);
        ++q.dropped;
        ++stats().framesDropped;
        release(o);
    }
    f->queue = qi;
    // getFullBuffers and putEmptyBuffers both count a channel's share by this number, so it must
    // not change until the frame is released.
    f->outCh = ch;
    q.full.push_back(f);
    q.fresh = true;
    ++stats().framesOut;
}

void FrameLink::notifyNext()
{
    for (OutQueue& q : queues_) {
        if (!q.fresh)
            continue;
        // Cleared before the command, so a frame put while the command runs marks the queue again.
        q.fresh = false;
        if (q.next != SYSTEM_LINK_ID_INVALID && SYSTEM_GET_PROC_ID(q.next) == framework().procId() && framework().link(q.next))
            framework().command(q.next, SYSTEM_CMD_NEW_DATA, nullptr, 0, false);
    }
}

int32_t FrameLink::getFullBuffers(uint32_t queue, BufferList* out)
{
    out->type = BufferType::Frame;
    out->elems.clear();
    if (queue >= queues_.size())
        return kErrInvalidParam;
    OutQueue& q = queues_[queue];
    for (auto it = q.full.begin(); it != q.full.end();) {
        Frame* f = *it;
        uint32_t& lent = q.lentCh[f->outCh];
        // With perCh 2, a consumer holding two frames of channel 3 leaves that channel's next
        // frame queued, while frames of other channels still go out.
        if (lent >= q.perCh) {
            ++it;  // the consumer holds this channel's share: it waits (or is replaced)
            continue;
        }
        ++lent;
        out->elems.push_back(&f->elem);
        q.lent.insert(f);
        it = q.full.erase(it);
    }
    return kOk;
}

int32_t FrameLink::putEmptyBuffers(uint32_t queue, const BufferList& in)
{
    if (queue >= queues_.size())
        return kErrInvalidParam;
    int32_t st = kOk;
    for (void* b : in.elems) {
        Frame* f = asFrame(b);
        // The set compares the pointer without reading through it, so an unknown element or one
        // returned twice is refused before f is used. The rest of the list is still processed.
        if (!queues_[queue].lent.erase(f)) {
            st = kErrInvalidParam;  // not a frame this queue handed out
            continue;
        }
        uint32_t& lent = queues_[queue].lentCh[f->outCh];
        if (lent)
            --lent;
        release(f);
    }
    return st;
}

void FrameLink::dropQueues()
{
    for (OutQueue& q : queues_) {
        std::deque<Frame*> full;
        // The queue is emptied before the releases, which can call into the previous link. A
        // consumer that later returns a lent frame gets kErrInvalidParam, as the frame is no
        // longer in the set.
        full.swap(q.full);
        for (Frame* f : full)
            release(f);
        std::set<Frame*> lent;
        lent.swap(q.lent);
        for (Frame* f : lent)
            release(f);
        // The shares start again at zero; old counts would hold back frames although nothing is
        // lent.
        q.lentCh.clear();
    }
}

bool FrameLink::stalled() const { return linkFaults(const_cast<FrameLink*>(this)->framework().procId()).stalled(linkId()); }

bool FrameLink::channelStalled(uint32_t ch) const
{
    return linkFaults(const_cast<FrameLink*>(this)->framework().procId()).channelStalled(linkId(), ch);
}

void FrameLink::trace(const std::string& what)
{
    char line[192];
    std::snprintf(line, sizeof line, "%s: link 0x%08x %s", entry().kind, static_cast<unsigned>(linkId()), what.c_str());
    framework().log(line);
}

// ---- BufferPools -------------------------------------------------------------------------------
BufferPools::~BufferPools() { freeAll(); }

Frame* BufferPools::make(uint32_t bytes)
{
    coreipc::CoreView& v = fw_.view();
    // The heap is looked up on the first allocation and then kept. A failed lookup resets it to 0,
    // so the next call tries again.
    if (!heap_) {
        const uint16_t region =
            static_cast<uint16_t>(std::strtoul(fw_.setting("frame_region", "2").c_str(), nullptr, 0));
        if (v.regionHeap(region, &heap_) != 0 && v.regionHeap(kFallbackFrameRegion, &heap_) != 0) {
            heap_ = 0;
            return nullptr;
        }
    }
    const uint32_t sp = v.heapAlloc(heap_, bytes, kBufferAlign);
    if (!v.ptr(sp))
        return nullptr;
    Frame* f = new Frame;
    f->srptr = sp;
    f->bytes = bytes;
    // all_ owns the frame from here on, whether it is free or in use; freeAll deletes through it.
    all_.insert(f);
    return f;
}

bool BufferPools::reserve(uint32_t bytes, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        Frame* f = make(bytes);
        if (!f) {
            ++noMemory_;
            return false;
        }
        free_[bytes].push_back(f);
    }
    return true;
}

Frame* BufferPools::get(uint32_t key, uint32_t bytes, uint32_t limit)
{
    uint32_t& used = inUse_[key];
    if (used >= limit)
        return nullptr;
    Frame* f = nullptr;
    auto& free = free_[bytes];
    if (!free.empty()) {
        // Searches from the most recently returned buffer backwards. With free buffers last used
        // by pools 7, 3, 7, 5, pool 7 takes the third and pool 9, finding none of its own, takes
        // the last. std::next(it).base() is the forward iterator to the element that it names.
        auto it = std::find_if(free.rbegin(), free.rend(), [key](const Frame* g) { return g->poolKey == key; });
        auto pick = it == free.rend() ? free.end() - 1 : std::next(it).base();
        f = *pick;
        free.erase(pick);
    } else if (!(f = make(bytes))) {
        ++noMemory_;
        return nullptr;
    }
    // Only the element is cleared; the pixels in the buffer stay as they were.
    std::memset(&f->elem, 0, sizeof f->elem);
    // put reads this key to lower the right pool's count, and a later get reads it to find the
    // pool's own buffer.
    f->poolKey = key;
    ++used;
    return f;
}

void BufferPools::put(Frame* f)
{
    // A frame that freeAll has already deleted, or that came from elsewhere, is ignored on its
    // pointer alone.
    if (!all_.count(f))
        return;
    uint32_t& used = inUse_[f->poolKey];
    if (used)
        --used;
    free_[f->bytes].push_back(f);
}

void BufferPools::freeAll()
{
    // Frames in use are deleted too, so no frame from get may be used after this.
    for (Frame* f : all_) {
        fw_.view().heapFree(heap_, f->srptr, f->bytes);
        delete f;
    }
    all_.clear();
    free_.clear();
    inUse_.clear();
}

// ---- ForwardLink -------------------------------------------------------------------------------
void ForwardLink::newData()
{
    // The input frames are not fetched, so they stay in the previous links' queues.
    if (stalled())
        return;
    std::vector<Route> routes;
    for (uint32_t i = 0; i < inputs_.size(); ++i) {
        Link* prev = framework().link(inputs_[i].link);
        if (!prev)
            continue;
        BufferList in;
        if (prev->getFullBuffers(inputs_[i].queue, &in) < 0 || in.elems.empty())
            continue;
        BufferList back;
        back.type = BufferType::Frame;
        for (void* b : in.elems) {
            auto* src = static_cast<System_IpcFramesListElem*>(b);
            ++stats().framesIn;
            routes.clear();
            // A stalled channel's frame gets no routes and so goes straight back to its link,
            // counted as dropped.
            if (!channelStalled(src->channelNum))
                route(i, src->channelNum, &routes);
            else
                ++stats().framesDropped;
            if (routes.empty()) {
                back.elems.push_back(b);
                continue;
            }
            // One reference per copy plus one for this loop, because emit may release a copy at
            // once. With two routes refs starts at 3; if both copies are dropped it is 1, and the
            // decrement after the loop returns the frame. Without the extra one, the first drop
            // could free the origin while the next copy is being made.
            auto* o = new Origin{inputs_[i].link, inputs_[i].queue, b, uint32_t(routes.size()) + 1};
            for (const Route& r : routes) {
                Frame* c = nullptr;
                if (!spare_.empty()) {
                    c = spare_.back();
                    spare_.pop_back();
                } else {
                    c = new Frame;
                }
                // Copies the description only: every copy points at the same planes, which is why
                // the input frame must stay out until the last copy is back.
                std::memcpy(&c->elem, src, sizeof c->elem);
                c->elem.channelNum = r.channel;
                c->srptr = 0;
                c->origin = o;
                emit(r.queue, r.channel, c);
            }
            // The extra reference held while the copies were made.
            if (--o->refs == 0) {
                // No copy is left waiting, so the frame joins this input's batch instead of going
                // back alone through giveBack.
                delete o;
                back.elems.push_back(b);
            }
        }
        if (!back.elems.empty())
            prev->putEmptyBuffers(inputs_[i].queue, back);
    }
    notifyNext();
}

bool ForwardLink::takesPictures(uint32_t prevLink, uint32_t prevQue, uint32_t ch, uint32_t depth)
{
    std::vector<Route> routes;
    bool known = false;
    for (uint32_t i = 0; i < inputs_.size(); ++i) {
        if (inputs_[i].link != prevLink || inputs_[i].queue != prevQue)
            continue;
        known = true;
        routes.clear();
        route(i, ch, &routes);
        for (const Route& r : routes)
            if (picturesWanted(r.queue, r.channel, depth))
                return true;
    }
    // A link and queue that are not among the inputs get yes, so the asker makes its pictures.
    return !known;
}

void ForwardLink::release(Frame* f)
{
    Origin* o = f->origin;
    // Cleared so that a spare frame no longer refers to an origin that may be deleted just below.
    f->origin = nullptr;
    spare_.push_back(f);
    if (o && --o->refs == 0)
        giveBack(o);
}

void ForwardLink::giveBack(Origin* o)
{
    // If the previous link has gone there is nobody to return the frame to, and only the origin is
    // freed.
    if (Link* prev = framework().link(o->link)) {
        BufferList back;
        back.type = BufferType::Frame;
        back.elems.push_back(o->elem);
        prev->putEmptyBuffers(o->queue, back);
    }
    delete o;
}

// Without a delete (the core stopping): the copies and origins go, nothing is given back.
ForwardLink::~ForwardLink()
{
    std::set<Frame*> frames(spare_.begin(), spare_.end());
    for (OutQueue& q : queues_) {
        frames.insert(q.full.begin(), q.full.end());
        frames.insert(q.lent.begin(), q.lent.end());
    }
    // Several copies share one origin, so the set makes sure it is deleted once.
    std::set<Origin*> origins;
    for (Frame* f : frames) {
        if (f->origin)
            origins.insert(f->origin);
        delete f;
    }
    for (Origin* o : origins)
        delete o;
}

void ForwardLink::remove()
{
    // Must come first: it returns the input frames to their links and moves the copies to spare_,
    // where the loop below deletes them.
    dropQueues();
    for (Frame* f : spare_)
        delete f;
    spare_.clear();
    for (OutQueue& q : queues_) {
        q.full.clear();
        q.lent.clear();
    }
}

}  // namespace cores
