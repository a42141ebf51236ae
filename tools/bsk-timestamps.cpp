/*
 * Stamps standard error with UTC times by swapping descriptor 2 for a pipe. The constructor keeps
 * a copy of the real descriptor and starts a thread in Run, which reassembles lines from the pipe
 * and writes them, prefixed, to that copy. The destructor restores descriptor 2, which ends the
 * thread, and closes the copy only after the join.
 */
#include "bsk-timestamps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

void WriteAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        length -= static_cast<size_t>(written);
    }
}

}  // namespace

std::string bskTimestamps::Now()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char text[40];
    const size_t length = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
    // Zero padding keeps the fraction at three digits, so 7 ms gives ".007Z".
    std::snprintf(text + length, sizeof(text) - length, ".%03dZ", static_cast<int>(milliseconds));
    return text;
}

bskTimestamps::bskTimestamps()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    std::fflush(stderr);
    original = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (original < 0 || dup2(ends[1], STDERR_FILENO) < 0) {
        if (original >= 0) close(original);
        original = -1;
        close(ends[0]);
        close(ends[1]);
        return;
    }
    // Descriptor 2 now holds the write end; a second one left open here would keep read from ever
    // returning 0, and the destructor's join would hang.
    close(ends[1]);
    reader = std::thread([this, input = ends[0]] { Run(input); });
}

bskTimestamps::~bskTimestamps()
{
    if (original < 0) return;
    // Putting the real standard error back closes the pipe's last write end,
    // so the reader sees the end of its input once it has written out the
    // rest.
    std::fflush(stderr);
    dup2(original, STDERR_FILENO);
    reader.join();
    close(original);
}

void bskTimestamps::Run(int input)
{
    std::string line;
    char chunk[4096];
    for (;;) {
        const ssize_t length = read(input, chunk, sizeof(chunk));
        if (length < 0 && errno == EINTR) continue;
        if (length <= 0) break;
        for (ssize_t i = 0; i < length; i++) {
            // The time is taken when a line's first byte is read, and a line split across chunks
            // gets only one prefix.
            if (line.empty()) line = Now() + " ";
            line += chunk[i];
            if (chunk[i] != '\n') continue;
            WriteAll(original, line.data(), line.size());
            line.clear();
        }
    }
    if (! line.empty()) WriteAll(original, line.data(), line.size());
    close(input);
}
