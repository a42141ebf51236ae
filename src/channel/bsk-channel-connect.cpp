// The readers of the keys that turn a unix, tcp or tls channel into one that
// connects out to a collector.
#include <string>
#include <vector>

#include "bsk-channel-key-readers.h"
#include "bsk-redact.h"
#include "bsk-url.h"

void bskChannel_ReadConnect(bskChannel &channel, const char *key, const nlohmann::json &config)
{
    auto it = config.find(key);
    if (it == config.end()) return;
    if (! it->is_boolean()) bskChannel_InvalidValue(channel, key, it->dump());
    channel.connect_out = it->get<bool>();
}

// Each entry is expanded and must be of the bind address's own scheme, with
// a path (unix) or a host (tcp): a collector of another kind would need
// another transport. A refused value may carry a password in its user
// information, which is hidden as in every other URL shown.
void bskChannel_ReadConnectServers(bskChannel &channel, const char *key,
    const nlohmann::json &config)
{
    auto it = config.find(key);
    if (it == config.end()) return;
    if (! it->is_array() || ! channel.connect_out)
        bskChannel_InvalidValue(channel, key, bskRedactText(it->dump()));
    const bool local = channel.type == bskChannel::TYPE_UNIX;
    const std::string scheme = channel.Scheme();
    std::vector<std::string> servers;
    for (const nlohmann::json &entry : *it) {
        std::string server;
        if (entry.is_string()) server = bskChannel_ExpandVariables(entry.get<std::string>());
        const ParseURL url = ParseURL::parseURL(server);
        const bool fits = url.status == ParseURL::STATUS_OK && url.scheme == scheme &&
                          ! (local ? url.path : url.host).empty();
        if (! fits) bskChannel_InvalidValue(channel, key, bskRedactText(entry.dump()));
        servers.push_back(server);
    }
    channel.connect_servers = servers;
}

// Only a channel that connects out names its peer; a host name or an
// address, as written.
void bskChannel_ReadTlsServerName(bskChannel &channel, const char *key,
    const nlohmann::json &config)
{
    auto it = config.find(key);
    if (it == config.end()) return;
    std::string server_name;
    if (it->is_string()) server_name = bskChannel_ExpandVariables(it->get<std::string>());
    const bool fits = ! server_name.empty() && channel.connect_out &&
                      server_name.find_first_of(" /:@\t") == std::string::npos;
    if (! fits) bskChannel_InvalidValue(channel, key, it->dump());
    channel.tls_server_name = server_name;
}
