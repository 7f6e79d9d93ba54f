// Control requests as the host sends them, for tests of the board's control
// task: the header's fields, the payload after the header, the sizes from the
// header record.
#pragma once

#include "control_task.h"

#include "kcap/Message.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace boardtest {

// The size of a request whose payload has n bytes.
constexpr uint32_t requestSize(size_t n) { return static_cast<uint32_t>(kcap::message::kHeaderSize + n); }

// Builds requests; a test fixture derives from it. fill is the byte of the
// buffer that the fields and the payload leave, id and board the header's.
class ControlRequests {
public:
    explicit ControlRequests(uint8_t fill = 0, uint32_t id = 0, uint32_t board = 0)
        : fill_(fill), id_(id), board_(board)
    {
    }

    std::unique_ptr<kcap::ControlMessage> request(uint32_t command, uint32_t type, uint32_t size,
                                                  uint32_t channel = 0, uint32_t sub = 0) const
    {
        auto m = std::make_unique<kcap::ControlMessage>();
        std::memset(m.get(), fill_, sizeof *m);
        m->header = kcap::message::MessageHeader_t{};
        m->header.type = type;
        m->header.size = size;
        m->header.id = id_;
        m->header.command = command;
        m->header.board = board_;
        m->header.channel = channel;
        m->header.subChannel = sub;
        return m;
    }
    // A request without a payload: its one byte zero.
    std::unique_ptr<kcap::ControlMessage> null(uint32_t command, uint32_t channel = 0, uint32_t sub = 0) const
    {
        auto m = request(command, kcap::message::PT_NULL, kcap::ControlTask::kNullSize, channel, sub);
        m->payload[0] = 0;
        return m;
    }
    template <typename P>
    std::unique_ptr<kcap::ControlMessage> record(uint32_t command, uint32_t type, const P& p, uint32_t channel = 0,
                                                 uint32_t sub = 0) const
    {
        auto m = request(command, type, requestSize(sizeof(P)), channel, sub);
        std::memcpy(m->payload, &p, sizeof p);
        return m;
    }

private:
    uint8_t fill_;
    uint32_t id_;
    uint32_t board_;
};

}  // namespace boardtest
