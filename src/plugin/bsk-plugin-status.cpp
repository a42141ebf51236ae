// The plugin's status: figures taken on the plugin's thread, and their
// display for a person.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "brellind.h"
#include "bsk-config-check.h"
#include "bsk-plugin.h"
#include "bsk-problem-line.h"

namespace {

// Absent keys and values of another type both give 0, so the display goes on when a figure is
// missing. A number stored as a signed integer counts as another type, even when it is positive.
uint64_t Number(const nlohmann::json &object, const char *key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

// Follows the same rule as Number, with an empty string as the fallback.
std::string Text(const nlohmann::json &object, const char *key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Whole seconds only, the rest is cut off: 1500 gives 1970-01-01T00:00:01Z. gmtime_r fills the
// local struct, so no static buffer is shared between threads.
std::string UtcTime(int64_t epoch_milliseconds)
{
    const std::time_t seconds = static_cast<std::time_t>(epoch_milliseconds / 1000);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

void DisplayCheck(const std::string &path, const nlohmann::json &check)
{
    for (const auto &problem : check.value("problems", nlohmann::json::array()))
        std::printf("%s\n", bskProblemLine(path, problem).c_str());
}

void DisplayChannel(const std::string &name, const nlohmann::json &channel)
{
    std::printf("channel %s (%s) on %s, configured %s%s\n", name.c_str(),
        Text(channel, "type").c_str(), Text(channel, "bound_address").c_str(),
        Text(channel, "configured_address").c_str(),
        channel.value("listening", false) ? "" : ", not listening");
    // Each reason adds a leading space, so {"slow": 2} becomes " 2 slow" and follows "dropped:"
    // directly.
    std::string dropped;
    // Held here: items() of a temporary would outlive it.
    const nlohmann::json reasons = channel.value("clients_dropped", nlohmann::json::object());
    for (const auto &reason : reasons.items())
        dropped += " " + std::to_string(reason.value().get<uint64_t>()) + " " + reason.key();
    std::string refused;
    const nlohmann::json refusals =
        channel.value("clients_refused_by_reason", nlohmann::json::object());
    for (const auto &reason : refusals.items())
        refused += " " + std::to_string(reason.value().get<uint64_t>()) + " " + reason.key();
    // The reasons for refusals appear in brackets only when there are some; the + 1 skips the
    // first leading space, giving "(3 full)" rather than "( 3 full)".
    std::printf("  clients: %llu now, %llu accepted, %llu refused%s%s%s; dropped:%s\n",
        static_cast<unsigned long long>(Number(channel, "clients")),
        static_cast<unsigned long long>(Number(channel, "clients_accepted")),
        static_cast<unsigned long long>(Number(channel, "clients_refused")),
        refused.empty() ? "" : " (", refused.empty() ? "" : refused.c_str() + 1,
        refused.empty() ? "" : ")", dropped.c_str());
    std::printf("  payloads: %llu; bytes sent: %llu; bytes waiting: %llu\n",
        static_cast<unsigned long long>(Number(channel, "payloads")),
        static_cast<unsigned long long>(Number(channel, "bytes_sent")),
        static_cast<unsigned long long>(Number(channel, "bytes_waiting")));
    for (const auto &client : channel.value("client_list", nlohmann::json::array())) {
        std::printf("  client %s since %s: %llu bytes sent, %llu waiting\n",
            Text(client, "peer").c_str(),
            UtcTime(client.value("connected_since_ms", int64_t{0})).c_str(),
            static_cast<unsigned long long>(Number(client, "bytes_sent")),
            static_cast<unsigned long long>(Number(client, "bytes_waiting")));
    }
}

}  // namespace

nlohmann::json bskPlugin::CollectStatus() const
{
    nlohmann::json list = nlohmann::json::object();
    for (const auto &entry : channels) list[entry.first] = entry.second.Status();
    return {{"channels", std::move(list)}, {"reloads", loads.ToJson()},
        {"busy_poll_us", busy_poll_us}};
}

// Runs between two turns of the loop, when the channels are not being changed. Entry tests
// status_requested without the lock, hence the second look at the pointer here. Setting it to null
// is what tells GetStatus that the answer is complete.
void bskPlugin::ServeStatusRequest()
{
    std::lock_guard<std::mutex> guard(status_lock);
    if (status_request != nullptr) *status_request = CollectStatus();
    status_request = nullptr;
    status_requested = false;
    status_ready.notify_all();
}

void bskPlugin::GetStatus(nlohmann::json &status)
{
    status = {{"tag", tag}, {"version", BSK_PLUGIN_VERSION}, {"config_path", config_path}};
    if (check_only) {
        status["check"] = bskCheckConfiguration(config_path, check_served).ToJson();
        return;
    }

    nlohmann::json figures;
    std::lock_guard<std::mutex> one_caller(status_call_lock);
    std::unique_lock<std::mutex> lock(status_lock);
    if (loop_running) {
        status_request = &figures;
        status_requested = true;
        status_ready.wait(lock, [this] { return status_request == nullptr || ! loop_running; });
        if (status_request == nullptr) {
            status.update(figures);
            return;
        }
        status_request = nullptr;
        status_requested = false;
    }
    // No loop runs: nothing else touches the channels.
    status.update(CollectStatus());
}

void bskPlugin::DisplayStatus(const nlohmann::json &status)
{
    const std::string path = Text(status, "config_path");
    if (status.contains("check")) {
        DisplayCheck(path, status["check"]);
    }
    else {
        std::printf("%s: %s v%s, configuration %s\n", Text(status, "tag").c_str(),
            BSK_PLUGIN_DISPLAY_NAME, Text(status, "version").c_str(), path.c_str());
        const nlohmann::json channels = status.value("channels", nlohmann::json::object());
        for (const auto &channel : channels.items()) DisplayChannel(channel.key(), channel.value());
    }
    std::fflush(stdout);
}
