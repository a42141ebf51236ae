// The readers of the keys that turn a unix or tcp channel into one that
// connects out to a collector.
#include <string>
#include <vector>

#include "bsk-channel-key-readers.h"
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
// another transport.
void bskChannel_ReadConnectServers(bskChannel &channel, const char *key,
    const nlohmann::json &config)
{
    auto it = config.find(key);
    if (it == config.end()) return;
    if (! it->is_array() || ! channel.connect_out)
        bskChannel_InvalidValue(channel, key, it->dump());
    const bool local = channel.type == bskChannel::TYPE_UNIX;
    std::vector<std::string> servers;
    for (const nlohmann::json &entry : *it) {
        std::string server;
        if (entry.is_string()) server = bskChannel_ExpandVariables(entry.get<std::string>());
        const ParseURL url = ParseURL::parseURL(server);
        const bool fits = url.status == ParseURL::STATUS_OK &&
                          url.scheme == (local ? "unix" : "tcp") &&
                          ! (local ? url.path : url.host).empty();
        if (! fits) bskChannel_InvalidValue(channel, key, entry.dump());
        servers.push_back(server);
    }
    channel.connect_servers = servers;
}
