// The session on a plain connection, built apart from the one over TLS so
// that each file compiles with debug information in bounded memory.
#include "bsk-websocket-session.h"

namespace bskws {

std::shared_ptr<SessionBase> MakePlainSession(SessionHost &server, Shard &shard, Socket &&socket,
    const std::string &address)
{
    return std::make_shared<Session<CombinedSocket>>(server, shard, std::move(socket), address);
}

}  // namespace bskws
