// libFuzzer target: one host request, header and payload of any type and
// size, through the control task's dispatch and every handler, on a scratch
// board root. Input: the bytes the control channel delivered (at most one
// control message). The reply left in the buffer must be one well-formed
// reply: the host's reply check accepts it, or it is a Null reply with a
// failure for a request the board does not serve.
#include "FuzzBoard.h"
#include "control_task.h"

#include "kcap/Message.h"
#include "kcap/Transaction.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace kcap;
using namespace kcap::message;

namespace {

std::unique_ptr<ControlTask> g_task;

[[noreturn]] void fault(const char* what, const ControlMessage& m)
{
    std::fprintf(stderr, "malformed reply: %s (command %u type %u size %u status %d)\n", what, m.header.command,
                 m.header.type, m.header.size, m.header.status);
    std::abort();
}

// The command text runs in a shell: whatever the input says, it stays an
// echo of letters (zero bytes kept where they are, so that the length and
// terminator checks still see them).
void harmlessCommand(ControlMessage& m, size_t n)
{
    if (m.header.command != CMD_SYSTEM_COMMAND || n < kHeaderSize + sizeof(MsgSystemCommand_t))
        return;
    auto& p = *reinterpret_cast<MsgSystemCommand_t*>(m.payload);
    const uint32_t length = std::min<uint32_t>(p.length, sizeof p.text);
    static const char kPrefix[] = "echo ";
    for (uint32_t i = 0; i < length; ++i) {
        char& c = p.text[i];
        if (c == 0)
            continue;
        c = i < sizeof kPrefix - 1 ? kPrefix[i] : static_cast<char>('a' + static_cast<uint8_t>(c) % 26);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kcapfuzz::makeBoardRoot();
    g_task = std::make_unique<ControlTask>();
    std::atexit([] { g_task.reset(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto m = std::make_unique<ControlMessage>();
    std::memset(m.get(), 0xA5, sizeof *m);
    const size_t n = std::min(size, sizeof *m);
    std::memcpy(m.get(), data, n);
    harmlessCommand(*m, n);
    const uint32_t command = m->header.command;
    const uint32_t id = m->header.id;

    const int r = g_task->dispatch(*m, static_cast<int>(n));

    const MessageHeader_t& h = m->header;
    if (h.command != CMD_RESPONSE)
        fault("not a response", *m);
    if (h.id != id)
        fault("request id changed", *m);
    if (h.size < kHeaderSize || h.size > sizeof *m)
        fault("size outside the buffer", *m);
    if (r < 0 && (h.status != r || h.type != PT_NULL || h.size != ControlTask::kNullSize))
        fault("failure not in a Null reply", *m);
    if (r >= 0 && h.status != 0)
        fault("success with a status", *m);
    const CommandInfo* info = findCommand(command);
    if (info != nullptr && info->hasReply) {
        if (checkReply(*reinterpret_cast<const Message_t*>(m.get()), static_cast<int>(h.size), command) != 0)
            fault("the host's reply check refuses it", *m);
    } else if (r >= 0) {
        fault("success for a request without a handler", *m);
    }
    return 0;
}
