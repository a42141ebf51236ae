// Which web pages may open a WebSocket connection: the decision on the
// handshake's Origin header, and the form of an allowed-origins entry.
#pragma once

#include <string>
#include <vector>

// An entry of an allowed-origins list: "*" (any origin), "null" (pages that
// browsers give no origin, such as files opened from disk) or a serialised
// origin, scheme "://" host [":" port], with nothing after it.
bool bskWebSocketOriginValid(const std::string &entry);

// True when a handshake whose Origin header is `origin` (null: no header, as
// from a client that is not a browser) may go on under `allowed`. Scheme and
// host compare without regard to case, and a scheme's default port (80 for
// http and ws, 443 for https and wss) counts as no port. An empty list
// admits only clients that send no Origin.
bool bskWebSocketOriginAllowed(const std::vector<std::string> &allowed, const std::string *origin);

// True when `origin` is the channel's own: the origin of its viewer page,
// http://HOST (https:// when `tls`), where HOST is the handshake's Host
// header `host` and names the address and port the client reached,
// `local_address` (numeric) and `local_port`. A browser sends the real Host
// and Origin, so the two being equal is the same-origin case; HOST must be
// that numeric address (or "localhost" when it is a loopback one), so that
// a page of a name made to resolve to the channel's address (DNS
// rebinding) is not taken for the channel's own.
bool bskWebSocketOwnOrigin(const std::string &origin, const std::string &host, bool tls,
    const std::string &local_address, unsigned local_port);
