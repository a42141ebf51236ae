#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

// The names of no channel, shared by every payload made without any.
const std::shared_ptr<const std::set<std::string>> &NoChannel()
{
    static const auto none = std::make_shared<const std::set<std::string>>();
    return none;
}

}  // namespace

bdPayloadChannelNames::bdPayloadChannelNames() : names(NoChannel()) {}

bdPayloadChannelNames::bdPayloadChannelNames(const Set &names)
    : names(names.empty() ? NoChannel() : std::make_shared<const Set>(names))
{}

bdPayloadChannelNames::bdPayloadChannelNames(Set &&names)
    : names(names.empty() ? NoChannel() : std::make_shared<const Set>(std::move(names)))
{}

bdPayloadChannelNames::bdPayloadChannelNames(std::initializer_list<std::string> names)
    : bdPayloadChannelNames(Set(names))
{}

bdPluginSinkPayload::bdPluginSinkPayload(size_t length, const uint8_t *data,
    const bdPayloadChannelNames &channel_names)
    : length(length), data(new uint8_t[length > 0 ? length : 1]), channel_names(channel_names)
{
    if (length > 0) std::memcpy(this->data, data, length);
}

bdPluginSinkPayload::~bdPluginSinkPayload() { delete[] data; }

bdPluginSink::bdPluginSink(const std::string &tag, const Params &params) : bdPlugin(tag, params)
{
    payload_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (payload_event < 0) throw bdException("%s: %s: %s", tag.c_str(), "eventfd", strerror(errno));
}

bdPluginSink::~bdPluginSink()
{
    close(payload_event);
    payload_event = -1;
}

size_t bdPluginSink::GetQueuedBytes() const
{
    // Popped first: what it counts was queued before, so the difference
    // never goes below zero.
    const size_t popped = popped_tally.bytes.load(std::memory_order_acquire);
    return queued_tally.bytes.load(std::memory_order_acquire) - popped;
}

size_t bdPluginSink::GetQueuedPayloads() const
{
    const size_t popped = popped_tally.payloads.load(std::memory_order_acquire);
    return queued_tally.payloads.load(std::memory_order_acquire) - popped;
}

void bdPluginSink::CountQueued(size_t bytes, size_t payloads)
{
    // Producers write these under the lock only, one at a time.
    queued_tally.bytes.store(queued_tally.bytes.load(std::memory_order_relaxed) + bytes,
        std::memory_order_release);
    queued_tally.payloads.store(queued_tally.payloads.load(std::memory_order_relaxed) + payloads,
        std::memory_order_release);
}

void bdPluginSink::QueuePayload(std::shared_ptr<bdPluginSinkPayload> payload)
{
    bool wake;
    {
        std::lock_guard<std::mutex> guard(payload_queue_lock);
        CountQueued(payload->length, 1);
        payload_queue.push_back(std::move(payload));
        wake = consumer_sleeping;
        consumer_sleeping = false;
    }
    // A thread that is busy delivering takes this payload with its next
    // batch; waking it would only cost a system call.
    if (wake) WakeConsumer();
}

void bdPluginSink::QueuePayloads(std::vector<std::shared_ptr<bdPluginSinkPayload>> &payloads)
{
    if (payloads.empty()) return;
    size_t bytes = 0;
    for (const auto &payload : payloads) bytes += payload->length;
    bool wake;
    {
        std::lock_guard<std::mutex> guard(payload_queue_lock);
        CountQueued(bytes, payloads.size());
        for (auto &payload : payloads) payload_queue.push_back(std::move(payload));
        wake = consumer_sleeping;
        consumer_sleeping = false;
    }
    payloads.clear();
    if (wake) WakeConsumer();
}

