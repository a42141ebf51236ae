// The shard's queue on its own: sessions are played by the ranges they hold,
// offered each payload in turn as the shard's walk offers it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bsk-websocket-shared-queue.h"

namespace {

using bskws::Delivery;
using bskws::SharedQueue;

// A session's range of the queue: from next up to end, held.
struct Reader {
    uint64_t next = 0;
    uint64_t end = 0;
    bool taking = true;  // takes what it is offered, as an open session does
};

class Shard {
public:
    explicit Shard(size_t readers) : readers(readers) {}

    // Appends one payload and offers it to every reader that takes.
    uint64_t Publish(const std::string &text)
    {
        const uint64_t index =
            queue.Append(Delivery{std::make_shared<const std::string>(text), true, 0});
        for (Reader &reader : readers) {
            if (! reader.taking) continue;
            if (reader.next == reader.end) reader.next = index;
            reader.end = index + 1;
            queue.Hold(index);
        }
        queue.EndOffer();
        return index;
    }

    // The reader sends up to `count` of its range, oldest first.
    std::vector<std::string> Send(size_t reader, size_t count)
    {
        std::vector<std::string> sent;
        Reader &r = readers[reader];
        for (; count > 0 && r.next != r.end; count--) {
            sent.push_back(*queue.At(r.next).text);
            queue.Release(r.next++);
        }
        return sent;
    }

    // The reader leaves, letting go of what it has yet to send.
    void Leave(size_t reader)
    {
        Reader &r = readers[reader];
        for (; r.next != r.end; r.next++) queue.Release(r.next);
        r.taking = false;
    }

    SharedQueue queue;
    std::vector<Reader> readers;
};

TEST(WebSocketSharedQueue, HoldsAsManyEntriesAsTheSlowestReaderLags)
{
    struct Case {
        std::vector<size_t> sent;  // of 10 published, what each reader has sent
        size_t held;
    };
    const std::vector<Case> cases = {
        {{10, 10, 10}, 0},
        {{10, 7, 10}, 3},
        {{0, 7, 9}, 10},
        {{4, 4, 4}, 6},
        {{10}, 0},
    };
    for (const Case &c : cases) {
        Shard shard(c.sent.size());
        for (int i = 0; i < 10; i++) shard.Publish("m" + std::to_string(i));
        EXPECT_EQ(shard.queue.Size(), 10u);
        for (size_t r = 0; r < c.sent.size(); r++) {
            const std::vector<std::string> sent = shard.Send(r, c.sent[r]);
            ASSERT_EQ(sent.size(), c.sent[r]);
            for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ(sent[i], "m" + std::to_string(i));
        }
        EXPECT_EQ(shard.queue.Size(), c.held) << "readers " << c.sent.size();
    }
}

TEST(WebSocketSharedQueue, WhatTheSlowestReaderHeldGoesWhenItLeaves)
{
    Shard shard(3);
    for (int i = 0; i < 8; i++) shard.Publish("m" + std::to_string(i));
    shard.Send(0, 8);
    shard.Send(1, 5);  // the one behind the slowest
    EXPECT_EQ(shard.queue.Size(), 8u);
    shard.Leave(2);  // the slowest, which sent nothing
    EXPECT_EQ(shard.queue.Size(), 3u);
    shard.Leave(1);
    EXPECT_EQ(shard.queue.Size(), 0u);
    // Nobody left to take one: it goes at the end of its offer.
    shard.readers[0].taking = false;
    shard.Publish("unread");
    EXPECT_EQ(shard.queue.Size(), 0u);
}

// One that joins (takes its first) later is sent from there on, whatever
// older entries a slower reader still holds.
TEST(WebSocketSharedQueue, AReaderThatJoinsLateIsSentNothingPublishedBefore)
{
    Shard shard(2);
    shard.readers[1].taking = false;
    for (int i = 0; i < 5; i++) shard.Publish("old" + std::to_string(i));
    shard.readers[1].taking = true;
    shard.Publish("new0");
    shard.Publish("new1");
    EXPECT_EQ(shard.queue.Size(), 7u);  // reader 0 holds every one
    EXPECT_EQ(shard.Send(1, 10), (std::vector<std::string>{"new0", "new1"}));
    EXPECT_EQ(shard.Send(0, 1), (std::vector<std::string>{"old0"}));
    EXPECT_EQ(shard.queue.Size(), 6u);
}

// A session may send (and let go of) the entry it is offered before the
// others are offered it: the entry stays for them.
TEST(WebSocketSharedQueue, AnEntrySentAsItIsOfferedStaysForTheRestOfTheOffer)
{
    SharedQueue queue;
    const uint64_t index =
        queue.Append(Delivery{std::make_shared<const std::string>("first"), true, 0});
    queue.Hold(index);
    queue.Release(index);  // the first reader sent it at once
    EXPECT_EQ(*queue.At(index).text, "first");
    queue.Hold(index);  // the second reader takes it
    queue.EndOffer();
    EXPECT_EQ(queue.Size(), 1u);
    queue.Release(index);
    EXPECT_EQ(queue.Size(), 0u);
    const uint64_t next =
        queue.Append(Delivery{std::make_shared<const std::string>("second"), false, 7});
    EXPECT_EQ(next, index + 1);
    EXPECT_EQ(queue.At(next).seq, 7u);
    EXPECT_FALSE(queue.At(next).valid);
    queue.EndOffer();
    EXPECT_EQ(queue.Size(), 0u);
}

}  // namespace
