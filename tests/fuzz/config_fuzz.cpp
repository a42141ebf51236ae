// The configuration loader's path on any file, short of opening listeners:
// the bounded parse, the default port, the "channels" member and the build
// of every enabled channel. Refusals are the parser's reason, the JSON
// library's type error or a channel's bdException; nothing else may escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "brellind.h"
#include "bsk-channel.h"
#include "bsk-config-parser.h"

namespace {

void Check(bool holds)
{
    if (! holds) std::abort();
}

size_t Depth(const nlohmann::json &value)
{
    size_t deepest = 0;
    if (value.is_structured())
        for (const auto &child : value) deepest = std::max(deepest, Depth(child));
    return value.is_structured() ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    nlohmann::json config;
    try {
        config = bskParseConfig(std::string(reinterpret_cast<const char *>(data), size));
    }
    catch (const std::runtime_error &) {
        return 0;
    }
    // Recursion over what the parser let through is bounded by its depth.
    Check(Depth(config) <= BSK_CONFIG_MAX_DEPTH);

    std::string default_port = "1750";
    if (config.is_object()) {
        auto it = config.find("default_port");
        if (it != config.end() && it->is_number_unsigned())
            default_port = std::to_string(it->get<uint32_t>());
        else if (it != config.end() && it->is_string())
            default_port = it->get<std::string>();
    }

    try {
        const auto members = config["channels"].get<std::map<std::string, nlohmann::json>>();
        std::map<std::string, bskChannel> channels;
        for (const auto &member : members) {
            if (! member.second.is_object()) continue;
            auto enable = member.second.find("enable");
            if (enable != member.second.end() && enable->is_boolean() && ! enable->get<bool>())
                continue;
            const bskChannel channel(member.first, member.second, default_port);
            channels.emplace(member.first, channel);
        }
    }
    catch (const bdException &) {
    }
    catch (const nlohmann::json::type_error &) {
    }
    return 0;
}
