// The ListMP node of the CoreIpc driver stand-in: shared lists of elements
// in shared memory, each guarded by its gate (private).
#pragma once

#include "module.h"

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace coreipc {

struct ListMPState {
    std::string name;
    uint32_t srptr = kInvalidSRPtr;  // the list's record
    uint32_t recordHeap = 0;
    uint32_t gate = 0;
    uint32_t opens = 0;
    std::deque<uint32_t> elems;  // shared-region pointers
};

class ListMP : public ModuleBase {
public:
    explicit ListMP(KernelState& k) : k_(k) {}
    // One line per list (KernelSnapshot).
    void snapshot(std::vector<std::string>* out);
    static const CommandTable<ListMP>& commands();

    // For the cores (and the handlers).
    int32_t create(const std::string& name, uint32_t srptr, uint16_t regionId, uint32_t gate, uint32_t* list);
    int32_t openByName(const std::string& name, uint32_t* list);
    int32_t remove(uint32_t list);
    int32_t closeList(uint32_t list);
    // Runs op on the list inside its gate.
    int32_t op(uint32_t list, const std::function<int32_t(ListMPState&)>& op);

    int32_t getConfig(const Request& r);
    int32_t paramsInit(const Request& r);
    int32_t createList(const Request& r);
    int32_t deleteList(const Request& r);
    int32_t close(const Request& r);
    int32_t open(const Request& r);
    int32_t openByAddr(const Request& r);
    int32_t empty(const Request& r);
    int32_t getHead(const Request& r);
    int32_t getTail(const Request& r);
    int32_t putHead(const Request& r);
    int32_t putTail(const Request& r);
    int32_t insert(const Request& r);
    int32_t removeElem(const Request& r);
    int32_t next(const Request& r);
    int32_t prev(const Request& r);
    int32_t sharedMemReq(const Request& r);

private:
    int32_t take(const Request& r, bool head);
    int32_t put(const Request& r, bool head);
    int32_t step(const Request& r, bool forward);

    KernelState& k_;
    std::mutex mu_;
    Registry<ListMPState> lists_;
};

}  // namespace coreipc
