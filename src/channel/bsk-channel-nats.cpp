// The nats side of a channel: its configuration keys, its publisher, and the
// hand-over of payloads to it.
#include <memory>

#include "brellind.h"
#include "bsk-channel.h"
#include "bsk-nats-publisher.h"
#include "bsk-redact.h"
#include "bsk-url.h"

namespace {

// Shown instead of the value of a key that holds a secret.
const char *const HIDDEN_VALUE = "(hidden)";

std::string Expand(const std::string &input)
{
    std::string output;
    bd_expand_variables(input, output, bdGlobalConfig::GetInstance().variables);
    return output;
}

// The expanded text of `key`, or empty when it is absent. A value that is not
// a string is refused; a secret's value is not repeated in the message.
std::string OptionalString(const std::string &name, const nlohmann::json &config, const char *key,
    bool secret = false)
{
    auto it = config.find(key);
    if (it == config.end()) return "";
    if (! it->is_string()) {
        throw bdException("%s: invalid %s value: %s", name.c_str(), key,
            secret ? HIDDEN_VALUE : it->dump().c_str());
    }
    return Expand(it->get<std::string>());
}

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

void bskChannel::ConfigureNats(const nlohmann::json &config)
{
    std::string first;
    if (! ServerUrl(Expand(config.at("bind_address").get<std::string>()), first))
        throw bdException("%s: invalid parameter: %s", name.c_str(), "bind_addr");
    nats.servers.push_back(first);

    auto servers = config.find("servers");
    if (servers != config.end()) {
        if (! servers->is_array()) {
            throw bdException("%s: invalid %s value: %s", name.c_str(), "servers",
                servers->dump().c_str());
        }
        for (const auto &entry : *servers) {
            std::string url;
            std::string text = entry.is_string() ? Expand(entry.get<std::string>()) : "";
            if (! entry.is_string() || ! ServerUrl(text, url)) {
                throw bdException("%s: invalid %s value: %s", name.c_str(), "servers",
                    entry.is_string() ? bskRedactUrl(text).c_str() : entry.dump().c_str());
            }
            AddServer(nats.servers, url);
        }
    }

    nats.subject = OptionalString(name, config, "subject");
    if (nats.subject.empty())
        throw bdException("%s: required parameter missing: %s", name.c_str(), "subject");
    if (! IsPublishSubject(nats.subject)) {
        throw bdException("%s: invalid %s value: %s", name.c_str(), "subject",
            nats.subject.c_str());
    }

    nats.user = OptionalString(name, config, "user");
    nats.password = OptionalString(name, config, "password", true);
    nats.token = OptionalString(name, config, "token", true);
    if (! nats.password.empty() && nats.user.empty())
        throw bdException("%s: required parameter missing: %s", name.c_str(), "user");

    nats.tls_ca = OptionalString(name, config, "tls_ca");
    nats.tls_cert = OptionalString(name, config, "tls_cert");
    nats.tls_key = OptionalString(name, config, "tls_key");
    if (! nats.tls_cert.empty() && nats.tls_key.empty())
        throw bdException("%s: required parameter missing: %s", name.c_str(), "tls_key");
    if (! nats.tls_key.empty() && nats.tls_cert.empty())
        throw bdException("%s: required parameter missing: %s", name.c_str(), "tls_cert");
}

void bskChannel::CreateNatsPublisher()
{
    bd_dprintf("%s: creating nats publisher: %s subject %s\n", name.c_str(),
        bskRedactUrl(nats.servers.front()).c_str(), nats.subject.c_str());
    auto publisher = std::make_unique<bskNatsPublisher>(name, nats, client_queue_limit);
    publisher->Start();
    nats_publisher = publisher.release();
}

void bskChannel::PublishNats(const std::shared_ptr<bdPluginSinkPayload> &payload)
{
    if (nats_publisher != nullptr) nats_publisher->Publish(payload->data, payload->length);
}
