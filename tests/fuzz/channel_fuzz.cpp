// A channel built from any JSON object: it is either built with settings
// that hold together, or refused with bdException or the JSON library's
// type error. Building opens nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brellind.h"
#include "bsk-channel-history.h"
#include "bsk-channel.h"
#include "bsk-config-parser.h"
#include "bsk-websocket-server.h"

namespace {

void Check(bool holds)
{
    if (! holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Variables give the expansion of "${...}" in channel strings something
    // to replace, the empty one included.
    static const bool variables_set = [] {
        bdGlobalConfig::GetInstance().variables = {{"RUN", "/tmp/run"}, {"EMPTY", ""},
            {"PORT", "7150"}, {"HOST", "[::1]"}};
        return true;
    }();
    (void) variables_set;

    nlohmann::json config;
    try {
        config = bskParseConfig(std::string(reinterpret_cast<const char *>(data), size));
    }
    catch (const std::exception &) {
        return 0;
    }
    if (! config.is_object()) return 0;

    try {
        const bskChannel channel("fuzz", config, "1750");
        Check(channel.type >= bskChannel::TYPE_UNIX && channel.type <= bskChannel::TYPE_TLS);
        Check(! channel.bind_addr.empty());
        Check(channel.SocketServer() == nullptr && channel.WebSocketServer() == nullptr);
        Check(channel.Clients().empty() && channel.Buffers().empty());
        const bool tls =
            channel.type == bskChannel::TYPE_WSS || channel.type == bskChannel::TYPE_TLS;
        // Only unix, tcp and tls channels connect out, and only those name
        // more servers.
        Check(! channel.connect_out || channel.type == bskChannel::TYPE_UNIX ||
              channel.type == bskChannel::TYPE_TCP || channel.type == bskChannel::TYPE_TLS);
        Check(channel.connect_servers.empty() || channel.connect_out);
        // Only a tls channel that connects out names its collectors'
        // certificate, as one host name or address.
        if (! channel.tls_server_name.empty()) {
            Check(channel.type == bskChannel::TYPE_TLS && channel.connect_out);
            Check(channel.tls_server_name.find_first_of(" /:@\t") == std::string::npos);
        }
        // Only the kinds that speak TLS read its files: a tls channel that
        // connects out reads them as its client certificate and the CA of its
        // collectors.
        if (! tls) {
            Check(channel.tls_cert.empty() && channel.tls_key.empty());
        }
        else {
            // "tls_ca" is taken as written once expanded, so it may be empty.
            Check(channel.tls_verify_peer || channel.tls_ca == "NONE");
        }
        // Only the WebSocket kinds ask for a token, and none is empty.
        if (channel.type != bskChannel::TYPE_WS && channel.type != bskChannel::TYPE_WSS)
            Check(channel.auth_tokens.empty());
        for (const std::string &token : channel.auth_tokens) Check(! token.empty());
        // A server's I/O threads are never 0 and never past the bound.
        Check(channel.io_threads >= 1 && channel.io_threads <= bskWebSocketServer::MAX_IO_THREADS);
        // History is kept only where clients connect, and is bounded.
        Check(channel.history != nullptr && channel.history_bytes > 0 &&
              channel.history_depth <= bskChannelHistory::MAX_DEPTH);
        if (channel.type == bskChannel::TYPE_NATS || channel.connect_out)
            Check(channel.history_depth == 0);
        const bskChannel copy(channel);
        Check(copy.type == channel.type && copy.bind_addr == channel.bind_addr &&
              copy.bind_port == channel.bind_port && copy.connect_out == channel.connect_out &&
              copy.tls_server_name == channel.tls_server_name &&
              copy.io_threads == channel.io_threads);
    }
    catch (const bdException &e) {
        // Every configuration error names the channel first.
        Check(std::string(e.what()).rfind("fuzz: ", 0) == 0);
    }
    catch (const nlohmann::json::type_error &) {
    }
    return 0;
}
