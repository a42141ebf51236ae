// bsk-run's input reader: one payload per input line, handed to the host's
// queue in batches, the queue held under a bound of bytes and of payloads.
//
// A producer that writes faster than the plugin delivers is paced, not
// dropped: the reader stops reading (and so the writer blocks on its pipe)
// while the queue is full. The bound counts payloads as well as bytes,
// because a payload costs its object beside its bytes: a million small
// lines within a byte bound would still take hundreds of megabytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brellind.h"

// How much of the input may wait in the host's queue.
struct bskRunInputBound {
    // Payload bytes; a single payload larger than this is queued alone.
    size_t bytes = DEFAULT_BYTES;
    size_t payloads = DEFAULT_PAYLOADS;  // payloads

    // Four reads of 256 KiB, four of the plugin's delivery slices: room
    // enough that the plugin never runs dry while the reader wakes. A larger
    // queue buys no throughput, only resident memory: the queue is full
    // whenever the clients are the slower side.
    static constexpr size_t DEFAULT_BYTES = size_t{1} * 1024 * 1024;
    // Two delivery slices of 64-byte lines, whose objects weigh more than
    // their bytes. Fewer would leave the plugin slices cut short, and so
    // more and smaller writes to every client; more cost memory alone.
    static constexpr size_t DEFAULT_PAYLOADS = 8192;
};

class bskRunInputReader {
public:
    // The names a payload is addressed to, asked for once per read.
    using ChannelNames = std::function<bdPayloadChannelNames()>;

    // `plugin` (borrowed) takes the payloads; `input` is a descriptor open
    // for reading (borrowed); `input_name` names it in log lines. Lines
    // longer than `max_line` bytes (line end included) are skipped with one
    // log line each.
    bskRunInputReader(bdPluginSink *plugin, int input, std::string input_name, size_t max_line,
        bskRunInputBound bound, ChannelNames names);

    // Reads until the end of the input (whose last line, even without a line
    // end, becomes a payload) or until `stop` is set (what is unqueued is
    // then dropped). Every payload is queued in input order.
    void Run(const std::atomic<bool> &stop);

private:
    // The size of one read, and of the pipe's buffer asked for: fewer,
    // larger hand-offs to the plugin's thread.
    static constexpr size_t READ_SIZE = size_t{256} * 1024;

    void SplitLines(const char *data, size_t length, const std::atomic<bool> &stop);
    void Add(const char *data, size_t length, const std::atomic<bool> &stop);
    // Queues the batch once the bound has room for it; false on stop.
    bool Flush(const std::atomic<bool> &stop);
    void Hold(const char *data, size_t length);
    void ReportSkipped();

    bdPluginSink *plugin;  // not owned
    const int input;
    const std::string input_name;
    const size_t max_line;
    const bskRunInputBound bound;
    // The batch is handed over at a quarter of the bound, so that the queue
    // holds several batches and neither side waits on every one.
    const size_t batch_bytes;
    const size_t batch_payloads;
    ChannelNames channel_names;
    bdPayloadChannelNames names;  // those of the current read
    // Used by the reading thread alone; the payloads it made may outlive it.
    bdPluginSinkPayloadPool payloads;
    std::vector<std::shared_ptr<bdPluginSinkPayload>> batch;
    size_t batched_bytes = 0;  // payload bytes in `batch`
    std::string pending;       // a line begun in an earlier read, at most max_line bytes
    bool skipping = false;     // in a line over max_line
    size_t skipped = 0;        // the bytes of that line so far
};
