#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "brellind.h"

namespace {

// Released payloads keep storage up to this size; a longer one is made anew.
constexpr size_t KEPT_CAPACITY = size_t{64} * 1024;
// The smallest storage a payload gets, so that lines of varying length
// rarely need a new one.
constexpr size_t MIN_CAPACITY = 256;

size_t CapacityFor(size_t length)
{
    if (length > KEPT_CAPACITY) return length;
    size_t capacity = MIN_CAPACITY;
    while (capacity < length) capacity *= 2;
    return capacity;
}

}  // namespace

// One payload with its storage, made once and refilled for every reuse.
struct bdPluginSinkPayloadPool::Slot {
    // The shared pointer's control block lives here, so that handing a
    // payload out allocates nothing either.
    alignas(std::max_align_t) unsigned char control[96];
    bdPluginSinkPayload payload{0, nullptr, {}};
    size_t capacity = 1;  // bytes at payload.data
    Slot *next = nullptr;
};

// What the pool shares with the payloads it has handed out.
struct bdPluginSinkPayloadPool::Returns {
    // Released slots: pushed by whichever thread lets a payload go, taken
    // whole by the pool; Closed() once the pool is gone.
    std::atomic<Slot *> head{nullptr};

    static Slot *Closed()
    {
        alignas(Slot) static unsigned char marker[1];
        return reinterpret_cast<Slot *>(marker);
    }

    void Release(Slot *slot) noexcept
    {
        Slot *top = head.load(std::memory_order_relaxed);
        do {
            if (top == Closed()) {
                delete slot;
                return;
            }
            slot->next = top;
            // Release: the holder's last reads of the payload come before
            // the pool's next writes into it.
        } while (! head.compare_exchange_weak(top, slot, std::memory_order_release,
            std::memory_order_relaxed));
    }
};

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

    SlotAllocator(std::shared_ptr<Returns> returns, Slot *slot)
        : returns(std::move(returns)), slot(slot)
    {}
    template <typename U>
    SlotAllocator(const SlotAllocator<U> &other) : returns(other.returns), slot(other.slot)
    {}

    T *allocate(size_t count)
    {
        if (count * sizeof(T) <= sizeof(slot->control) && alignof(T) <= alignof(std::max_align_t))
            return reinterpret_cast<T *>(slot->control);
        return static_cast<T *>(::operator new(count * sizeof(T)));
    }
    void deallocate(T *pointer, size_t) noexcept
    {
        if (reinterpret_cast<unsigned char *>(pointer) != slot->control) ::operator delete(pointer);
        returns->Release(slot);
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

    std::shared_ptr<Returns> returns;
    Slot *slot;
};

}  // namespace

bdPluginSinkPayloadPool::bdPluginSinkPayloadPool() : returns(std::make_shared<Returns>()) {}

bdPluginSinkPayloadPool::~bdPluginSinkPayloadPool()
{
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
    // Called only when nothing is spare.
    Slot *list = returns->head.exchange(nullptr, std::memory_order_acquire);
    size_t kept = 0;
    while (list != nullptr) {
        Slot *slot = list;
        list = slot->next;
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

std::shared_ptr<bdPluginSinkPayload> bdPluginSinkPayloadPool::Make(size_t length,
    const uint8_t *data, const std::set<std::string> &channel_names)
{
    if (spare == nullptr) TakeReturns();
    Slot *slot = spare;
    if (slot != nullptr)
        spare = slot->next;
    else
        slot = new Slot;
    try {
        bdPluginSinkPayload &payload = slot->payload;
        if (length > slot->capacity) {
            const size_t capacity = CapacityFor(length);
            uint8_t *storage = new uint8_t[capacity];
            delete[] payload.data;
            payload.data = storage;
            slot->capacity = capacity;
        }
        if (length > 0) std::memcpy(payload.data, data, length);
        payload.length = length;
        if (payload.channel_names != channel_names) payload.channel_names = channel_names;
        return std::shared_ptr<bdPluginSinkPayload>(&payload, KeepPayload(),
            SlotAllocator<bdPluginSinkPayload>(returns, slot));
    }
    catch (...) {
        slot->next = spare;
        spare = slot;
        throw;
    }
}
