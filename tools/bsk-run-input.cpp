#include "bsk-run-input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "bsk-log.h"

bskRunInputReader::bskRunInputReader(bdPluginSink *plugin, int input, std::string input_name,
    size_t max_line, bskRunInputBound bound, ChannelNames names)
    : plugin(plugin), input(input), input_name(std::move(input_name)), max_line(max_line),
      bound(bound), batch_bytes(std::max<size_t>(1, bound.bytes / 4)),
      batch_payloads(std::max<size_t>(1, bound.payloads / 4)), channel_names(std::move(names))
{}

void bskRunInputReader::Run(const std::atomic<bool> &stop)
{
    // A pipe's buffer of 64 KiB would cut every read, and so every hand-off,
    // to that size; a pipe that cannot grow is read all the same.
    struct stat info {};
    if (fstat(input, &info) == 0 && S_ISFIFO(info.st_mode))
        (void) fcntl(input, F_SETPIPE_SZ, static_cast<int>(READ_SIZE));
    std::vector<char> chunk(READ_SIZE);
    while (! stop) {
        // Wait in slices so that a stop is noticed while the input is quiet.
        struct pollfd ready = {input, POLLIN, 0};
        int count = poll(&ready, 1, 100);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) break;
        if (count == 0) continue;
        ssize_t length = read(input, chunk.data(), chunk.size());
        if (length < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (length <= 0) break;
        names = channel_names();
        SplitLines(chunk.data(), static_cast<size_t>(length), stop);
        // One lock and at most one wake-up for all the read's lines.
        if (! Flush(stop)) return;
    }
    if (stop) return;
    // A last line without a line end is a payload all the same, or is
    // skipped all the same.
    if (skipping) ReportSkipped();
    if (! pending.empty()) Add(pending.data(), pending.size(), stop);
    Flush(stop);
}

// Makes a payload of every line that ends in `data` (the first one behind
// `pending`); keeps an unfinished last line in `pending`. A line longer than
// max_line is never held whole: once it goes over, its bytes are only
// counted up to its line end.
void bskRunInputReader::SplitLines(const char *data, size_t length, const std::atomic<bool> &stop)
{
    const char *end = data + length;
    while (data < end) {
        const char *line_end =
            static_cast<const char *>(std::memchr(data, '\n', static_cast<size_t>(end - data)));
        const char *next = line_end == nullptr ? end : line_end + 1;
        const size_t piece = static_cast<size_t>(next - data);
        if (! skipping && pending.size() + piece > max_line) {
            skipping = true;
            skipped = pending.size();
            // The bound holds for what stays allocated too.
            std::string().swap(pending);
        }
        if (skipping) {
            skipped += piece;
            if (line_end != nullptr) ReportSkipped();
        }
        else if (line_end == nullptr) {
            Hold(data, piece);
        }
        else if (pending.empty()) {
            Add(data, piece, stop);
        }
        else {
            Hold(data, piece);
            Add(pending.data(), pending.size(), stop);
            pending.clear();
        }
        data = next;
    }
}

void bskRunInputReader::Add(const char *data, size_t length, const std::atomic<bool> &stop)
{
    // A payload over the byte bound goes into the queue alone.
    if (! batch.empty() && batched_bytes + length > bound.bytes) Flush(stop);
    batch.push_back(payloads.Make(length, reinterpret_cast<const uint8_t *>(data), names));
    batched_bytes += length;
    if (batch.size() >= batch_payloads || batched_bytes >= batch_bytes) Flush(stop);
}

bool bskRunInputReader::Flush(const std::atomic<bool> &stop)
{
    if (stop) {
        // What was not queued goes: the driver is on its way out.
        batch.clear();
        batched_bytes = 0;
        return false;
    }
    if (batch.empty()) return true;
    // Only this thread adds to the queue, which can only shrink between the
    // wait and the hand-off.
    const size_t byte_room = batched_bytes > bound.bytes ? 0 : bound.bytes - batched_bytes;
    const size_t payload_room = bound.payloads - std::min(bound.payloads, batch.size());
    while (! plugin->WaitForQueueRoom(byte_room, payload_room, std::chrono::milliseconds(100)))
        if (stop) return false;
    plugin->QueuePayloads(batch);
    batched_bytes = 0;
    return true;
}

// Appends to `pending`, whose storage grows as a string's would but never
// past max_line, which no line held reaches.
void bskRunInputReader::Hold(const char *data, size_t length)
{
    const size_t needed = pending.size() + length;
    if (needed > pending.capacity())
        pending.reserve(std::min(max_line, std::max(needed, 2 * pending.capacity())));
    pending.append(data, length);
}

// One line for the line just skipped, which ends the skipping.
void bskRunInputReader::ReportSkipped()
{
    bsk_fprintf(stderr, "bsk-run: %s: skipped a line of %zu bytes (over --max-line of %zu bytes)\n",
        input_name.c_str(), skipped, max_line);
    skipping = false;
    skipped = 0;
}
