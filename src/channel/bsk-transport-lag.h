// The pacing of a channel whose clients each hold a queue in memory (socket
// and WebSocket channels): how many payload bytes the dispatch loop delivers
// between two looks at the clients, and which clients that have fallen
// behind are still worth holding further payloads for.
//
// A transport keeps one bskLagTracker and judges every client it finds
// behind; it says how much a client holds and has taken, the tracker keeps
// the history. Plugin thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

class bskLagTracker {
public:
    // The period over which a client that has fallen behind must take some
    // bytes to be waited for in the next one. One that stops reading is
    // waited for at most one period after it fell behind the lag bound and
    // then left to its client_queue_limit: it costs the others that period,
    // less the time payloads still flowed below the wait bound. A reader
    // that pauses for less than a period is therefore never dropped. When no
    // client of the channel took anything (a machine too busy to run the
    // readers looks the same), a client is given STALL_PERIODS periods (2 s).
    static constexpr int STALL_TIME_MS = 400;
    static constexpr int STALL_PERIODS = 5;

    // Bytes in memory above which a client counts as behind and is judged,
    // for clients limited to `client_queue_limit` bytes (0: no limit).
    static size_t LagBound(size_t client_queue_limit);
    // Bytes in memory above which a client that is judged still reading
    // holds up further payloads; at least the lag bound.
    static size_t WaitBound(size_t client_queue_limit);
    // The most payload bytes to deliver between two looks at the clients,
    // so that one slice can never take a client that keeps up over
    // `client_queue_limit`.
    static size_t DeliverySlice(size_t client_queue_limit);

    // Judges the client `key`, which holds `waiting` bytes in memory and has
    // taken `taken` bytes while the whole channel took `channel_taken`: true
    // when it is behind the wait bound and still waited for. A client below
    // the lag bound is forgotten. Every client over the lower lag bound is
    // judged, so that while payloads still flow to the others, one that has
    // stopped shows itself within one period.
    bool HoldsUp(uint64_t key, size_t waiting, uint64_t taken, uint64_t channel_taken,
        size_t client_queue_limit, std::chrono::steady_clock::time_point now);
    // Forgets the client `key`, which has gone.
    void Forget(uint64_t key) { lagging.erase(key); }
    // Forgets every client not judged at `now`: those that have gone
    // without the transport seeing them go.
    void ForgetUnjudged(std::chrono::steady_clock::time_point now);
    void Clear() { lagging.clear(); }

private:
    // Whether the client `key`, behind the lag bound, is still waited for,
    // given the bytes it and the whole channel have taken so far.
    bool StillWaitedFor(uint64_t key, uint64_t taken, uint64_t channel_taken,
        std::chrono::steady_clock::time_point now);

    // A client found behind, as of the start of the current period: how
    // much it and the whole channel had taken by then.
    struct Lag {
        std::chrono::steady_clock::time_point since;
        uint64_t bytes_out;
        uint64_t channel_bytes;
        int idle_periods;  // periods in a row in which it took nothing
        bool stalled;      // judged stopped for the current period; not waited for
        std::chrono::steady_clock::time_point checked;  // when last found behind
    };
    // Clients behind, by descriptor (socket channels) or WebSocket client id.
    std::unordered_map<uint64_t, Lag> lagging;
};
