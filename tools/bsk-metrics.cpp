#include "bsk-metrics.h"

#include <cstring>

namespace {

// A label value with the exposition format's three escapes.
std::string Label(const std::string &value)
{
    std::string text;
    for (char c : value) {
        if (c == '\\' || c == '"') text += '\\';
        if (c == '\n') {
            text += "\\n";
            continue;
        }
        text += c;
    }
    return text;
}

uint64_t Number(const nlohmann::json &object, const char *key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

struct Family {
    const char *name;
    const char *type;
    const char *help;
    const char *key;  // the channel status member; null for the special cases
};

const Family FAMILIES[] = {
    {"bsk_channel_listening", "gauge", "1 while the channel's listener is open.", nullptr},
    {"bsk_channel_clients", "gauge", "Clients connected now.", "clients"},
    {"bsk_channel_clients_accepted_total", "counter", "Clients taken on.", "clients_accepted"},
    {"bsk_channel_clients_refused_total", "counter", "Connections that could not be taken on.",
        "clients_refused"},
    {"bsk_channel_clients_dropped_total", "counter",
        "Clients that left or were dropped, by reason.", nullptr},
    {"bsk_channel_payloads_total", "counter", "Payloads addressed to the channel.", "payloads"},
    {"bsk_channel_sent_bytes_total", "counter", "Bytes handed to clients' connections.",
        "bytes_sent"},
    {"bsk_channel_waiting_bytes", "gauge", "Bytes waiting in memory for the channel's clients.",
        "bytes_waiting"},
};

}  // namespace

std::string bskMetricsText(const nlohmann::json &status)
{
    const nlohmann::json channels = status.value("channels", nlohmann::json::object());
    std::string text;
    for (const Family &family : FAMILIES) {
        text += std::string("# HELP ") + family.name + " " + family.help + "\n";
        text += std::string("# TYPE ") + family.name + " " + family.type + "\n";
        for (const auto &entry : channels.items()) {
            const nlohmann::json &channel = entry.value();
            const std::string labels = "channel=\"" + Label(entry.key()) + "\",type=\"" +
                                       Label(channel.value("type", "")) + "\"";
            if (family.key != nullptr) {
                text += std::string(family.name) + "{" + labels + "} " +
                        std::to_string(Number(channel, family.key)) + "\n";
            }
            else if (std::strcmp(family.name, "bsk_channel_listening") == 0) {
                text += std::string(family.name) + "{" + labels + "} " +
                        (channel.value("listening", false) ? "1" : "0") + "\n";
            }
            else {
                const nlohmann::json reasons =
                    channel.value("clients_dropped", nlohmann::json::object());
                for (const auto &reason : reasons.items()) {
                    text += std::string(family.name) + "{" + labels + ",reason=\"" +
                            Label(reason.key()) + "\"} " +
                            std::to_string(reason.value().get<uint64_t>()) + "\n";
                }
            }
        }
    }
    return text;
}
