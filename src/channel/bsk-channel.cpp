#include "bsk-channel.h"

#include <cstdint>

#include "brellind.h"
#include "bsk-url.h"
#include "bsk-websocket-origin.h"

namespace {

std::string Expand(const std::string &input)
{
    std::string output;
    bd_expand_variables(input, output, bdGlobalConfig::GetInstance().variables);
    return output;
}

// The expanded text of `key` when it is present and a JSON string.
bool LookupString(const nlohmann::json &config, const char *key, std::string &value)
{
    auto it = config.find(key);
    if (it == config.end() || ! it->is_string()) return false;
    value = Expand(it->get<std::string>());
    return true;
}

// The expanded "bind_address"; a non-string value makes the JSON library
// throw its own type error.
std::string RequiredAddress(const std::string &name, const nlohmann::json &config)
{
    std::string address;
    auto it = config.find("bind_address");
    if (it != config.end()) address = Expand(it->get<std::string>());
    if (address.empty())
        throw bdException("%s: required parameter missing: %s", name.c_str(), "bind_addr");
    return address;
}

// `scheme` is already lower-cased by the parser.
bskChannel::Type SchemeType(const std::string &name, const std::string &scheme)
{
    if (scheme == "unix") return bskChannel::TYPE_UNIX;
    if (scheme == "tcp") return bskChannel::TYPE_TCP;
    if (scheme == "ws") return bskChannel::TYPE_WS;
    if (scheme == "wss") return bskChannel::TYPE_WSS;
    if (scheme == "nats") return bskChannel::TYPE_NATS;
    throw bdException("%s: invalid %s value: %s", name.c_str(), "bind_proto", scheme.c_str());
}

bool IsNonNegativeInteger(const nlohmann::json &value)
{
    if (value.is_number_unsigned()) return true;
    return value.is_number_integer() && value.get<int64_t>() >= 0;
}

size_t QueueLimit(const std::string &name, const nlohmann::json &config)
{
    auto it = config.find("client_queue_limit");
    if (it == config.end()) return bskChannel::DEFAULT_CLIENT_QUEUE_LIMIT;
    if (! IsNonNegativeInteger(*it)) {
        throw bdException("%s: invalid %s value: %s", name.c_str(), "client_queue_limit",
            it->dump().c_str());
    }
    return it->get<size_t>();
}

// Every entry is expanded first; an entry that no browser would send as an
// origin (a trailing slash, a path) is refused, since it could never match.
std::vector<std::string> AllowedOrigins(const std::string &name, const nlohmann::json &config)
{
    auto it = config.find("allowed_origins");
    if (it == config.end()) return {"*"};
    if (! it->is_array()) {
        throw bdException("%s: invalid %s value: %s", name.c_str(), "allowed_origins",
            it->dump().c_str());
    }
    std::vector<std::string> origins;
    for (const nlohmann::json &entry : *it) {
        std::string origin;
        if (entry.is_string()) origin = Expand(entry.get<std::string>());
        if (! entry.is_string() || ! bskWebSocketOriginValid(origin)) {
            throw bdException("%s: invalid %s value: %s", name.c_str(), "allowed_origins",
                entry.dump().c_str());
        }
        origins.push_back(origin);
    }
    return origins;
}

// "max_connections": a positive integer; read for every type, used by ws and wss.
size_t MaxConnections(const std::string &name, const nlohmann::json &config)
{
    auto it = config.find("max_connections");
    if (it == config.end()) return bskChannel::DEFAULT_MAX_CONNECTIONS;
    if (! IsNonNegativeInteger(*it) || it->get<size_t>() == 0) {
        throw bdException("%s: invalid %s value: %s", name.c_str(), "max_connections",
            it->dump().c_str());
    }
    return it->get<size_t>();
}

}  // namespace

bskChannel::bskChannel(const std::string &name, const nlohmann::json &config,
    const std::string &default_port)
    : name(name), type(TYPE_NONE), bind_port(default_port), tls_verify_peer(true),
      client_queue_limit(DEFAULT_CLIENT_QUEUE_LIMIT), allowed_origins{"*"},
      max_connections(DEFAULT_MAX_CONNECTIONS)
{
    const std::string address = RequiredAddress(name, config);
    const ParseURL url = ParseURL::parseURL(address);
    if (url.status != ParseURL::STATUS_OK)
        throw bdException("%s: invalid parameter: %s", name.c_str(), "bind_addr");

    type = SchemeType(name, url.scheme);
    if (type == TYPE_UNIX) {
        bind_addr = url.path;
    }
    else {
        bind_addr = url.host;
        if (! url.port.empty()) bind_port = url.port;
        // A NATS server's own port, not the plugin's listening default.
        else if (type == TYPE_NATS)
            bind_port = BSK_NATS_DEFAULT_PORT;
    }
    if (bind_addr.empty()) throw bdException("%s: no %s value set.", name.c_str(), "bind_addr");

    client_queue_limit = QueueLimit(name, config);
    if (type == TYPE_NATS) ConfigureNats(config);
    if (type == TYPE_WS || type == TYPE_WSS) allowed_origins = AllowedOrigins(name, config);
    max_connections = MaxConnections(name, config);
    // Built before the return below: the transport reads the settings only
    // when it opens, so those read after it still reach it.
    transport = CreateTransport();
    if (type != TYPE_WSS) return;

    LookupString(config, "tls_cert", tls_cert);
    LookupString(config, "tls_key", tls_key);
    if (! LookupString(config, "tls_ca", tls_ca)) tls_ca = "SYSTEM";
    auto it = config.find("tls_verify_peer");
    if (it != config.end() && it->is_boolean() && ! it->get<bool>()) {
        tls_ca = "NONE";
        tls_verify_peer = false;
    }
}

bskChannel::bskChannel(const bskChannel &other)
    : name(other.name), type(other.type), bind_addr(other.bind_addr), bind_port(other.bind_port),
      tls_cert(other.tls_cert), tls_key(other.tls_key), tls_ca(other.tls_ca),
      tls_verify_peer(other.tls_verify_peer), client_queue_limit(other.client_queue_limit),
      counters(other.counters), nats(other.nats), allowed_origins(other.allowed_origins),
      max_connections(other.max_connections), transport(CreateTransport())
{}

bskChannel::~bskChannel() = default;
