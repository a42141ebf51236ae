// The readers of a nats channel's configuration keys (the table is in
// bsk-channel-keys.cpp); its publisher is its transport's
// (bsk-transport-nats.cpp).
#include <memory>

#include "brellind.h"
#include "bsk-channel-key-readers.h"
#include "bsk-channel.h"
#include "bsk-nats-publisher.h"
#include "bsk-redact.h"
#include "bsk-url.h"

namespace {

// A subject one may publish to: dot-separated tokens, none empty, none a
// wildcard, no white space or control byte.
bool IsPublishSubject(const std::string &subject)
{
    if (subject.empty() || subject.front() == '.' || subject.back() == '.') return false;
    size_t token_start = 0;
    for (size_t i = 0; i <= subject.size(); i++) {
        if (i < subject.size() && subject[i] != '.') {
            auto byte = static_cast<unsigned char>(subject[i]);
            if (byte <= ' ' || byte == 0x7f) return false;
            continue;
        }
        std::string token = subject.substr(token_start, i - token_start);
        if (token.empty() || token == "*" || token == ">") return false;
        token_start = i + 1;
    }
    return true;
}

// The URL handed to the client library for one server: nats://host:port with
// the user information, if any; false when `text` is no nats:// server.
bool ServerUrl(const std::string &text, std::string &url)
{
    const ParseURL parsed = ParseURL::parseURL(text);
    if (parsed.status != ParseURL::STATUS_OK || parsed.scheme != "nats" || parsed.host.empty())
        return false;
    url = "nats://";
    if (! parsed.username.empty()) {
        url += parsed.username;
        if (! parsed.password.empty()) url += ":" + parsed.password;
        url += "@";
    }
    url += parsed.host + ":" + (parsed.port.empty() ? BSK_NATS_DEFAULT_PORT : parsed.port);
    return true;
}

void AddServer(std::vector<std::string> &servers, const std::string &url)
{
    for (const auto &known : servers)
        if (known == url) return;
    servers.push_back(url);
}

}  // namespace

std::string bskChannel_NatsString(const bskChannel &channel, const char *key,
    const nlohmann::json &config, bool secret)
{
    auto it = config.find(key);
    if (it == config.end()) return "";
    if (! it->is_string())
        bskChannel_InvalidValue(channel, key, secret ? BSK_HIDDEN_VALUE : it->dump());
    return bskChannel_ExpandVariables(it->get<std::string>());
}

// A NATS server's own port when the URL names none, not the plugin's
// listening default.
void bskChannel_ReadNatsAddress(bskChannel &channel, const char *key, const nlohmann::json &config)
{
    const std::string address = bskChannel_ExpandVariables(config.at(key).get<std::string>());
    const ParseURL url = ParseURL::parseURL(address);
    channel.bind_addr = url.host;
    channel.bind_port = url.port.empty() ? BSK_NATS_DEFAULT_PORT : url.port;
    if (channel.bind_addr.empty()) bskChannel_NoAddress(channel);
    std::string first;
    if (! ServerUrl(address, first))
        bskChannel_ConfigError(key, "%s: invalid parameter: %s", channel.name.c_str(), "bind_addr");
    channel.nats.servers.push_back(first);
}

void bskChannel_ReadNatsServers(bskChannel &channel, const char *key, const nlohmann::json &config)
{
    auto servers = config.find(key);
    if (servers == config.end()) return;
    if (! servers->is_array())
        bskChannel_InvalidValue(channel, key, bskRedactText(servers->dump()));
    for (const auto &entry : *servers) {
        std::string url;
        std::string text =
            entry.is_string() ? bskChannel_ExpandVariables(entry.get<std::string>()) : "";
        if (! entry.is_string() || ! ServerUrl(text, url)) {
            bskChannel_InvalidValue(channel, key,
                bskRedactText(entry.is_string() ? text : entry.dump()).c_str());
        }
        AddServer(channel.nats.servers, url);
    }
}

void bskChannel_ReadNatsSubject(bskChannel &channel, const char *key, const nlohmann::json &config)
{
    channel.nats.subject = bskChannel_NatsString(channel, key, config, false);
    if (channel.nats.subject.empty()) {
        bskChannel_ConfigError(key, "%s: required parameter missing: %s", channel.name.c_str(),
            key);
    }
    if (! IsPublishSubject(channel.nats.subject))
        bskChannel_InvalidValue(channel, key, channel.nats.subject);
}
