#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "brellind.h"

namespace {

uint8_t ParsePluginType(const bdPlugin::Params &params)
{
    auto it = params.find("plugin_type");
    if (it == params.end() || it->second.empty()) return 0;
    const char *text = it->second.c_str();
    char *end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-' || value > UINT8_MAX) return 0;
    return static_cast<uint8_t>(value);
}

}  // namespace

bdPlugin::bdPlugin(const std::string &tag, const Params &params)
    : bdThread(tag), plugin_type(ParsePluginType(params))
{
    auto it = params.find("config_path");
    if (it != params.end()) config_path = it->second;
}

bdPlugin::~bdPlugin() = default;

void bdPlugin::GetStatus(nlohmann::json &) {}

void bdPlugin::DisplayStatus(const nlohmann::json &) {}

void bdPlugin::DispatchEvent(Event, void *) {}

bdPluginSinkPayload::bdPluginSinkPayload(size_t length, const uint8_t *data,
    const std::set<std::string> &channel_names)
    : length(length), data(new uint8_t[length > 0 ? length : 1]), channel_names(channel_names)
{
    if (length > 0) std::memcpy(this->data, data, length);
}

bdPluginSinkPayload::~bdPluginSinkPayload() { delete[] data; }

bdPluginSink::bdPluginSink(const std::string &tag, const Params &params) : bdPlugin(tag, params)
{
}

bdPluginSink::~bdPluginSink() = default;

void bdPluginSink::QueuePayload(std::shared_ptr<bdPluginSinkPayload> payload)
{
    {
        std::lock_guard<std::mutex> guard(payload_queue_lock);
        payload_queue.push_back(std::move(payload));
    }
    payload_queue_cond.notify_one();
}

size_t bdPluginSink::WaitOnPayloadQueue(unsigned units)
{
    std::unique_lock<std::mutex> guard(payload_queue_lock);
    payload_queue_cond.wait_for(guard, std::chrono::milliseconds(units * WAIT_UNIT_MS),
        [this] { return ! payload_queue.empty(); });
    return payload_queue.size();
}

bool bdPluginSink::PopPayloadQueue(std::shared_ptr<bdPluginSinkPayload> &payload)
{
    std::lock_guard<std::mutex> guard(payload_queue_lock);
    if (payload_queue.empty()) return false;
    payload = std::move(payload_queue.front());
    payload_queue.pop_front();
    return true;
}
