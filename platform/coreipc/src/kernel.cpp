// The CoreIpc kernel driver stand-in: its device nodes, the dispatcher of
// their commands, and installing it with the board seam.
#include "coreipc/kernel.h"

#include "boardsys/device.h"
#include "boardsys/sys.h"
#include "coreipc/core.h"
#include "state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>

namespace coreipc {

// One open of a "/dev/coreipc_<module>" node.
class CoreIpcFile : public boardsys::DeviceFile {
public:
    CoreIpcFile(std::shared_ptr<KernelState> k, Node n) : k_(std::move(k)), n_(n) {}
    int ioctl(unsigned long request, void* arg) override { return k_->ioctl(n_, this, request, arg); }
    ssize_t read(void* buf, size_t count) override
    {
        if (n_ != Node::Notify)
            return -EINVAL;
        return k_->notify.read(this, buf, count);
    }
    void* mmap(void*, size_t length, int prot, int, off_t offset, int* err) override
    {
        // Only the Osal node can be mapped; the offset is the address handed to mapUser.
        if (n_ != Node::Osal) {
            *err = ENODEV;
            return MAP_FAILED;
        }
        // Checked before the cast below, which would otherwise cut a larger offset down to some
        // other 32-bit address.
        if (offset < 0 || offset > 0xFFFFFFFFll) {
            *err = EINVAL;
            return MAP_FAILED;
        }
        return k_->memory.mapUser(static_cast<uint32_t>(offset), length, prot, err);
    }
    void onClose() override
    {
        if (n_ == Node::Notify)
            k_->notify.release(this);
    }
    // These give postFile and takeFile a way to the base class's signal and consume.
    void post() { signal(); }
    void take() { consume(); }

private:
    // Shared, so a file that is still open keeps the driver state alive after its Kernel has gone.
    std::shared_ptr<KernelState> k_;
    Node n_;
};

// The class is defined only in this source file, so modules that hold a bare CoreIpcFile pointer
// signal it through these two functions.
void postFile(CoreIpcFile* f) { f->post(); }
void takeFile(CoreIpcFile* f) { f->take(); }

namespace {

const std::map<std::string, Node>& nodeNames()
{
    static const std::map<std::string, Node> names{
        {"SharedRegion", Node::SharedRegion}, {"Notify", Node::Notify}, {"ListMP", Node::ListMP},
        {"MessageQ", Node::MessageQ}, {"HeapMemMP", Node::HeapMemMP}, {"HeapBufMP", Node::HeapBufMP},
        {"GateMP", Node::GateMP}, {"NameServer", Node::NameServer}, {"MultiProc", Node::MultiProc},
        {"Ipc", Node::Ipc}, {"FrameQ", Node::FrameQ}, {"FrameQBufMgr", Node::FrameQBufMgr},
        {"ClientNotifyMgr", Node::ClientNotifyMgr}, {"RingIO", Node::RingIO},
        {"RingIOShm", Node::RingIOShm}, {"ProcMgr", Node::ProcMgr}, {"Osal", Node::Osal},
    };
    return names;
}

const char* kPrefix = "/dev/coreipc_";

struct Installed {
    std::mutex lock;
    std::shared_ptr<Kernel> kernel;
};
Installed& installed()
{
    static Installed* i = new Installed;  // never destroyed: threads may outlive main
    return *i;
}

}  // namespace

// ---- the dispatcher ------------------------------------------------------------------------
KernelState::KernelState(const KernelOptions& o)
    : opt(o),
      multiProc(opt),
      regions(*this, opt),
      heaps(*this),
      names(*this),
      gates(*this),
      notify(*this, opt),
      cnm(*this),
      messageQ(*this),
      lists(*this),
      procMgr(*this, opt),
      ipc(*this),
      osal(*this),
      bufMgrs(*this),
      frameQs(*this),
      rings(*this)
{
    // The Notify, ProcMgr and Osal records carry the status first; the others last.
    serve(Node::MultiProc, false, multiProc, MultiProc::commands());
    serve(Node::NameServer, false, names, NameServer::commands());
    serve(Node::SharedRegion, false, regions, SharedRegion::commands());
    // HeapMemMP and HeapBufMP are two command tables over one HeapMP object, so both work on the
    // same registry of heaps.
    serve(Node::HeapMemMP, false, heaps, HeapMP::memCommands());
    serve(Node::HeapBufMP, false, heaps, HeapMP::bufCommands());
    serve(Node::GateMP, false, gates, GateMP::commands());
    serve(Node::Notify, true, notify, Notify::commands());
    serve(Node::MessageQ, false, messageQ, MessageQ::commands());
    serve(Node::ListMP, false, lists, ListMP::commands());
    serve(Node::ProcMgr, true, procMgr, ProcMgr::commands());
    serve(Node::Ipc, false, ipc, Ipc::commands());
    serve(Node::Osal, true, osal, Osal::commands());
    serve(Node::ClientNotifyMgr, false, cnm, ClientNotifyMgr::commands());
    serve(Node::FrameQBufMgr, false, bufMgrs, FrameQBufMgr::commands());
    serve(Node::FrameQ, false, frameQs, FrameQ::commands());
    // Both RingIO nodes likewise share one module object.
    serve(Node::RingIO, false, rings, RingIO::commands());
    serve(Node::RingIOShm, false, rings, RingIO::shmCommands());
}

KernelState::~KernelState() = default;

template <class M>
void KernelState::serve(Node node, bool statusFirst, M& module, const CommandTable<M>& commands)
{
    // Fills the dispatch table. The key includes the node, so one command number may be served on
    // several nodes. Each entry keeps a reference to its module, which holds because the
    // constructor passes members of this same KernelState.
    for (const auto& [cmd, handler] : commands) {
        // A structured binding cannot be captured by a lambda in C++17, hence the plain copy.
        const Handler<M> h = handler;
        table_[{node, cmd}] = Entry{[&module, h](const Request& r) { return (module.*h)(r); }, statusFirst};
    }
}

// Finds the handler, lets an injected result take its place, else runs it and stores its status in
// the caller's record. The return value covers only dispatch failures and injected errors; a
// handler's own failure still returns 0, so callers must read the status word too.
int KernelState::ioctl(Node node, CoreIpcFile* f, unsigned long request, void* arg)
{
    // Drops the upper half on 64-bit systems, so a command that was sign-extended on its way
    // through an int still matches its key.
    const uint32_t cmd = static_cast<uint32_t>(request);
    auto it = table_.find({node, cmd});
    if (it == table_.end())
        return -ENOTTY;
    if (!arg)
        return -EFAULT;
    const uint32_t size = cmdSize(cmd);
    // The status is the first word or the last four bytes of the record: in a 24-byte record with
    // status last, bytes 20 to 23.
    int32_t* statusWord = it->second.statusFirst ? static_cast<int32_t*>(arg)
                                                 : reinterpret_cast<int32_t*>(static_cast<char*>(arg) + size - 4);
    {
        // Held only for the counters and injections and released before the handler runs, so a
        // handler that blocks does not stall other commands.
        std::lock_guard<std::mutex> g(mu_);
        // Counted before the injections, so a call that gets an injected result counts too; an
        // unknown command or a null argument has already returned and does not.
        ++counts_[cmd];
        // Injections work once each, and the error goes first. With both set for a command, the
        // first call returns -err and leaves the record alone, the second gets the injected
        // status, and the third reaches the handler.
        if (auto e = injectedErr_.find(cmd); e != injectedErr_.end()) {
            const int err = e->second;
            injectedErr_.erase(e);
            return -err;
        }
        if (auto s = injectedStatus_.find(cmd); s != injectedStatus_.end()) {
            *statusWord = s->second;
            injectedStatus_.erase(s);
            return 0;
        }
    }
    int32_t st;
    // Whatever a handler throws, such as std::bad_alloc, becomes kEMemory here and does not unwind
    // into the caller of ioctl. The status is stored last, over anything the handler left in that
    // word.
    try {
        st = it->second.fn(Request{arg, f});
    } catch (...) {
        st = kEMemory;
    }
    *statusWord = st;
    return 0;
}

void KernelState::injectStatus(uint32_t cmd, int32_t status)
{
    std::lock_guard<std::mutex> g(mu_);
    // A second injection for the same command before the first is used replaces it; they do not
    // queue up.
    injectedStatus_[cmd] = status;
}

void KernelState::injectIoctlError(uint32_t cmd, int err)
{
    std::lock_guard<std::mutex> g(mu_);
    injectedErr_[cmd] = err;
}

uint64_t KernelState::commandCount(uint32_t cmd)
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = counts_.find(cmd);
    return it == counts_.end() ? 0 : it->second;
}

