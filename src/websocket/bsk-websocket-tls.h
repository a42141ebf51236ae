// The TLS setup of a wss server: one OpenSSL context from the channel's
// options, shared by every session of the server.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "bsk-websocket-server.h"

namespace bskws {

// A server context for `options`, the product's one TLS server setup
// (bskTlsMakeServerContext) in Asio's clothes. Files that cannot be loaded
// do not stop the server: each is named in one always-shown line that starts
// with `log_name`, and every client's TLS handshake then fails.
std::unique_ptr<boost::asio::ssl::context> MakeTlsContext(const bskWebSocketTLSOptions &options,
    const std::string &log_name);

}  // namespace bskws
