// The frame machinery that the VPSS link kinds share (private): frames with
// buffers in a shared region, output queues that hand frames to the next
// link and drop their own frames when its consumer keeps too many, and
// forwarding links that pass their input frames on as copies of the
// element, giving the input frame back once every copy has come back.
#pragma once

#include "cores/link.h"
#include "link_api/ipcLink.h"
#include "link_api/system.h"
#include "picture.h"

#include <bitset>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace coreipc {
class CoreView;
}

namespace cores {

// A frame: its list element first, so an element pointer is the frame's.
struct Frame {
    System_IpcFramesListElem elem;
    uint32_t srptr = 0;      // the buffer, 0 for a copy of another link's frame
    uint32_t bytes = 0;
    uint32_t queue = 0;      // output queue it belongs to
    uint32_t outCh = 0;      // its channel in that queue
    uint32_t poolKey = 0;    // pool it returns to
    struct Origin* origin = nullptr;  // a copy: the input frame it stands for
};

// The picture an element describes, with its planes checked against the
// memory the core can see; false when it does not lie there whole.
bool framePicture(coreipc::CoreView& v, const System_IpcFramesListElem& e, Nv12* out);
// Pictures nobody looks at. A producer may leave the picture of a frame
// unmade when no consumer behind it looks at pictures of that channel; it
// marks the buffer (by the physical address of its first plane) until it
// makes a picture there again or frees it. framePicture refuses a marked
// buffer, so a consumer that starts looking while such a frame is on its
// way drops that frame instead of showing an old picture.
void markUnmade(const void* chip, uint32_t phys, bool unmade);
bool isUnmade(const void* chip, uint32_t phys);
// The channels a consumer takes from its input link when that link gets
// its frames from another core (an IPC in link): the consumer publishes
// them (null withdraws), the producer on the other core asks. A link
// without a publication takes every channel.
using ChannelSet = std::bitset<SYSTEM_MAX_CH_PER_OUT_QUE>;
void publishTaken(const void* chip, uint32_t inputLink, const ChannelSet* taken);
bool takenFrom(const void* chip, uint32_t inputLink, uint32_t ch);

// Pictures changed in place by a link that does not own them (a mark drawn
// into a passing frame): the writer counts each such change before it gives
// the frame back, and a producer that keeps a buffer's pixels from one
// picture to the next rewrites the buffer whole once the count has moved.
void noteWrittenInPlace();
uint64_t writtenInPlace();

// Monotonic board time in ms.
uint64_t boardTimeMs();
// The picture size of a display resolution id (1920 x 1080 for ids without one).
void resolutionSize(uint32_t id, uint32_t* width, uint32_t* height);

// Bytes of an NV12 picture of height lines at pitch.
uint32_t nv12Bytes(uint32_t pitch, uint32_t height);
// Fills a channel description of an NV12 picture.
void describe(System_LinkChInfo* c, uint32_t width, uint32_t height, uint32_t pitch);
// Points a frame's element at its buffer laid out for maxHeight lines of
// pitch bytes, describing a picture of width x height.
void layOut(coreipc::CoreView& v, Frame* f, uint32_t width, uint32_t height, uint32_t pitch, uint32_t maxHeight);
// The picture of a frame laid out so.
Nv12 pictureOf(coreipc::CoreView& v, const Frame* f, uint32_t width, uint32_t height, uint32_t pitch);
// The channel count of a link's output queue (0 when it has none), and that
// queue's description.
uint32_t channelsOf(Framework& fw, uint32_t linkId, uint32_t queue, System_LinkQueInfo* out = nullptr);
// Splits the channels of one input queue over n output queues by whole
// capture ports: portChannels are the channels of each capture port in
// order; when they do not add up to channels, each channel counts as a
// port. Port p goes to queue p * n / P (P ports, n queues: the first
// queues take the odd ports), each queue numbering its channels from 0. The result gives each input channel its {queue, channel}.
struct QueueChannel {
    uint32_t queue, channel;
};
std::vector<QueueChannel> splitByPorts(const std::vector<uint32_t>& portChannels, uint32_t channels, uint32_t queues);
// The channels of each port of this core's capture link (empty when it is
// not created).
std::vector<uint32_t> capturePortChannels(Framework& fw);

class FrameLink : public Link {
public:
    FrameLink(Framework& fw, const LinkEntry& e) : Link(fw, e) {}
    ~FrameLink() override;

