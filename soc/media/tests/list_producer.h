// A producer link played by a fake core: the list pair its consumer opens
// by the link's name and elements with data buffers in region 0.
#pragma once

#include "fake_core.h"

#include "ipc/SharedRegion.h"

#include <cstring>
#include <map>
#include <string>

class Producer {
public:
    Producer(FakeCore& core, uint32_t linkId, const char* procName) : core_(core)
    {
        const std::string idx = std::to_string(SYSTEM_GET_LINK_INDEX(linkId));
        ok_ = core_.view().listCreate(std::string(procName) + "_IPC_OUT_" + idx, 0, 0, &out_) == 0 &&
              core_.view().listCreate(std::string(procName) + "_IPC_IN_" + idx, 0, 0, &in_) == 0 &&
              core_.view().regionHeap(0, &heap_) == 0;
    }
    ~Producer()
    {
        core_.view().listDelete(out_);
        core_.view().listDelete(in_);
    }
    bool ok() const { return ok_; }

    // An element and a data buffer of size bytes from region 0; the
    // buffer's first word is tag.
    template <class Elem>
    Elem* make(uint32_t size, uint32_t tag)
    {
        const uint32_t e = core_.view().heapAlloc(heap_, sizeof(Elem), 128);
        const uint32_t d = core_.view().heapAlloc(heap_, size, 128);
        if (e == SharedRegion_INVALIDSRPTR || d == SharedRegion_INVALIDSRPTR)
            return nullptr;
        auto* elem = static_cast<Elem*>(core_.view().ptr(e));
        std::memset(elem, 0, sizeof *elem);
        std::memcpy(core_.view().ptr(d), &tag, sizeof tag);
        data_[elem] = d;
        return elem;
    }
    uint32_t dataSrPtr(const void* elem) { return data_.at(elem); }
    void put(void* elem) { core_.view().listPutTail(out_, elem); }
    void* takeReturned() { return core_.view().listGetHead(in_); }
    bool outEmpty() { return core_.view().listEmpty(out_); }

private:
    FakeCore& core_;
    uint32_t out_ = 0, in_ = 0, heap_ = 0;
    bool ok_ = false;
    std::map<const void*, uint32_t> data_;
};
