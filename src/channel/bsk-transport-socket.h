// The transport of unix and tcp channels, served by the plugin's thread: the
// listener, one socket and send buffer per client, and the payload bytes
// queued for all of them until they are handed over.
//
// Readiness comes from one epoll instance per channel, so that a poll costs
// nothing per idle client. Every client is registered once, edge-triggered,
// for input (any byte or hang-up drops it) and for room to write; a client
// whose socket was full is written to again when its edge comes, and every
// client with bytes waiting is tried after each delivery.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bsk-accept-gate.h"
#include "bsk-channel-counters.h"
#include "bsk-channel-history.h"
#include "bsk-channel-transport.h"
#include "bsk-oversized-payloads.h"
#include "bsk-transport-lag.h"

class bskChannel;
class bskSocketBlockPool;
class bskSocketSharedBlock;

class bskSocketTransport : public bskChannelTransport {
public:
    // Spare send-queue blocks a socket channel keeps (32 MiB of 64 KiB
    // blocks: a slice and a lag bound's worth for dozens of clients), and
    // how often those a whole period did not use are freed.
    static constexpr size_t BLOCK_POOL_SPARE = 512;
    static constexpr int BLOCK_POOL_TRIM_MS = 1000;
    // Payloads at least this long are queued for the clients as they came,
    // referenced rather than copied into shared blocks: a copy of a large
    // payload costs more than the extra stretch each client's queue then
    // holds, while small ones still gather into whole blocks.
    static constexpr size_t REFERENCED_PAYLOAD = size_t{8} * 1024;
    // The most stretches one vectored write to a client takes from its
    // queue, and about the most bytes: on tcp one block's worth, since the
    // client's acknowledgements wait in the socket's backlog while a call
    // holds it, so a long call stalls the window (at 512 B payloads 1 MiB
    // calls lost about 15% against one block per call, on loopback); a unix
    // socket has no window, and takes larger calls at less cost per byte.
    static constexpr size_t WRITE_STRETCHES = 64;
    static constexpr size_t WRITE_BYTES_TCP = size_t{64} * 1024;
    static constexpr size_t WRITE_BYTES_LOCAL = size_t{1024} * 1024;

    // A Unix-domain listener at the channel's bind_addr when `local`, else
    // TCP at bind_addr:bind_port. The channel outlives the transport.
    bskSocketTransport(bskChannel &channel, bool local);
    ~bskSocketTransport() override;

    // Opens socket_server and poll_fd.
    void Open() override;
    void Close() override;
    // Queues the payload for every client, to be written out by the next
    // Poll. It is copied once for all of them, or not at all when it is at
    // least REFERENCED_PAYLOAD long; one over client_queue_limit is sent to
    // none (see bskOversizedPayloads).
    void Publish(const std::shared_ptr<bdPluginSinkPayload> &payload) override;
    void Poll() override;
    bool HasLaggingClients() override;
    // The epoll instance: readable when Poll has something to do (a client
    // can take bytes, has hung up, or a connection waits); -1 while closed.
    int GetWaitDescriptor() const override { return poll_fd; }
    // A poll, then a write to every client that has bytes waiting.
    void CatchUp() override;
    size_t GetDeliverySlice() const override;
    std::string BoundAddress() const override;
    void AddStatus(nlohmann::json &status) const override;

    const bskSocketServer *GetSocketServer() const override { return socket_server; }
    const bskSocketClientMap &GetClients() const override { return clients; }
    const bskSocketBufferMap &GetBuffers() const override { return buffers; }

protected:
    // What a transport that speaks a protocol over the accepted connections
    // (bskTlsTransport) changes. Each runs once per client event, write-out
    // or client, never per payload.

    // Takes on `client`, just accepted and registered with poll_fd for
    // input, hang-up and room to write (edge-triggered). Here: Serve. Throws
    // what Serve throws; the client is then freed.
    virtual void Admit(std::unique_ptr<bskSocket> client);
    // Whether the ready `events` of `fd`, a client's descriptor, drop its
    // client; the reason is counted here. Here: any input or hang-up, as a
    // client may only listen.
    virtual bool ClientEvent(int fd, uint32_t events);
    // Writes the buffer into the client at `fd` until either runs dry,
    // counting what it takes with CountSent. False when the client failed and
    // must be dropped; the reason is counted here.
    virtual bool DrainBuffer(int fd, bskSocket *client, bskSocketBuffer *buffer);
    // Payload bytes the client at `fd` has taken.
    virtual uint64_t BytesSent(int fd, const bskSocket &client) const;
    // The client at `fd` is being freed.
    virtual void Forget(int /*fd*/) {}