// ---- Kernel -------------------------------------------------------------------------------
Kernel::Kernel(const KernelOptions& opt) : state_(std::make_shared<KernelState>(opt)) {}
// The body runs before the members are destroyed, so the companions go while state_ is still held.
Kernel::~Kernel() { releaseAdopted(); }
const KernelOptions& Kernel::options() const { return state_->opt; }
std::string Kernel::memFile() const { return state_->memory.path(); }
void Kernel::injectStatus(uint32_t cmd, int32_t status) { state_->injectStatus(cmd, status); }
void Kernel::injectIoctlError(uint32_t cmd, int err) { state_->injectIoctlError(cmd, err); }
uint64_t Kernel::commandCount(uint32_t cmd) const { return state_->commandCount(cmd); }
KernelSnapshot Kernel::snapshot() const
{
    // The modules are read one after another with no common lock, so the four lists may reflect
    // slightly different moments. Sorting makes the output independent of the order in which
    // objects were created.
    KernelSnapshot s;
    state_->heaps.snapshot(&s.heaps);
    state_->lists.snapshot(&s.lists);
    state_->messageQ.snapshot(&s.queues);
    state_->names.snapshot(&s.names);
    for (auto* v : {&s.heaps, &s.lists, &s.queues, &s.names})
        std::sort(v->begin(), v->end());
    return s;
}
std::string Kernel::procMgrParams() const { return state_->procMgr.params(); }
int64_t Kernel::terminateValue(uint32_t pid, uint16_t procId) const { return state_->ipc.terminateValue(pid, procId); }

