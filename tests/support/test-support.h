// Small fixtures shared by the tests: temporary folders, waiting on
// conditions, watching the host's log, counting descriptors, loading the
// built plugin.
#pragma once

#include <chrono>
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

// Descriptors this process has open now.
int CountOpenDescriptors();

// The built plugin, loaded with dlopen as the host loads it.
class PluginLibrary {
public:
    PluginLibrary();
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary &) = delete;
    PluginLibrary &operator=(const PluginLibrary &) = delete;

    // Calls the factory; null when it refuses.
    bdPluginSink *Create(const std::string &tag, const std::map<std::string, std::string> &params);
    void *Symbol(const char *name) const;

private:
    void *handle;
    bdPluginInitFunction init;
};

// Runs `call`, which must throw bdException; returns its text (a test
// failure, and an empty text, when it throws nothing).
std::string BdError(const std::function<void()> &call);

// Queues one payload for `channels` on `plugin`.
void Queue(bdPluginSink *plugin, const std::string &bytes,
    const std::set<std::string> &channels);

// Queues a payload for no channel and waits until the plugin has let go of
// it, which proves that at least one turn of its loop has run since.
bool CompleteOneTurn(bdPluginSink *plugin);

}  // namespace bsktest
