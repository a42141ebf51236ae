// The host daemon's library interface, as the sink plugins see it.
//
// libbrellind.so.4 provides the thread and plugin base classes, the sink's
// payload queue, logging, the exception type, the global configuration and
// variable expansion. Everything here is safe to call from any thread unless
// a comment says otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#define BD_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))

// The exception for every configuration and system-call error. Built from a
// printf-style format; what() returns the formatted text.
class bdException : public std::exception {
public:
    explicit bdException(const char *format, ...) BD_PRINTF_FORMAT(2, 3);
    const char *what() const noexcept override { return message.c_str(); }

private:
    std::string message;
};

// A line that is always shown (to standard error).
void bd_printf(const char *format, ...) BD_PRINTF_FORMAT(1, 2);
// A debug line, shown only while debug output is on.
void bd_dprintf(const char *format, ...) BD_PRINTF_FORMAT(1, 2);

// Debug output switch; off by default.
void bd_set_debug(bool enabled);
bool bd_get_debug();

// Receives every formatted log line (debug lines whether shown or not), on the
// thread that logged it, after it has been written out. An empty function
// removes the handler. Used by embedders and tests to watch the log.
using bdLogHandler = std::function<void(bool debug, const std::string &line)>;
void bd_set_log_handler(bdLogHandler handler);

// Replaces every ${NAME} in input whose NAME is a key of variables by its
// value; an unknown ${NAME} is left as written. Output is replaced, not
// appended to.
void bd_expand_variables(const std::string &input, std::string &output,
    std::map<std::string, std::string> &variables);

// The host's version text ("brellind/4.2.0 (...)"); with full, the list of
// compiled-in features is appended. The reference stays valid for the life
// of the process.
const std::string &bd_get_version_and_features(bool full);

// The host's process-wide configuration. Plugins read only `variables`.
class bdGlobalConfig {
public:
    static bdGlobalConfig &GetInstance();

    std::map<std::string, std::string> variables;

private:
    bdGlobalConfig() = default;
};

// A named thread. Create starts Entry on a new thread; Terminate asks Entry to
// return by setting terminate_flag; Join waits for the thread to end.
class bdThread {
public:
    explicit bdThread(const std::string &tag);
    virtual ~bdThread();

    bdThread(const bdThread &) = delete;
    bdThread &operator=(const bdThread &) = delete;

    // Starts the thread. Throws bdException when it is already started or the
    // system cannot start one.
    virtual void Create();
    virtual void *Entry() = 0;
    virtual void Terminate() { terminate_flag = true; }

    // Returns once the thread has ended; at once if it never started.
    void Join();

    const std::string &GetTag() const { return tag; }
    // True once Entry has returned or thrown.
    bool HasEnded() const { return ended; }
    // True when an exception left Entry; the thread routine has logged it.
    bool HasFailed() const { return failed; }

protected:
    std::string tag;
    std::atomic<bool> terminate_flag{false};

private:
    static void ThreadRoutine(bdThread *thread);

    std::thread thread;
    std::atomic<bool> ended{false};
    std::atomic<bool> failed{false};
};

class bdPlugin : public bdThread {
public:
    enum Event : unsigned {
        EVENT_RELOAD = 0,
        EVENT_STATUS = 1,
    };

    // Creation parameters: "plugin_type" (decimal, 8 bits; anything else
    // gives type 0) and "config_path".
    using Params = std::map<std::string, std::string>;

    bdPlugin(const std::string &tag, const Params &params);
    ~bdPlugin() override;

    virtual void GetVersion(std::string &version) = 0;
    virtual void GetStatus(nlohmann::json &status);
    virtual void DisplayStatus(const nlohmann::json &status);
    virtual void DispatchEvent(Event event, void *param = nullptr);

    uint8_t GetType() const { return plugin_type; }

protected:
    uint8_t plugin_type;
    std::string config_path;
};

// The names of the channels a payload is meant for: an immutable set that
// every payload made for it shares, so that a payload costs no copy of the
// names and a producer addressing a stream of payloads alike makes the set
// once. Reads as a const std::set<std::string>. Copies share the set and
// count a reference; holders on different threads each count their own.
class bdPayloadChannelNames {
public:
    using Set = std::set<std::string>;
    using value_type = Set::value_type;
    using iterator = Set::const_iterator;
    using const_iterator = Set::const_iterator;

    // Not explicit, either way: code written for the set the payload held
    // before takes this as it is, and gives a set where this is asked for.
    bdPayloadChannelNames();  // no channel
    bdPayloadChannelNames(const Set &names);
    bdPayloadChannelNames(Set &&names);
    bdPayloadChannelNames(std::initializer_list<std::string> names);

