/*
 * Gives tests their grip on the process and on the plugin under test. WaitFor is the shared way to
 * wait: LogCapture and CompleteOneTurn poll through it instead of sleeping for a fixed time.
 * LogCapture is filled by a callback from the host's log, and the free functions that look for
 * limit messages work on the copies it returns. The fixtures for limits, signals and folders
 * change state in their constructor and undo it in their destructor, so the scope of the object is
 * the span of the change. A PluginLibrary must outlive the plugins made from it.
 */
#include "test-support.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bsktest {

bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds deadline)
{
    auto until = std::chrono::steady_clock::now() + deadline;
    while (! done()) {
        // The condition is asked once more after the deadline, because it may have come true
        // between the last poll and the clock check. A deadline of zero therefore still tests it.
        if (std::chrono::steady_clock::now() >= until) return done();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/bsk-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

TempDir::~TempDir()
{
    // Restore write permission on anything a test locked, then remove all.
    nftw(
        path.c_str(),
        [](const char *p, const struct stat *, int type, struct FTW *) {
            // Entries can be unlinked only from a directory that is writable and searchable, so
            // the modes of directories matter here and those of files do not. FTW_DNR is a
            // directory that could not be read; it is opened up for the second walk.
            if (type == FTW_D || type == FTW_DNR) chmod(p, 0700);
            return 0;
        },
        16, FTW_PHYS);
    // FTW_DEPTH visits a directory after its contents, so that remove finds it empty. FTW_PHYS
    // makes a symbolic link go as a link, leaving its target alone.
    nftw(
        path.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed open leaves the stream in a failed state and the insertion does nothing, so this
    // check covers both.
    if (! out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened gives an empty string, just as an empty file does; nothing is
    // thrown.
    text << in.rdbuf();
    return text.str();
}

LogCapture::LogCapture()
{
    // The handler keeps a pointer to this object, which is why a LogCapture cannot be copied. It
    // takes the lock because lines may be logged on another thread while a test reads them.
    bd_set_log_handler([this](bool debug, const std::string &line) {
        std::lock_guard<std::mutex> guard(lock);
        lines.emplace_back(debug, line);
    });
}

LogCapture::~LogCapture() { bd_set_log_handler(nullptr); }

std::vector<std::string> LogCapture::Lines() const
{
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> result;
    for (const auto &line : lines) result.push_back(line.second);
    return result;
}

std::vector<std::string> LogCapture::AlwaysShown() const
{
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> result;
    for (const auto &line : lines)
        if (! line.first) result.push_back(line.second);
    return result;
}

bool LogCapture::Contains(const std::string &text) const { return Count(text) > 0; }

// Counts lines, not occurrences: a line that holds the text twice adds one.
size_t LogCapture::Count(const std::string &text) const
{
    std::lock_guard<std::mutex> guard(lock);
    size_t count = 0;
    for (const auto &line : lines)
        if (line.second.find(text) != std::string::npos) count++;
    return count;
}

bool LogCapture::WaitForLine(const std::string &text, std::chrono::milliseconds deadline) const
{
    // The lock is taken anew for each poll, so the handler can add lines in between. Lines
    // recorded before the call count too.
    return WaitFor([&] { return Contains(text); }, deadline);
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> guard(lock);
    lines.clear();
}

std::vector<std::string> QueueLimitDrops(const LogCapture &log)
{
    std::vector<std::string> drops;
    for (const std::string &line : log.AlwaysShown())
        if (line.find(": dropping ") != std::string::npos &&
            line.find("client_queue_limit") != std::string::npos)
            drops.push_back(line);
    return drops;
}

OversizedPayloadLines OversizedPayloadsTold(const LogCapture &log)
{
    OversizedPayloadLines told;
    for (const std::string &line : log.AlwaysShown()) {
        if (line.find("client_queue_limit") == std::string::npos ||
            line.find(": not sent to its clients\n") == std::string::npos)
            continue;
        told.lines.push_back(line);
        const size_t more = line.find(" more payload");
        if (more == std::string::npos) {
            told.payloads++;
            continue;
        }
        // The number stands between the last ": " and " more payload". In a line with ": 12 more
        // payloads", parsing starts two characters past the colon, stops at the space and adds 12.
        // A line without that separator stays listed but adds nothing.
        const size_t count = line.rfind(": ", more);
        if (count != std::string::npos)
            told.payloads += std::strtoull(line.c_str() + count + 2, nullptr, 10);
    }
    return told;
}

size_t CountQueueLimitDrops(const LogCapture &log) { return QueueLimitDrops(log).size(); }

std::vector<int> OpenDescriptors()
{
    std::vector<int> descriptors;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return descriptors;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        // The directory stream being read has a descriptor of its own, which is gone after
        // closedir and must not be reported.
        if (fd != dirfd(dir)) descriptors.push_back(fd);
    }
    closedir(dir);
    return descriptors;
}

int CountOpenDescriptors() { return static_cast<int>(OpenDescriptors().size()); }

bool IsNonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

bool IsCloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

bool IsClosed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// Walks the used numbers in order, adding up the gaps below them. With 0, 1, 2 and 5 in use and a
// spare of 3, the gap at 3 and 4 gives two, so the result is 6 + 1 = 7: numbers 3, 4 and 6 are
// free under it. With a spare of 2 the gap is enough and the result is 5.
size_t LimitLeavingFree(size_t spare)
{
    std::vector<int> used = OpenDescriptors();
    std::sort(used.begin(), used.end());
    size_t limit = 0, free = 0;
    for (int fd : used) {
        const auto number = static_cast<size_t>(fd);
        if (number < limit) continue;
        // The numbers from `limit` up to this one are free.
        if (free + (number - limit) >= spare) return limit + (spare - free);
        free += number - limit;
        limit = number + 1;
    }
    return limit + (spare - free);
}

DescriptorLimit::DescriptorLimit(size_t soft) : applied(false)
{
    if (getrlimit(RLIMIT_NOFILE, &previous) != 0) return;
    if (previous.rlim_max != RLIM_INFINITY && previous.rlim_max < soft) return;
    struct rlimit wanted = previous;
    // Only the soft limit changes. A lowered hard limit could not be raised again without
    // privilege, and the destructor could not restore it.
    wanted.rlim_cur = static_cast<rlim_t>(soft);
    applied = setrlimit(RLIMIT_NOFILE, &wanted) == 0;
}

DescriptorLimit::~DescriptorLimit()
{
    if (applied) setrlimit(RLIMIT_NOFILE, &previous);
}

size_t DescriptorLimit::Hard() const
{
    // Turned into the largest size_t so that callers can compare it like an ordinary number.
    if (previous.rlim_max == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<size_t>(previous.rlim_max);
}

DefaultSigpipe::DefaultSigpipe()
{
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    installed = sigaction(SIGPIPE, &fallback, &previous) == 0;
}

DefaultSigpipe::~DefaultSigpipe()
{
    if (installed) sigaction(SIGPIPE, &previous, nullptr);
}

PluginLibrary::PluginLibrary()
{
    // RTLD_NOW resolves the plugin's functions at once, so a missing one fails here and not in the
    // middle of a test.
    handle = dlopen(BSK_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    init = reinterpret_cast<bdPluginInitFunction>(dlsym(handle, "bdPluginInit"));
    if (init == nullptr) throw std::runtime_error("bdPluginInit not found");
}

// The code of the plugins lives in this library, so they have to be stopped and deleted before it
// is closed.
PluginLibrary::~PluginLibrary() { dlclose(handle); }

bdPluginSink *PluginLibrary::Create(const std::string &tag,
    const std::map<std::string, std::string> &params)
{
    return dynamic_cast<bdPluginSink *>(init(tag, params));
}

RunningPlugin PluginLibrary::Start(const std::string &tag, const std::string &config_path)
{
    // The plugin is owned before its own Create runs, so if that throws, PluginStopper still
    // terminates and deletes it. A null from the factory skips the start and is returned as it is.
    RunningPlugin plugin(Create(tag, {{"plugin_type", "1"}, {"config_path", config_path}}));
    if (plugin) plugin->Create();
    return plugin;
}

void *PluginLibrary::Symbol(const char *name) const { return dlsym(handle, name); }

std::string BdError(const std::function<void()> &call)
{
    try {
        call();
    }
    catch (const bdException &e) {
        return e.what();
    }
    ADD_FAILURE() << "no bdException";
    return "";
}

void Queue(bdPluginSink *plugin, const std::string &bytes, const std::set<std::string> &channels)
{
    plugin->QueuePayload(std::make_shared<bdPluginSinkPayload>(bytes.size(),
        reinterpret_cast<const uint8_t *>(bytes.data()), channels));
}

bool CompleteOneTurn(bdPluginSink *plugin)
{
    auto payload = std::make_shared<bdPluginSinkPayload>(1, reinterpret_cast<const uint8_t *>("x"),
        std::set<std::string>{});
    // The weak pointer expires when the last owner lets go. The payload is moved into the queue
    // because a reference kept here would hold it alive until the deadline.
    std::weak_ptr<bdPluginSinkPayload> watch = payload;
    plugin->QueuePayload(std::move(payload));
    return WaitFor([&] { return watch.expired(); });
}

// Depends on the position alone, so sender and receiver can each work out the expected byte
// without sharing a buffer. Position 0 gives 0; position 1 gives the low byte of 2654435761 >> 13,
// which is 187.
uint8_t StreamByte(size_t position)
{
    return static_cast<uint8_t>(((position * 2654435761u) >> 13) ^ (position / 251));
}

}  // namespace bsktest