void Kernel::adopt(std::shared_ptr<void> companion)
{
    std::lock_guard<std::mutex> g(adoptedLock_);
    adopted_.push_back(std::move(companion));
}

void Kernel::releaseAdopted()
{
    // The list is emptied under the lock but destroyed outside it, so a companion's destructor may
    // call adopt without deadlock. A second call finds nothing left, which lets both
    // uninstallKernel and the destructor call this.
    std::vector<std::shared_ptr<void>> gone;
    {
        std::lock_guard<std::mutex> g(adoptedLock_);
        gone.swap(adopted_);
    }
    // From the back, so companions are released in the reverse order of their adoption.
    while (!gone.empty())
        gone.pop_back();
}

std::unique_ptr<CoreView> Kernel::attachCore(uint16_t procId)
{
    // The host's own processor is refused as well: a view is only for the other cores.
    if (!state_->multiProc.valid(procId) || procId == state_->opt.hostProcId)
        return nullptr;
    void* base = state_->memory.mapAll();
    if (base == MAP_FAILED)
        return nullptr;
    return std::make_unique<CoreView>(state_, procId, base, state_->memory.base(), state_->memory.end() - state_->memory.base());
}

std::shared_ptr<Kernel> installKernel(const KernelOptions& opt)
{
    auto k = std::make_shared<Kernel>(opt);
    std::string err;
    if (!k->state()->init(&err))
        return nullptr;
    // The registered opener must not own the state, or the registration would keep it alive. Once
    // the state is gone, opens fail with ENOENT.
    std::weak_ptr<KernelState> weak = k->state();
    boardsys::registerDevicePrefix(kPrefix, [weak](const std::string& path, int flags, int* e) -> std::unique_ptr<boardsys::DeviceFile> {
        auto st = weak.lock();
        const auto& names = nodeNames();
        // The part after the prefix selects the node: "/dev/coreipc_Notify" looks up "Notify".
        auto it = names.find(path.substr(std::strlen(kPrefix)));
        if (!st || it == names.end()) {
            *e = ENOENT;
            return nullptr;
        }
        // Nodes open only for reading and writing; O_RDONLY or O_WRONLY alone gives EACCES.
        if ((flags & O_ACCMODE) != O_RDWR) {
            *e = EACCES;
            return nullptr;
        }
        return std::make_unique<CoreIpcFile>(st, it->second);
    });
    std::lock_guard<std::mutex> g(installed().lock);
    installed().kernel = k;
    return k;
}

void uninstallKernel()
{
    std::shared_ptr<Kernel> k;
    {
        // Only the pointer is copied under this lock. A companion that calls kernel() while it
        // stops would block forever if the lock were still held.
        std::lock_guard<std::mutex> g(installed().lock);
        k = installed().kernel;
    }
    if (k)
        k->releaseAdopted();  // the cores stop while the nodes still answer
    // Stops new opens; files already open go on with their own reference to the state.
    boardsys::unregisterDevice(kPrefix);
    std::lock_guard<std::mutex> g(installed().lock);
    installed().kernel.reset();
}

std::shared_ptr<Kernel> kernel()
{
    // Null when nothing is installed. The returned pointer keeps the kernel alive even if it is
    // uninstalled meanwhile.
    std::lock_guard<std::mutex> g(installed().lock);
    return installed().kernel;
}

}  // namespace coreipc
