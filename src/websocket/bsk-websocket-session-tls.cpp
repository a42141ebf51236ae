// The session over TLS, built apart from the plain one so that each file
// compiles with debug information in bounded memory.
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "bsk-websocket-session.h"

namespace bskws {

std::shared_ptr<SessionBase> MakeTlsSession(SessionHost &server, Shard &shard, Socket &&socket,
    const std::string &address, net::ssl::context &tls_context)
{
    return std::make_shared<Session<beast::ssl_stream<CombinedSocket>>>(server, shard,
        std::move(socket), address, tls_context);
}

}  // namespace bskws