    const Set &Get() const { return *names; }
    operator const Set &() const { return *names; }
    const_iterator begin() const { return names->begin(); }
    const_iterator end() const { return names->end(); }
    size_t size() const { return names->size(); }
    bool empty() const { return names->empty(); }
    size_t count(const std::string &name) const { return names->count(name); }
    const_iterator find(const std::string &name) const { return names->find(name); }

    // True when both share one set, which is cheaper to tell than equality.
    bool SharesWith(const bdPayloadChannelNames &other) const { return names == other.names; }

    friend bool operator==(const bdPayloadChannelNames &a, const bdPayloadChannelNames &b)
    {
        return a.names == b.names || *a.names == *b.names;
    }
    friend bool operator!=(const bdPayloadChannelNames &a, const bdPayloadChannelNames &b)
    {
        return ! (a == b);
    }

private:
    std::shared_ptr<const Set> names;  // never null
};

// One payload for a sink: bytes the host has encoded, and the names of the
// channels they are meant for. Owns its bytes.
class bdPluginSinkPayload {
public:
    bdPluginSinkPayload(size_t length, const uint8_t *data,
        const bdPayloadChannelNames &channel_names);
    ~bdPluginSinkPayload();

    bdPluginSinkPayload(const bdPluginSinkPayload &) = delete;
    bdPluginSinkPayload &operator=(const bdPluginSinkPayload &) = delete;

    size_t length;
    uint8_t *data;  // owned, new[]; freed by the destructor
    bdPayloadChannelNames channel_names;
};

// Makes payloads for one producer thread and takes each back, bytes and
// channel names and all, once its last holder lets go on whatever thread, so
// that a steady stream costs no allocation per payload and no memory freed
// across threads. A payload's storage fits its bytes (a small payload is not
// given room for a large one). Released payloads wait for reuse up to
// SPARE_BYTES of storage; the rest are freed. Payloads may outlive the pool:
// those released after it are freed then. Making and releasing a payload
// writes nothing that the pool's other payloads share.
class bdPluginSinkPayloadPool {
public:
    // Storage of released payloads kept for reuse.
    static constexpr size_t SPARE_BYTES = size_t{8} * 1024 * 1024;

    bdPluginSinkPayloadPool();
    ~bdPluginSinkPayloadPool();

    bdPluginSinkPayloadPool(const bdPluginSinkPayloadPool &) = delete;
    bdPluginSinkPayloadPool &operator=(const bdPluginSinkPayloadPool &) = delete;

    // A payload of a copy of `length` bytes at `data` for `channel_names`,
    // as bdPluginSinkPayload's constructor makes it; a reused payload keeps
    // the names it shares already. Only one thread at a time may call Make.
    // Throws std::bad_alloc.
    std::shared_ptr<bdPluginSinkPayload> Make(size_t length, const uint8_t *data,
        const bdPayloadChannelNames &channel_names);

    struct Slot;
    struct Returns;

private:
    // Moves what holders have released into `spare`, freeing what exceeds
    // SPARE_BYTES.
    void TakeReturns();
    // Asks for the lines the next Makes will write (see the definition).
    static void FetchAhead(const Slot *next);

    std::shared_ptr<Returns> returns;  // shared with every payload out
    Slot *spare = nullptr;             // owned, linked through Slot::next
};

class bdPluginSink : public bdPlugin {
public:
    // The wait unit of WaitOnPayloadQueue, in milliseconds.
    static constexpr unsigned WAIT_UNIT_MS = 10;

    bdPluginSink(const std::string &tag, const Params &params);
    ~bdPluginSink() override;

    // Looks for a payload announced by the source for up to this long, in
    // microseconds, before the wait sleeps again (SetPayloadSource).
    static constexpr unsigned SOURCE_WAIT_US = 50;

    // Appends a payload for the plugin's thread. Called on host threads;
    // wakes the plugin's thread only when it sleeps.
    virtual void QueuePayload(std::shared_ptr<bdPluginSinkPayload> payload);
    // Appends every payload of `payloads`, in order, under one lock, as many
    // QueuePayload calls would (for plugins that do not override it), and
    // leaves `payloads` empty with its capacity kept for the next batch.
    void QueuePayloads(std::vector<std::shared_ptr<bdPluginSinkPayload>> &payloads);

