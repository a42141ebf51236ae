#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "brellind.h"

namespace {

// Released payloads keep storage up to this size; a longer one is made anew.
constexpr size_t KEPT_CAPACITY = size_t{64} * 1024;
// Storage is made in steps of this size, the allocator's own, so that lines
// that differ by a few bytes share a size.
constexpr size_t CAPACITY_STEP = 16;
// Storage more than twice a payload's, and more than this over it, is made
// anew: a queue of small payloads must not hold the room of the large ones
// that came before them.
constexpr size_t SLACK = 256;
// How much of a spare's storage is fetched ahead: a small payload's whole,
// the head of a large one, whose copy the hardware's own prefetch follows.
constexpr size_t FETCHED_STORAGE = 2048;

size_t CapacityFor(size_t length)
{
    return (length + CAPACITY_STEP - 1) / CAPACITY_STEP * CAPACITY_STEP;
}

bool Fits(size_t capacity, size_t length)
{
    return length <= capacity && capacity <= 2 * CapacityFor(length) + SLACK;
}

}  // namespace

// One payload with its storage, made once and refilled for every reuse.
struct bdPluginSinkPayloadPool::Slot {
    explicit Slot(std::shared_ptr<Returns> returns) : returns(std::move(returns)) {}

    // The shared pointer's control block lives here, so that handing a
    // payload out allocates nothing either.
    alignas(std::max_align_t) unsigned char control[48];
    bdPluginSinkPayload payload{0, nullptr, {}};
    size_t capacity = 1;  // bytes at payload.data
    Slot *next = nullptr;
    // On the first slot of a run handed back (see ReleasedRun), so that the
    // pool takes a run whole without visiting its slots, each a line last
    // written on another thread: the run's last slot, its slots' storage
    // added up, and the largest storage among them.
    Slot *run_last = nullptr;
    size_t run_bytes = 0;
    size_t run_most = 0;
    // Counted once per slot, not per payload handed out: a count touched
    // for every payload by the producer and again by the thread that lets
    // it go is a cache line both write all the time.
    std::shared_ptr<Returns> returns;
};

// What the pool shares with the payloads it has handed out.
struct bdPluginSinkPayloadPool::Returns {
    // Released slots: pushed by whichever thread lets payloads go, taken
    // whole by the pool; Closed() once the pool is gone.
    std::atomic<Slot *> head{nullptr};

    static Slot *Closed()
    {
        alignas(Slot) static unsigned char marker[1];
        return reinterpret_cast<Slot *>(marker);
    }

    static void Release(Slot *slot) noexcept;
    // Hands the run that starts at `first` (its run_ fields set) to the
    // pool of `returns`, or deletes it once the pool is gone. Deleting the
    // slots may delete `returns` too: nothing of it is touched after.
    static void Push(Returns *returns, Slot *first) noexcept;
};

namespace {

using Slot = bdPluginSinkPayloadPool::Slot;
using Returns = bdPluginSinkPayloadPool::Returns;

// Slots let go of on one thread that have not gone back to their pool yet.
// A thread that lets go of a stream of payloads (the plugin's, for one)
// would otherwise write the pool's shared head once per payload, a locked
// exchange on a line that the producer takes back; it hands them over in
// runs instead. A run holds the slots of one pool, and closes at RUN_SLOTS
// slots or RUN_BYTES of storage, when a slot of another pool comes, when its
// pool runs out of spares on this thread, or when the thread ends.
struct ReleasedRun {
    static constexpr size_t RUN_SLOTS = 64;
    static constexpr size_t RUN_BYTES = size_t{256} * 1024;

    ~ReleasedRun();
    void Close() noexcept;

    Returns *returns = nullptr;  // whose slots these are; each slot owns a reference
    Slot *first = nullptr;
    Slot *last = nullptr;
    size_t slots = 0;
    size_t bytes = 0;
    size_t most = 0;  // the largest storage of a slot in the run
};

thread_local ReleasedRun released_run;
// Set once this thread's run is gone: payloads let go of by destructors that
// run after it go back one at a time.
thread_local bool released_run_gone = false;

}  // namespace

void bdPluginSinkPayloadPool::Returns::Push(Returns *returns, Slot *first) noexcept
{
    Slot *const last = first->run_last;
    std::atomic<Slot *> &head = returns->head;
    Slot *top = head.load(std::memory_order_relaxed);
    do {
        if (top == Closed()) {
            for (Slot *slot = first; slot != nullptr;) {
                Slot *next = slot == last ? nullptr : slot->next;
                delete slot;
                slot = next;
            }
            return;
        }
        last->next = top;
        // Release: the holders' last reads of the payloads come before the
        // pool's next writes into them.
    } while (! head.compare_exchange_weak(top, first, std::memory_order_release,
        std::memory_order_relaxed));
}

void ReleasedRun::Close() noexcept
{
    if (first == nullptr) return;
    Slot *chain = first;
    Returns *to = returns;
    chain->run_last = last;
    chain->run_bytes = bytes;
    chain->run_most = most;
    first = last = nullptr;
    returns = nullptr;
    slots = bytes = most = 0;
    Returns::Push(to, chain);
}

ReleasedRun::~ReleasedRun()
{
    released_run_gone = true;
    Close();
}

