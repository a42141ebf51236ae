#include "bsk-websocket-tls.h"

#include "bsk-tls-context.h"

namespace bskws {

std::unique_ptr<boost::asio::ssl::context> MakeTlsContext(const bskWebSocketTLSOptions &options,
    const std::string &log_name)
{
    bskTlsContextPtr native = bskTlsMakeServerContext(options.files, log_name);
    // Asio's context takes the native one over and frees it.
    auto context = std::make_unique<boost::asio::ssl::context>(native.get());
    native.release();
    return context;
}

}  // namespace bskws