    // Serves `client` from now on, with a send buffer of its own: payloads
    // queued before are not its own. Throws what the maps throw; the client
    // is then freed.
    void Serve(std::unique_ptr<bskSocket> client);
    void CountSent(uint64_t bytes)
    {
        bytes_written += bytes;
        counters.bytes.AddAlone(bytes);
    }
    // Drops the clients of `fds` that are still registered.
    void DropClients(const std::vector<int> &fds);
    // "address:port" of a network client, the path of a local one.
    static std::string PeerText(const bskSocket &client);

    // The channel's, read where they are used.
    bskChannel &channel;
    const std::string &name;
    bskChannelCounters &counters;

private:
    // Accepts one pending connection and registers it. With `expected`, a
    // connection must be pending (nothing pending is thrown as Accept throws
    // it); otherwise returns false when none is. Throws what accepting or
    // registering throws.
    bool ClientAccept(bool expected = true);
    // Queues the channel's history for the client at `fd`, just served with
    // `buffer`, dropping it as any client when that takes it over
    // client_queue_limit.
    void SendHistory(int fd, bskSocketBuffer &buffer);
    // Drops the client at `it` and leaves `it` on the entry that followed it.
    void ClientHangup(bskSocketClientMap::iterator &it);
    // Writes out every client with bytes waiting; with `only`, just that one.
    void WriteClients(const int *only);
    // Queues the pending payload bytes in every client's buffer and drops,
    // with their lines, the clients it takes over client_queue_limit.
    void HandOverPending();
    // Takes every pending connection (up to a bound per poll).
    void AcceptPending();
    // Drops, with an always-shown line each, the clients of `fds`, whose
    // queues went over client_queue_limit.
    void DropOverLimitClients(const std::vector<int> &fds);

    const bool local;
    const size_t &client_queue_limit;  // the channel's

    bskSocketServer *socket_server;                              // owned
    bskSocketClientMap clients;                                  // owns each socket
    bskSocketBufferMap buffers;                                  // owns each buffer
    std::unordered_map<int, bskClientCounters> client_counters;  // same keys as `clients`
    int poll_fd;  // owned epoll instance of the listener and every client; -1 when closed
    // Whether payloads were queued since the last write-out.
    bool queued_since_poll;
    // Reused by every poll: the ready events, and the clients to drop.
    std::vector<struct epoll_event> poll_events;
    std::vector<int> poll_dropped;
    // Reused by every client that is sent the history.
    std::vector<bskChannelHistory::Entry> history_scratch;
    // The scratch area every client's buffer peeks and consumes into.
    std::unique_ptr<uint8_t[]> scratch;
    // The spare blocks of every client's buffer, and when their unused ones
    // were last freed.
    std::unique_ptr<bskSocketBlockPool> block_pool;
    std::chrono::steady_clock::time_point block_pool_trimmed;
    // Payload bytes queued since the last hand-over, for every client: one
    // copy in shared blocks, or the large payloads themselves, which the
    // clients' buffers then reference. The tail block takes the next
    // payloads while it has room.
    struct Stretch {
        std::shared_ptr<const void> owner;  // a shared block or a payload
        const uint8_t *bytes;
        size_t length;
    };
    // Numbers `length` bytes at `bytes`, which `owner` keeps, in the
    // history and adds them to `pending` when a client is there.
    void Queue(const std::shared_ptr<const void> &owner, const uint8_t *bytes, size_t length);
    // Appends a stretch to `pending`, extending the last one when it
    // continues it.
    void AddPending(const std::shared_ptr<const void> &owner, const uint8_t *bytes, size_t length);
    // The block that takes the next small payloads, held as the owner that
    // stretches share; tail_block is the same block, for adding to it.
    std::shared_ptr<const void> shared_tail;
    bskSocketSharedBlock *tail_block = nullptr;
    std::vector<Stretch> pending;
    size_t pending_length;
    // The longest client queue in memory as of the last hand-over or
    // write-out: clients only shrink it in between, so pending bytes that
    // would take a client over its limit are handed over at once.
    size_t most_queued;
    // Clients behind, by descriptor.
    bskLagTracker lagging;
    // Whether the listener is looked at: not while descriptors have run out.
    bskAcceptGate accept_gate;
    uint64_t bytes_written;  // to all clients, ever
    bskOversizedPayloads oversized;
};
