// Small fixtures shared by the tests: temporary folders, waiting on
// conditions, watching the host's log, counting descriptors, loading the
// built plugin.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brellind.h"

namespace bsktest {

using namespace std::chrono_literals;

// Generous: tests run on a loaded 2-core machine, under sanitizers.
constexpr std::chrono::milliseconds DEFAULT_DEADLINE = 20s;

// Polls `done` until it holds or `deadline` passes; returns its last value.
bool WaitFor(const std::function<bool()> &done,
    std::chrono::milliseconds deadline = DEFAULT_DEADLINE);

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &Path() const { return path; }
    std::string File(const std::string &name) const { return path + "/" + name; }

private:
    std::string path;
};

void WriteFile(const std::string &path, const std::string &text);
std::string ReadFile(const std::string &path);

// Records every line the host logs while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> Lines() const;
    // Lines logged with bd_printf only.
    std::vector<std::string> AlwaysShown() const;
    bool Contains(const std::string &text) const;
    size_t Count(const std::string &text) const;
    bool WaitForLine(const std::string &text,
        std::chrono::milliseconds deadline = DEFAULT_DEADLINE) const;
    void Clear();

private:
    mutable std::mutex lock;
    std::vector<std::pair<bool, std::string>> lines;
};

// The lines of `log` shown always that tell of a client dropped over its
// client_queue_limit, and how many there are.
std::vector<std::string> QueueLimitDrops(const LogCapture &log);
size_t CountQueueLimitDrops(const LogCapture &log);

// The lines of `log` shown always that tell of payloads over a channel's
// client_queue_limit, sent to no client, and how many payloads they tell of
// in all: one for a line of its own, N for "N more payloads".
struct OversizedPayloadLines {
    std::vector<std::string> lines;
    uint64_t payloads = 0;
};
OversizedPayloadLines OversizedPayloadsTold(const LogCapture &log);

// The descriptors this process has open now, and how many.
std::vector<int> OpenDescriptors();
int CountOpenDescriptors();

bool IsNonBlocking(int fd);
bool IsCloseOnExec(int fd);
// True when `fd` is not an open descriptor.
bool IsClosed(int fd);
// The soft descriptor limit under which this process, as it is now, can open
// exactly `spare` descriptors more (numbers in use above the lowest free one
// count against it).
size_t LimitLeavingFree(size_t spare);

// True in a sanitizer build. The sanitizers' runtimes open descriptors of
// their own at moments no test foresees (the vptr check opens a pipe at every
// miss of its type cache), so a test that leaves this process no descriptor
// to spare cannot run under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// Sets this process's soft RLIMIT_NOFILE to `soft` while it lives and puts
// the previous one back on destruction. Applied() is false, and nothing
// changed, when the hard limit is below `soft` or setrlimit refused.
// Lowering it below descriptors in use closes none of them.
class DescriptorLimit {
public:
    explicit DescriptorLimit(size_t soft);
    ~DescriptorLimit();
    DescriptorLimit(const DescriptorLimit &) = delete;
    DescriptorLimit &operator=(const DescriptorLimit &) = delete;

    bool Applied() const { return applied; }
    // The hard limit, which no soft limit can exceed.
    size_t Hard() const;

private:
    struct rlimit previous {};
    bool applied;
};

// Sets SIGPIPE to its default action while it lives, so that a write that
// would raise it kills the test instead of passing unnoticed; restores the
// previous action on destruction.
class DefaultSigpipe {
public:
    DefaultSigpipe();
    ~DefaultSigpipe();
    DefaultSigpipe(const DefaultSigpipe &) = delete;
    DefaultSigpipe &operator=(const DefaultSigpipe &) = delete;

    // False when the default action could not be set.
    bool Installed() const { return installed; }

private:
    struct sigaction previous {};
    bool installed;
};

// Stops a started plugin the way the host does: Terminate, then delete.
struct PluginStopper {
    void operator()(bdPluginSink *plugin) const
    {
        plugin->Terminate();
        delete plugin;
    }
};
using RunningPlugin = std::unique_ptr<bdPluginSink, PluginStopper>;

// The built plugin, loaded with dlopen as the host loads it.
class PluginLibrary {
public:
    PluginLibrary();
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary &) = delete;
    PluginLibrary &operator=(const PluginLibrary &) = delete;

    // Calls the factory; null when it refuses.
    bdPluginSink *Create(const std::string &tag, const std::map<std::string, std::string> &params);
    // Creates a plugin of type 1 reading `config_path` and starts its
    // thread; null when the factory refuses.
    RunningPlugin Start(const std::string &tag, const std::string &config_path);
    void *Symbol(const char *name) const;

private:
    void *handle;
    bdPluginInitFunction init;
};

// Runs `call`, which must throw bdException; returns its text (a test
// failure, and an empty text, when it throws nothing).
std::string BdError(const std::function<void()> &call);

// Queues one payload for `channels` on `plugin`.
void Queue(bdPluginSink *plugin, const std::string &bytes, const std::set<std::string> &channels);

// Queues a payload for no channel and waits until the plugin has let go of
// it, which proves that at least one turn of its loop has run since.
bool CompleteOneTurn(bdPluginSink *plugin);

// Byte `position` of a test stream: never periodic on block, chunk or write
// sizes, so a reordered, lost or repeated stretch shows.
uint8_t StreamByte(size_t position);

}  // namespace bsktest
