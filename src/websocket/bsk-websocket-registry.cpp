/*
 * Lists and numbers a server's sessions by raw pointer and hands out weak references to them.
 */
#include "bsk-websocket-registry.h"

namespace bskws {

void Registry::Add(SessionBase &session)
{
    // Never wound back, so an ended session's id is not given again.
    session.id = next_id++;
    sessions.insert(&session);
}

void Registry::Remove(SessionBase &session) { sessions.erase(&session); }

std::vector<std::weak_ptr<SessionBase>> Registry::Snapshot() const
{
    std::vector<std::weak_ptr<SessionBase>> snapshot;
    snapshot.reserve(sessions.size());
    for (SessionBase *session : sessions) snapshot.push_back(session->weak_from_this());
    return snapshot;
}

}  // namespace bskws