void bdPluginSinkPayloadPool::Returns::Release(Slot *slot) noexcept
{
    Returns *to = slot->returns.get();
    if (released_run_gone) {
        slot->run_last = slot;
        slot->run_bytes = sizeof(Slot) + slot->capacity;
        slot->run_most = slot->capacity;
        Push(to, slot);
        return;
    }
    ReleasedRun &run = released_run;
    if (run.returns != to) run.Close();
    run.returns = to;
    slot->next = run.first;
    run.first = slot;
    if (run.last == nullptr) run.last = slot;
    run.slots++;
    run.bytes += sizeof(Slot) + slot->capacity;
    run.most = std::max(run.most, slot->capacity);
    if (run.slots >= ReleasedRun::RUN_SLOTS || run.bytes >= ReleasedRun::RUN_BYTES) run.Close();
}

namespace {

// A payload's storage is the pool's: the holder's release leaves it as it is.
struct KeepPayload {
    void operator()(bdPluginSinkPayload *) const noexcept {}
};

// Places the control block in the slot and hands the slot back once the
// control block is gone, which is after the last holder has let go.
template <typename T>
struct SlotAllocator {
    using value_type = T;
    using Slot = bdPluginSinkPayloadPool::Slot;
    using Returns = bdPluginSinkPayloadPool::Returns;

    explicit SlotAllocator(Slot *slot) : slot(slot) {}
    template <typename U>
    SlotAllocator(const SlotAllocator<U> &other) : slot(other.slot)
    {}

    T *allocate(size_t count)
    {
        // Only the control block is allocated through this allocator.
        static_assert(sizeof(T) <= sizeof(Slot::control), "the control block outgrew its room");
        if (count * sizeof(T) <= sizeof(slot->control) && alignof(T) <= alignof(std::max_align_t))
            return reinterpret_cast<T *>(slot->control);
        return static_cast<T *>(::operator new(count * sizeof(T)));
    }
    void deallocate(T *pointer, size_t) noexcept
    {
        if (reinterpret_cast<unsigned char *>(pointer) != slot->control) ::operator delete(pointer);
        Returns::Release(slot);
    }

    template <typename U>
    bool operator==(const SlotAllocator<U> &other) const
    {
        return slot == other.slot;
    }
    template <typename U>
    bool operator!=(const SlotAllocator<U> &other) const
    {
        return slot != other.slot;
    }

    Slot *slot;
};

}  // namespace

bdPluginSinkPayloadPool::bdPluginSinkPayloadPool() : returns(std::make_shared<Returns>()) {}

bdPluginSinkPayloadPool::~bdPluginSinkPayloadPool()
{
    if (! released_run_gone && released_run.returns == returns.get()) released_run.Close();
    Slot *list = returns->head.exchange(Returns::Closed(), std::memory_order_acquire);
    for (Slot *chain : {list, spare}) {
        while (chain != nullptr) {
            Slot *next = chain->next;
            delete chain;
            chain = next;
        }
    }
}

void bdPluginSinkPayloadPool::TakeReturns()
{
    // Called only when nothing is spare. What this thread let go of itself
    // is taken first, without waiting for its run to close.
    if (! released_run_gone && released_run.returns == returns.get()) released_run.Close();
    Slot *list = returns->head.exchange(nullptr, std::memory_order_acquire);
    size_t kept = 0;
    while (list != nullptr) {
        Slot *first = list;
        Slot *last = first->run_last;
        list = last->next;
        if (first->run_most <= KEPT_CAPACITY && kept + first->run_bytes <= SPARE_BYTES) {
            kept += first->run_bytes;
            last->next = spare;
            spare = first;
            continue;
        }
        for (Slot *slot = first, *next = nullptr; slot != nullptr; slot = next) {
            next = slot == last ? nullptr : slot->next;
            const size_t bytes = sizeof(Slot) + slot->capacity;
            if (slot->capacity > KEPT_CAPACITY || kept + bytes > SPARE_BYTES) {
                delete slot;
                continue;
            }
            kept += bytes;
            slot->next = spare;
            spare = slot;
        }
    }
}

// A spare's lines were last written, or read, on the thread that let it go:
// fetched while this payload is filled rather than when the next is made.
// The slot after `next` is fetched for the Make after next, and the storage
// of `next` (its slot fetched by the Make before) for the next one.
void bdPluginSinkPayloadPool::FetchAhead(const Slot *next)
{
    if (next == nullptr) return;
    if (next->next != nullptr) {
        __builtin_prefetch(next->next, 1);
        __builtin_prefetch(reinterpret_cast<const char *>(next->next) + 64, 1);
    }
    const size_t most = std::min(next->capacity, FETCHED_STORAGE);
    for (size_t offset = 0; offset < most; offset += 64)
        __builtin_prefetch(next->payload.data + offset, 1);
}

std::shared_ptr<bdPluginSinkPayload> bdPluginSinkPayloadPool::Make(size_t length,
    const uint8_t *data, const bdPayloadChannelNames &channel_names)
{
    if (spare == nullptr) TakeReturns();
    Slot *slot = spare;
    if (slot != nullptr) {
        spare = slot->next;
        FetchAhead(spare);
    }
    else {
        slot = new Slot(returns);
    }
    try {
        bdPluginSinkPayload &payload = slot->payload;
        if (! Fits(slot->capacity, length)) {
            const size_t capacity = CapacityFor(length);
            uint8_t *storage = new uint8_t[capacity];
            delete[] payload.data;
            payload.data = storage;
            slot->capacity = capacity;
        }
        if (length > 0) std::memcpy(payload.data, data, length);
        payload.length = length;
        if (! payload.channel_names.SharesWith(channel_names))
            payload.channel_names = channel_names;
        return std::shared_ptr<bdPluginSinkPayload>(&payload, KeepPayload(),
            SlotAllocator<bdPluginSinkPayload>(slot));
    }
    catch (...) {
        slot->next = spare;
        spare = slot;
        throw;
    }
}
