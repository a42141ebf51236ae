// The sessions of one WebSocket server, held without owning them.
//
// A session keeps itself alive through the handlers it has pending. It joins
// the registry before the first of them is posted and leaves it from one of
// them, in its last step (SessionHost::Join and Leave): so every session
// listed here is alive, and the registry never decides when one is freed.
// Stop reaches every session through it and waits until it is empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "bsk-websocket-shard.h"

namespace bskws {

// Not locked itself: the engine's lock guards it, together with the figures
// that change in the same step as a session joins or leaves.
class Registry {
public:
    // Lists `session` and gives it its id, unique within the registry.
    void Add(SessionBase &session);
    void Remove(SessionBase &session);
    size_t Size() const { return sessions.size(); }
    bool Empty() const { return sessions.empty(); }
    // Weak references to every session, for reaching them outside the lock:
    // one that ends meanwhile no longer locks.
    std::vector<std::weak_ptr<SessionBase>> Snapshot() const;
    template <class Visit>
    void ForEach(Visit &&visit) const
    {
        for (SessionBase *session : sessions) visit(*session);
    }
    // Forgets every session still listed: for the end of Stop, once no thread
    // runs their handlers, before the io_contexts free what they hold.
    void Clear() { sessions.clear(); }

private:
    std::unordered_set<SessionBase *> sessions;  // not owned
    uint64_t next_id = 1;
};

}  // namespace bskws