    int32_t getFullBuffers(uint32_t queue, BufferList* out) override;
    int32_t putEmptyBuffers(uint32_t queue, const BufferList& in) override;

protected:
    // An output queue keeps at most one queued frame of a channel (a newer
    // one replaces it, the older is dropped and counted) and lends the
    // consumer at most perCh frames of a channel; a consumer that keeps its
    // frames thus holds a bounded number of the producer's buffers, and the
    // other queues go on. A queue without a consumer gets no frames.
    struct OutQueue {
        uint32_t next = SYSTEM_LINK_ID_INVALID;
        uint32_t perCh = 2;
        std::deque<Frame*> full;
        std::set<Frame*> lent;
        std::map<uint32_t, uint32_t> lentCh;  // by channel
        uint64_t dropped = 0;
        bool fresh = false;  // frames were put since the last notification
    };

    void setQueues(const std::vector<uint32_t>& nextLinks, uint32_t perCh);
    // Puts a frame of channel ch into queue q. A queue without a consumer
    // (none named, or a link of this core that does not exist) drops it at
    // once: no producer's buffer waits for a consumer that never takes it.
    void emit(uint32_t q, uint32_t ch, Frame* f);
    // Queue q has a consumer that can take its frames.
    bool hasConsumer(uint32_t q);
    // Frames of channel ch put into queue q reach a consumer that looks at
    // their pictures (see Link::takesPictures).
    bool picturesWanted(uint32_t q, uint32_t ch, uint32_t depth = 0);
    // Tells the next links of the queues that got frames.
    void notifyNext();
    // A frame this link made or copied is free again.
    virtual void release(Frame* f) = 0;
    // Gives back every queued frame and forgets the lent ones (delete).
    void dropQueues();
    bool stalled() const;
    bool channelStalled(uint32_t ch) const;
    void trace(const std::string& what);
    uint32_t queueFramesPerCh(uint32_t def);

    std::vector<OutQueue> queues_;
};

// Frames with buffers of this link's own, in the frame region (setting
// frame_region, 2). A pool (an output queue and channel) has at most its
// limit of frames in use; free buffers of one size serve every pool. A link
// reserves its pools' buffers when it is created, so its memory is fixed
// from its create to its delete, whatever the frames in flight; a buffer
// not reserved is made when first needed.
class BufferPools {
public:
    explicit BufferPools(Framework& fw) : fw_(fw) {}
    ~BufferPools();
    // Makes count free buffers of bytes; false when the region runs out
    // (those made stay until freeAll).
    bool reserve(uint32_t bytes, uint32_t count);
    // A frame for pool key with room for bytes, null when the pool has its
    // limit in use or memory runs out. A free buffer that last served the
    // same pool is taken first (its poolKey still names that pool), so a
    // producer may find its own last pixels there.
    Frame* get(uint32_t key, uint32_t bytes, uint32_t limit);
    void put(Frame* f);
    void freeAll();
    uint64_t noMemory() const { return noMemory_; }

private:
    Frame* make(uint32_t bytes);

    Framework& fw_;
    uint32_t heap_ = 0;
    std::map<uint32_t, std::vector<Frame*>> free_;  // by buffer size
    std::map<uint32_t, uint32_t> inUse_;            // by pool
    std::set<Frame*> all_;
    uint64_t noMemory_ = 0;
};

// The input frame behind copies.
struct Origin {
    uint32_t link, queue;
    void* elem;
    uint32_t refs;
};

// A link that forwards its input queues' frames as copies.
class ForwardLink : public FrameLink {
public:
    using FrameLink::FrameLink;
    ~ForwardLink() override;
    void newData() override;
    void remove() override;
    // An input's frames are wanted where its copies go and are wanted.
    bool takesPictures(uint32_t prevLink, uint32_t prevQue, uint32_t ch, uint32_t depth) override;

protected:
    struct Input {
        uint32_t link = SYSTEM_LINK_ID_INVALID, queue = 0;
    };
    // Where an input frame goes: (output queue, output channel) pairs.
    struct Route {
        uint32_t queue, channel;
    };
    virtual void route(uint32_t input, uint32_t channel, std::vector<Route>* out) = 0;
    void release(Frame* f) override;

    std::vector<Input> inputs_;

private:
    void giveBack(Origin* o);
    std::vector<Frame*> spare_;
};

}  // namespace cores
