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
        // Only the kinds that serve TLS read the server's files.
        if (channel.type != bskChannel::TYPE_WSS && channel.type != bskChannel::TYPE_TLS) {
            Check(channel.tls_cert.empty() && channel.tls_key.empty());
        }
        else {
            // "tls_ca" is taken as written once expanded, so it may be empty.
            Check(channel.tls_verify_peer || channel.tls_ca == "NONE");
        }
        // History is kept only where clients connect, and is bounded.
        Check(channel.history != nullptr && channel.history_bytes > 0 &&
              channel.history_depth <= bskChannelHistory::MAX_DEPTH);
        if (channel.type == bskChannel::TYPE_NATS || channel.connect_out)
            Check(channel.history_depth == 0);
        const bskChannel copy(channel);
        Check(copy.type == channel.type && copy.bind_addr == channel.bind_addr &&
              copy.bind_port == channel.bind_port);
    }
    catch (const bdException &e) {
        // Every configuration error names the channel first.
        Check(std::string(e.what()).rfind("fuzz: ", 0) == 0);
    }
    catch (const nlohmann::json::type_error &) {
    }
    return 0;
}
