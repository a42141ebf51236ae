// What a WebSocket client asks of the channel's history in its upgrade
// request: the query parameter "history=K" (the newest K payloads at most,
// K from 0 to the channel's history). Parameters of other names are left to
// whoever reads them. Beast-free, so that it can be judged on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bsk-websocket-server.h"

namespace bskws {

struct ReplayRequest {
    size_t most = SIZE_MAX;  // payloads of the history to send, the newest
};

// Reads the query of the request target `target` ("/path?a=1&b=2") into
// `replay`, judged against `history` (none: a history of 0). Returns the
// empty text when the client may be served, else why it is refused, in
// words for its refusal line and the body of its 400 answer.
std::string ReadReplayRequest(const std::string &target, const bskWebSocketHistory *history,
    ReplayRequest &replay);

}  // namespace bskws