    // Payload bytes, and payloads, queued and not yet popped by the plugin's
    // thread. Any thread; exact once the calls that changed them are done.
    size_t GetQueuedBytes() const;
    size_t GetQueuedPayloads() const;
    // For producers that would rather be paced than let the queue grow
    // without bound. True at once while at most `byte_limit` payload bytes
    // and at most `payload_limit` payloads are queued; otherwise sleeps until
    // the plugin's thread has taken the queue down to three quarters of both
    // limits (so that a paced producer wakes once per stretch of room, not
    // once per payload), or until `timeout` has passed, and is true when
    // there is room by then.
    bool WaitForQueueRoom(size_t byte_limit, size_t payload_limit,
        std::chrono::milliseconds timeout);
    // The same with no bound on the number of payloads.
    bool WaitForQueueRoom(size_t limit, std::chrono::milliseconds timeout);

    // Names the descriptor (a pipe or a socket, borrowed) that a producer
    // reads the payloads it queues from, -1 for none; another kind is not
    // watched. While the queue is empty, the plugin's wait watches it too:
    // once it turns readable a payload is on its way, so the plugin's thread
    // wakes beside the producer instead of after it (two wake-ups in a row
    // cost tens of microseconds on a virtual machine), and looks for that
    // payload for up to SOURCE_WAIT_US before it sleeps again. A source that
    // stays readable without a payload (a line not yet ended, an end of
    // input) is not watched again until the next payload is queued, so that
    // it never keeps the thread awake. Any thread; the descriptor stays open
    // until it is replaced or cleared.
    void SetPayloadSource(int descriptor);

protected:
    // Waits until a payload is queued or `units` wait units have passed;
    // returns the number of payloads waiting (0 after a timeout). Only the
    // plugin's thread waits.
    size_t WaitOnPayloadQueue(unsigned units);
    // Moves the oldest payload into `payload`; false when the queue is empty.
    // Only the plugin's thread pops.
    bool PopPayloadQueue(std::shared_ptr<bdPluginSinkPayload> &payload);

private:
    // How often a producer waiting for room looks again on its own.
    static constexpr std::chrono::milliseconds ROOM_RECHECK{1};

    // Wakes every producer sleeping in WaitForQueueRoom; each looks again.
    void WakeRoomWaiters();
    // The payloads waiting; when none, marks the plugin's thread as about to
    // sleep, so that the next producer wakes it.
    size_t WaitingOrSleep();
    // Tells producers that the plugin's thread is awake again.
    void StopSleeping();
    // The source to watch in the next sleep, -1 for none.
    int WatchedSource() const;
    // After the source turned readable: looks for a payload for up to
    // SOURCE_WAIT_US; when none comes, mutes the source until one is queued.
    void AwaitSourcePayload();
    // Wakes the plugin's thread; called when it sleeps, outside the lock.
    void WakeConsumer();
    // Adds a batch of `payloads` payloads of `bytes` bytes to the count;
    // under the lock.
    void CountQueued(size_t bytes, size_t payloads);

    // What has ever been queued (written by producers under the lock) and
    // ever popped (written by the plugin's thread alone), each on a cache
    // line of its own: the queued count is their difference, so that no
    // line is written by both sides for every payload.
    struct alignas(64) Tally {
        std::atomic<size_t> bytes{0};
        std::atomic<size_t> payloads{0};
    };

    std::mutex payload_queue_lock;
    // The plugin's thread sleeps in poll on it beside the source: an
    // eventfd, written once per sleep by the producer that ends it.
    int payload_event = -1;
    std::condition_variable payload_room_cond;  // producers wait for room
    // Filled by producers, under the lock.
    std::deque<std::shared_ptr<bdPluginSinkPayload>> payload_queue;
    // Taken whole from payload_queue under one lock and popped from without
    // it; only the plugin's thread touches it.
    std::deque<std::shared_ptr<bdPluginSinkPayload>> payload_batch;
    bool consumer_sleeping = false;  // under the lock
    std::atomic<int> payload_source{-1};
    // The queued payload count at which the source was last found readable
    // without a payload; plugin thread only.
    size_t source_muted_at = SIZE_MAX;
    Tally queued_tally;
    Tally popped_tally;
    // One more than the highest queued byte (payload) count a sleeping
    // producer waits for, 0 when none sleeps. Set by producers under the
    // lock; the plugin's thread, popping without the lock, wakes them once
    // both counts fall below them and clears them, and each sleeper that is
    // not yet satisfied sets them again before it sleeps on.
    std::atomic<size_t> room_mark_bytes{0};
    std::atomic<size_t> room_mark_payloads{0};
};

// The factory every plugin library exports.
extern "C" {
using bdPluginInitFunction = bdPlugin *(*) (const std::string &tag,
    const std::map<std::string, std::string> &params);
}