void bdPluginSink::WakeConsumer()
{
    // Only a full counter refuses the write, and a full counter wakes too.
    const uint64_t one = 1;
    while (write(payload_event, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void bdPluginSink::SetPayloadSource(int descriptor)
{
    // A regular file is always readable: watching one would never let the
    // thread sleep, and says nothing of a payload on its way.
    struct stat info {};
    if (descriptor >= 0 &&
        (fstat(descriptor, &info) != 0 || ! (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))))
        descriptor = -1;
    payload_source.store(descriptor);
}

bool bdPluginSink::WaitForQueueRoom(size_t limit, std::chrono::milliseconds timeout)
{
    return WaitForQueueRoom(limit, SIZE_MAX, timeout);
}

bool bdPluginSink::WaitForQueueRoom(size_t byte_limit, size_t payload_limit,
    std::chrono::milliseconds timeout)
{
    if (GetQueuedBytes() <= byte_limit && GetQueuedPayloads() <= payload_limit) return true;
    const size_t low_bytes = byte_limit - byte_limit / 4;
    const size_t low_payloads = payload_limit - payload_limit / 4;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> guard(payload_queue_lock);
    for (;;) {
        // The marks are published before the counts are read. The plugin's
        // thread reads them after each pop without a fence, which may miss a
        // mark published at that very moment; it reads them behind a fence
        // once its batch is empty, and this thread looks again every
        // ROOM_RECHECK, so that a missed wake-up costs at most that.
        if (room_mark_bytes.load() < low_bytes + 1) room_mark_bytes.store(low_bytes + 1);
        if (room_mark_payloads.load() < low_payloads + 1)
            room_mark_payloads.store(low_payloads + 1);
        const size_t popped_payloads = popped_tally.payloads.load();
        const size_t popped_bytes = popped_tally.bytes.load();
        const size_t payloads = queued_tally.payloads.load() - popped_payloads;
        const size_t bytes = queued_tally.bytes.load() - popped_bytes;
        if (bytes <= low_bytes && payloads <= low_payloads) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return GetQueuedBytes() <= byte_limit && GetQueuedPayloads() <= payload_limit;
        payload_room_cond.wait_until(guard, std::min(deadline, now + ROOM_RECHECK));
    }
}

// The producer that ends a sleep clears the mark under the lock and writes
// the eventfd once: every payload queued after the mark is set either sees
// it or is seen by the look under the same lock, so none is left waiting for
// the timeout.
size_t bdPluginSink::WaitOnPayloadQueue(unsigned units)
{
    size_t waiting = WaitingOrSleep();
    if (waiting != 0) return waiting;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(units * WAIT_UNIT_MS);
    for (;;) {
        const int source = WatchedSource();
        struct pollfd waits[2] = {{payload_event, POLLIN, 0}, {source, POLLIN, 0}};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int ready = poll(waits, source >= 0 ? 2 : 1,
            static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count())));
        const bool failed = ready < 0 && errno != EINTR;
        StopSleeping();
        if (ready > 0 && waits[0].revents != 0) {
            uint64_t count = 0;
            (void) read(payload_event, &count, sizeof count);
        }
        else if (ready > 0) {
            AwaitSourcePayload();
        }
        waiting = WaitingOrSleep();
        if (waiting != 0) return waiting;
        if (failed || std::chrono::steady_clock::now() >= deadline) break;
    }
    StopSleeping();
    return 0;
}

size_t bdPluginSink::WaitingOrSleep()
{
    std::lock_guard<std::mutex> guard(payload_queue_lock);
    const size_t waiting = payload_batch.size() + payload_queue.size();
    consumer_sleeping = waiting == 0;
    return waiting;
}

void bdPluginSink::StopSleeping()
{
    std::lock_guard<std::mutex> guard(payload_queue_lock);
    consumer_sleeping = false;
}

int bdPluginSink::WatchedSource() const
{
    const int source = payload_source.load();
    if (source < 0 || queued_tally.payloads.load() == source_muted_at) return -1;
    return source;
}

void bdPluginSink::AwaitSourcePayload()
{
    // Yields on every look, so that the producer runs at once when it shares
    // this core. Producers see the thread awake and write no wake-up.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(SOURCE_WAIT_US);
    for (;;) {
        const size_t popped = popped_tally.payloads.load();
        const size_t queued = queued_tally.payloads.load();
        if (queued != popped) return;
        if (std::chrono::steady_clock::now() >= until) {
            source_muted_at = queued;
            return;
        }
        sched_yield();
    }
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
    // Only this thread writes the popped tally: plain stores, no
    // read-modify-write on a line the producers write, and no fence for
    // every payload (see WaitForQueueRoom).
    const size_t bytes = popped_tally.bytes.load(std::memory_order_relaxed) + payload->length;
    const size_t payloads = popped_tally.payloads.load(std::memory_order_relaxed) + 1;
    popped_tally.bytes.store(bytes, std::memory_order_release);
    popped_tally.payloads.store(payloads, std::memory_order_release);
    if (payload_batch.empty()) std::atomic_thread_fence(std::memory_order_seq_cst);
    const size_t mark_bytes = room_mark_bytes.load(std::memory_order_acquire);
    if (mark_bytes == 0) return true;
    const size_t mark_payloads = room_mark_payloads.load(std::memory_order_acquire);
    if (queued_tally.bytes.load(std::memory_order_acquire) - bytes < mark_bytes &&
        queued_tally.payloads.load(std::memory_order_acquire) - payloads < mark_payloads)
        WakeRoomWaiters();
    return true;
}

void bdPluginSink::WakeRoomWaiters()
{
    {
        std::lock_guard<std::mutex> guard(payload_queue_lock);
        room_mark_bytes.store(0);
        room_mark_payloads.store(0);
    }
    payload_room_cond.notify_all();
}
