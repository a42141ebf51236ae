/*
 * Holds the base of the host's plugins and the payload queue that feeds a sink. Producers append
 * under a lock and raise a byte count; the sink's thread sleeps in WaitOnPayloadQueue and takes
 * payloads with PopPayloadQueue, which swaps the whole queue into a batch that it empties without
 * the lock. The byte count also paces producers: WaitForQueueRoom publishes a mark, and the pop
 * that brings the count below it wakes them.
 */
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
    // Anything but a whole decimal number from 0 to 255 gives 0: "12x" leaves text at end, "300"
    // is over the range, and strtoul alone would accept "-1" by wrapping it.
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

// Owns a copy of the bytes. At least one byte is allocated, so data is not null even for an empty
// payload.
bdPluginSinkPayload::bdPluginSinkPayload(size_t length, const uint8_t *data,
    const std::set<std::string> &channel_names)
    : length(length), data(new uint8_t[length > 0 ? length : 1]), channel_names(channel_names)
{
    if (length > 0) std::memcpy(this->data, data, length);
}

bdPluginSinkPayload::~bdPluginSinkPayload() { delete[] data; }

bdPluginSink::bdPluginSink(const std::string &tag, const Params &params) : bdPlugin(tag, params) {}

bdPluginSink::~bdPluginSink() = default;

void bdPluginSink::QueuePayload(std::shared_ptr<bdPluginSinkPayload> payload)
{
    // Counted before the push, so that a pop cannot subtract bytes not yet added and wrap the
    // count below zero.
    queued_bytes.fetch_add(payload->length, std::memory_order_relaxed);
    bool wake;
    {
        std::lock_guard<std::mutex> guard(payload_queue_lock);
        payload_queue.push_back(std::move(payload));
        // Read under the lock that WaitOnPayloadQueue holds while setting it, so a consumer about
        // to sleep is not missed.
        wake = consumer_waiting;
    }
    // A thread that is busy delivering takes this payload with its next
    // batch; waking it would only cost a system call.
    if (wake) payload_queue_cond.notify_one();
}

void bdPluginSink::QueuePayloads(std::vector<std::shared_ptr<bdPluginSinkPayload>> &payloads)
{
    if (payloads.empty()) return;
    size_t bytes = 0;
    for (const auto &payload : payloads) bytes += payload->length;
    queued_bytes.fetch_add(bytes, std::memory_order_relaxed);
    bool wake;
    {
        std::lock_guard<std::mutex> guard(payload_queue_lock);
        for (auto &payload : payloads) payload_queue.push_back(std::move(payload));
        wake = consumer_waiting;
    }
    payloads.clear();
    if (wake) payload_queue_cond.notify_one();
}

bool bdPluginSink::WaitForQueueRoom(size_t limit, std::chrono::milliseconds timeout)
{
    if (GetQueuedBytes() <= limit) return true;
    // A wait ends at three quarters of the limit: 1000 gives low 750 and mark 751, so a producer
    // is not woken by every pop near the limit.
    const size_t low = limit - limit / 4;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> guard(payload_queue_lock);
    for (;;) {
        // The mark is published before the count is read, and the plugin's
        // thread lowers the count before it reads the mark (both sequentially
        // consistent): either this read sees the room, or the pop that makes
        // it sees the mark and wakes this thread, which holds the lock until
        // it sleeps.
        size_t mark = room_mark.load();
        if (mark < low + 1) room_mark.store(low + 1);
        if (queued_bytes.load() <= low) return true;
        if (payload_room_cond.wait_until(guard, deadline) == std::cv_status::timeout)
            return queued_bytes.load() <= limit;
    }
}

size_t bdPluginSink::WaitOnPayloadQueue(unsigned units)
{
    std::unique_lock<std::mutex> guard(payload_queue_lock);
    if (payload_batch.empty() && payload_queue.empty()) {
        consumer_waiting = true;
        payload_queue_cond.wait_for(guard, std::chrono::milliseconds(units * WAIT_UNIT_MS),
            [this] { return ! payload_queue.empty(); });
        consumer_waiting = false;
    }
    return payload_batch.size() + payload_queue.size();
}

bool bdPluginSink::PopPayloadQueue(std::shared_ptr<bdPluginSinkPayload> &payload)
{
    if (payload_batch.empty()) {
        std::lock_guard<std::mutex> guard(payload_queue_lock);
        payload_batch.swap(payload_queue);
        if (payload_batch.empty()) return false;
    }
    payload = std::move(payload_batch.front());
    payload_batch.pop_front();
    // fetch_sub returns the count before the pop, hence the second subtraction. With nobody
    // waiting the mark is 0, and no count is below that.
    const size_t left = queued_bytes.fetch_sub(payload->length) - payload->length;
    if (left < room_mark.load()) WakeRoomWaiters();
    return true;
}

void bdPluginSink::WakeRoomWaiters()
{
    {
        // A woken waiter that still lacks room sets the mark again on its next round.
        std::lock_guard<std::mutex> guard(payload_queue_lock);
        room_mark.store(0);
    }
    payload_room_cond.notify_all();
}
