// The client send buffer driven by any sequence of pushes, appends (copied,
// shared or referenced), flushes, peeks, vectored peeks and pops, with its blocks coming from a small pool
// that is trimmed now and then, against a model that is one byte queue: whatever the buffer
// stages and however the consumer takes it, the bytes come out once each, in
// the order they went in, and the contract's refusals hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/uio.h>

#include "brellind.h"
#include "bsk-socket-block-pool.h"
#include "bsk-socket-buffer.h"

namespace {

constexpr size_t MAX_PENDING = size_t{1024} * 1024;

void Check(bool holds)
{
    if (! holds) std::abort();
}

// The operations' bytes, read front to back; zeros once they run out.
class Script {
public:
    Script(const uint8_t *data, size_t size) : data(data), size(size) {}
    bool More() const { return position < size; }
    uint8_t Byte() { return position < size ? data[position++] : 0; }
    size_t Number() { return static_cast<size_t>(Byte()) << 8 | Byte(); }

private:
    const uint8_t *data;
    size_t size;
    size_t position = 0;
};

class Model {
public:
    // A block of `length` bytes that continue a never-periodic count, so a
    // lost, repeated or reordered stretch shows.
    uint8_t *Block(size_t length)
    {
        auto *block = new uint8_t[length];
        for (size_t i = 0; i < length; i++) block[i] = Next();
        pending.append(reinterpret_cast<const char *>(block), length);
        return block;
    }

    // The staged bytes the buffer showed must be the oldest the model holds.
    void CheckPeek(const uint8_t *bytes, size_t length) const
    {
        Check(length <= Pending());
        Check(std::memcmp(bytes, pending.data() + head, length) == 0);
    }

    void Consume(size_t length)
    {
        head += length;
        if (head > pending.size() / 2) {
            pending.erase(0, head);
            head = 0;
        }
    }
    size_t Pending() const { return pending.size() - head; }

private:
    uint8_t Next()
    {
        counter++;
        return static_cast<uint8_t>(counter ^ (counter >> 8) ^ (counter >> 15));
    }

    std::string pending;  // bytes pushed and not yet popped, from `head` on
    size_t head = 0;
    uint32_t counter = 0;
};

bool RefusedPop(bskSocketBuffer &buffer, size_t length)
{
    try {
        buffer.Pop(length);
    }
    catch (const bdException &) {
        return true;
    }
    return false;
}

// Takes everything out and checks it against the model.
void Drain(bskSocketBuffer &buffer, Model &model)
{
    while (model.Pending() > 0) {
        buffer.BufferQueueFlush();
        ssize_t length = 0;
        const uint8_t *bytes = buffer.GetBuffer(length);
        // With bytes pending in memory the pair has room after a flush, so
        // an empty peek means bytes were lost.
        Check(bytes != nullptr && length > 0);
        model.CheckPeek(bytes, static_cast<size_t>(length));
        buffer.Pop(static_cast<size_t>(length));
        model.Consume(static_cast<size_t>(length));
    }
    ssize_t length = -1;
    Check(buffer.GetBuffer(length) == nullptr && length == 0);
    Check(buffer.GetQueueLength() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Script script(data, size);
    Model model;
    bskSocketBlockPool pool(4);
    bskSocketBuffer buffer(nullptr, &pool);
    // The block shared stretches come from, growing behind what the buffer
    // already references.
    std::shared_ptr<bskSocketSharedBlock> shared;
    ssize_t peeked = 0;  // what the last peek showed and no pop has taken

    while (script.More()) {
        switch (script.Byte() % 12) {
        case 0:
        case 1: {
            // Up to 64 KiB in one block: a few fill the pair.
            const size_t length = script.Number();
            // A bound on memory, not on the buffer: it has none of its own.
            if (model.Pending() + length > MAX_PENDING) break;
            buffer.Push(length, model.Block(length));
            break;
        }
        case 2: buffer.BufferQueueFlush(); break;
        case 3: {
            const uint8_t *bytes = buffer.GetBuffer(peeked);
            Check((bytes == nullptr) == (peeked == 0));
            Check(peeked >= 0 && static_cast<size_t>(peeked) <= bskSocketBuffer::BUFFER_SIZE);
            if (bytes != nullptr) model.CheckPeek(bytes, static_cast<size_t>(peeked));
            break;
        }
        case 4: {
            // A consumer takes part of what it was shown, as a short write does.
            if (peeked <= 0) break;
            const size_t length = 1 + script.Number() % static_cast<size_t>(peeked);
            buffer.Pop(length);
            model.Consume(length);
            peeked = 0;
            break;
        }
        case 5:
            Check(RefusedPop(buffer, 0));
            Check(RefusedPop(buffer, bskSocketBuffer::BUFFER_SIZE + 1));
            break;
        case 6: {
            const size_t length = script.Number();
            if (model.Pending() + length > MAX_PENDING) break;
            uint8_t *bytes = model.Block(length);
            buffer.Append(bytes, length);
            delete[] bytes;
            break;
        }
        case 7: {
            // A client's write takes part of the oldest stretch, from the
            // pair or straight from memory.
            size_t length = 0;
            const uint8_t *bytes = buffer.Front(length);
            Check((bytes == nullptr) == (length == 0));
            if (bytes == nullptr) break;
            model.CheckPeek(bytes, length);
            const size_t taken = 1 + script.Number() % length;
            buffer.Consume(taken);
            model.Consume(taken);
            peeked = 0;
            break;
        }
        case 8: pool.Trim(); break;
        case 9: {
            const size_t length = script.Number();
            if (model.Pending() + length > MAX_PENDING) break;
            uint8_t *bytes = model.Block(length);
            if (! shared || shared->Room() < length)
                shared = std::make_shared<bskSocketSharedBlock>(length, &pool);
            buffer.AppendShared(shared, shared->Add(bytes, length), length);
            delete[] bytes;
            break;
        }
        case 10: {
            const size_t length = script.Number();
            if (model.Pending() + length > MAX_PENDING) break;
            std::unique_ptr<uint8_t[]> bytes(model.Block(length));
            auto owner = std::make_shared<std::vector<uint8_t>>(bytes.get(), bytes.get() + length);
            buffer.AppendReferenced(owner, owner->data(), length);
            break;
        }
        case 11: {
            // A vectored write takes part of several of the oldest stretches.
            struct iovec vector[8];
            const size_t count = 1 + script.Byte() % 8;
            const size_t most = 1 + script.Number() * 4;
            size_t length = 0;
            const size_t filled = buffer.FrontVector(vector, count, most, length);
            Check((filled == 0) == (length == 0) && filled <= count);
            if (filled == 0) break;
            std::vector<uint8_t> joined;
            for (size_t i = 0; i < filled; i++) {
                Check(vector[i].iov_len > 0);
                const auto *from = static_cast<const uint8_t *>(vector[i].iov_base);
                joined.insert(joined.end(), from, from + vector[i].iov_len);
            }
            Check(joined.size() == length);
            Check(filled == 1 || length - vector[filled - 1].iov_len < most);
            model.CheckPeek(joined.data(), length);
            const size_t taken = 1 + script.Number() % length;
            buffer.Consume(taken);
            model.Consume(taken);
            peeked = 0;
            break;
        }
        }
    }
    Drain(buffer, model);
    return 0;
}
