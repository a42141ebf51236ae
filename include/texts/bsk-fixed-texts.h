// Operator-visible texts that look odd but are fixed: log filters and
// monitoring match them byte for byte, so they must stay exactly as they are,
// however wrong they look. Each says below why it looks the way it does.
//
// Macros rather than constants, so that the compiler still checks the
// printf-style arguments against the formats.
#pragma once

// The who-field of the WebSocket client callback's lines: its parameter types
// are another WebSocket library's, not this tree's.
#define BSK_SIG_CLIENT_MESSAGE                                                                     \
    "void bskChannel_WebSocketClientMessage(shared_ptr<ix::ConnectionState>, ix::WebSocket &, "    \
    "const ix::WebSocketMessagePtr &)"

// The operation name of a failed readiness poll says "select", though the
// call is epoll_wait().
#define BSK_OP_READ_SELECT "read select"

// A failed socket() for one TCP address: logged without a line end.
#define BSK_FMT_SOCKET_FAILED "%s: socket: %s"

// A WebSocket listener that cannot listen: the exception text ends in a line
// end, unlike every other exception text.
#define BSK_FMT_LISTEN_FAILED "%s: listen: %s\n"

// Two always-shown lines that begin with fixed text instead of a tag or a
// channel's name.
#define BSK_FMT_INVALID_PLUGIN_TYPE "Invalid plugin type: %s [%u]\n"
#define BSK_FMT_STALE_SOCKET_FILE "Error while removing stale socket file: %s: %s\n"
