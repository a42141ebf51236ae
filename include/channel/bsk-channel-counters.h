// What a channel has done since it started listening, for GetStatus and the
// metrics. Kept apart from the channel's working state so that the code that
// accepts, drops and delivers touches it in one line per event.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

// A relaxed atomic count: WebSocket channels count on the server's threads
// while the plugin's thread reads.
class bskCounter {
public:
    bskCounter() = default;
    bskCounter(const bskCounter &other) : value(other.Get()) {}
    bskCounter &operator=(const bskCounter &) = delete;

    void Add(uint64_t amount = 1) { value.fetch_add(amount, std::memory_order_relaxed); }
    // For a count that one thread alone adds to, on a path taken for every
    // payload: a locked add waits for every store before it to drain, which
    // a plain load and store do not. Readers still see whole values.
    void AddAlone(uint64_t amount = 1)
    {
        value.store(value.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    }
    uint64_t Get() const { return value.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value{0};
};

struct bskChannelCounters {
    // Why a client's connection ended. CLOSED: it hung up; QUEUE_LIMIT: over
    // client_queue_limit; ERROR: a write failed; PROTOCOL_ERROR: it sent
    // something, which a socket client, one that only listens, may not.
    // Whether the client left or was cut off is bskChannel_ClientLeft's
    // to say, by the reason's name.
    enum DropReason : size_t {
        DROP_CLOSED = 0,
        DROP_QUEUE_LIMIT = 1,
        DROP_ERROR = 2,
        DROP_PROTOCOL_ERROR = 3,
        DROP_REASON_COUNT = 4,
    };
    static const char *DropReasonName(size_t reason);
    // Why a connection could not be taken on. ACCEPT_ERROR: accepting it, or
    // registering what was accepted, failed.
    enum Refusal : size_t {
        REFUSED_ACCEPT_ERROR = 0,
        REFUSAL_COUNT = 1,
    };
    static const char *RefusalName(size_t refusal);

    void Dropped(DropReason reason) { dropped[reason].Add(); }
    void Refused(Refusal reason)
    {
        refused.Add();
        refused_by_reason[reason].Add();
    }

    bskCounter accepted;  // clients taken on
    bskCounter refused;   // connections that could not be taken on, every reason
    bskCounter refused_by_reason[REFUSAL_COUNT];
    bskCounter dropped[DROP_REASON_COUNT];
    bskCounter payloads;  // payloads addressed to the channel
    bskCounter bytes;     // bytes handed to clients' connections
    // Payloads longer than client_queue_limit, sent to no client (see
    // bskOversizedPayloads); counted among `payloads` too.
    bskCounter over_queue_limit;
};

// One client of a socket channel; its bytes sent and waiting are read from
// its socket and send buffer.
struct bskClientCounters {
    std::chrono::system_clock::time_point connected_since = std::chrono::system_clock::now();
};
