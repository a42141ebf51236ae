// What a WebSocket client asks of the channel's history in its upgrade
// request, and the subprotocol that numbers what it is sent.
//
// Query parameters: "history=K", the newest K payloads at most (K from 0 to
// the channel's history); "epoch=EPOCH&since=SEQ", with the subprotocol
// only, every held payload numbered above SEQ, after a gap line for those no
// longer held. Parameters of other names are left to whoever reads them.
//
// The subprotocol bsk.v1 (asked in Sec-WebSocket-Protocol, answered in the
// handshake response) frames every message as text:
//   e EPOCH NEXT   first: the epoch, and the number of the first payload
//                  sent live (those before it come from the history)
//   g FROM TO      payloads FROM to TO cannot be sent: no longer held, or
//                  held but not UTF-8 (0 0: every payload since the
//                  client's epoch, which is not the channel's)
//   p SEQ PAYLOAD  one payload, unchanged after its number
// Beast-free, so that it can be judged on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bsk-websocket-server.h"

namespace bskws {

inline const char *const FRAMED_PROTOCOL = "bsk.v1";

struct ReplayRequest {
    bool framed = false;     // speaks bsk.v1
    size_t most = SIZE_MAX;  // payloads of the history to send, the newest
    bool resume = false;     // asked for what follows `since` of `epoch`
    std::string epoch;
    uint64_t since = 0;
};

// Reads the query of the request target `target` ("/path?a=1&b=2") and the
// offered subprotocols `protocols` (the Sec-WebSocket-Protocol values, comma
// separated) into `replay`, judged against `history` (none: a history of 0
// and no subprotocol). Returns the empty text when the client may be
// served, else why it is refused, in words for its refusal line and the
// body of its 400 answer.
std::string ReadReplayRequest(const std::string &target, const std::string &protocols,
    const bskWebSocketHistory *history, ReplayRequest &replay);

// The text of a control line: "e EPOCH NEXT" or "g FROM TO".
std::string ReplayLine(char kind, const std::string &first, uint64_t second);

}  // namespace bskws
