// Which clients may open a WebSocket connection to a channel that asks for a
// bearer token: where a handshake presents its token, and the comparison with
// the channel's tokens. A browser cannot set a header on a WebSocket, so a
// token may also come in the request target's query, which is therefore never
// shown.
#pragma once

#include <optional>
#include <string>
#include <vector>

enum bskWebSocketAuthVerdict {
    BSK_AUTH_GRANTED,      // no token is asked for, or one of the tokens was presented
    BSK_AUTH_NO_TOKEN,     // the request presents none
    BSK_AUTH_WRONG_TOKEN,  // it presents one that is not among the tokens
};

// The token a handshake presents: the credentials of `authorization`, the
// value of its Authorization header (null for none), when its scheme is
// Bearer (in any case); else the value of the first "token" parameter of the
// query of `target`, percent-decoded (an escape that is not one stays as
// written). None when it presents neither, or an empty one.
std::optional<std::string> bskWebSocketPresentedToken(const std::string *authorization,
    const std::string &target);

// True when `presented` is one of `tokens`. Every token is compared, each
// through a digest of fixed length in constant time, so that the time taken
// tells neither which token came close nor how long any is.
bool bskWebSocketTokenKnown(const std::vector<std::string> &tokens, const std::string &presented);

// The verdict on a handshake under `tokens` (empty: no token is asked for),
// from its Authorization header and its target as bskWebSocketPresentedToken
// reads them.
bskWebSocketAuthVerdict bskWebSocketAuthorize(const std::vector<std::string> &tokens,
    const std::string *authorization, const std::string &target);
