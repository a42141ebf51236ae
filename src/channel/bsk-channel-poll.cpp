// Fan-out of payloads to the clients of a socket channel, and the poll that
// accepts clients, writes out their buffers and drops those that hang up.
//
// Readiness comes from poll(), not select(): a select set cannot hold a
// descriptor at or above FD_SETSIZE, and every client holds three.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "brellind.h"
#include "bsk-channel.h"
#include "bsk-socket-buffer.h"
#include "bsk-socket.h"

namespace {

// Any event counts: a hang-up or an error makes a descriptor ready for
// select() too, and so the ready entries add up to poll()'s own count.
bool IsReady(const struct pollfd &entry) { return entry.revents != 0; }

// One poll that never waits; the count of ready entries, or -1 on EINTR.
int PollNow(std::vector<struct pollfd> &entries, const std::string &who, const char *operation)
{
    int count = poll(entries.data(), entries.size(), 0);
    if (count >= 0) return count;
    if (errno == EINTR) return -1;
    throw bdException("%s: %s: %s", who.c_str(), operation, strerror(errno));
}

std::string PeerText(const bskSocket &client)
{
    if (client.GetService().empty()) return client.GetNode();
    return client.GetNode() + ":" + client.GetService();
}

}  // namespace

void bskChannel::QueuePayload(const std::shared_ptr<bdPluginSinkPayload> &payload)
{
    std::vector<int> over_limit;
    counters.payloads.Add();
    for (auto &entry : buffers) {
        auto *copy = new uint8_t[payload->length];
        if (payload->length > 0) std::memcpy(copy, payload->data, payload->length);
        entry.second->Push(payload->length, copy);
        // Counted after the push: what the pair took at once is not waiting
        // in memory. Dropped after the walk, which erasing would upset.
        if (client_queue_limit != 0 && entry.second->GetQueueLength() > client_queue_limit)
            over_limit.push_back(entry.first);
    }
    if (! over_limit.empty()) DropOverLimitClients(over_limit);
}

void bskChannel::DropOverLimitClients(const std::vector<int> &fds)
{
    for (int fd : fds) {
        auto it = clients.find(fd);
        if (it == clients.end()) continue;
        bd_printf("%s: dropping client %s (fd %d): send queue over client_queue_limit of %zu "
                  "bytes\n",
            name.c_str(), PeerText(*it->second).c_str(), fd, client_queue_limit);
        counters.Dropped(bskChannelCounters::DROP_QUEUE_LIMIT);
        ClientHangup(it);
    }
}

void bskChannel::PollSockets()
{
    if (socket_server == nullptr) return;
    int read_ready = 0;
    int write_ready = 0;
    if (! PollReadiness(read_ready, write_ready)) return;

    if (write_ready > 0) PollClients(read_ready, write_ready);

    if (! IsReady(poll_read.back())) return;
    try {
        ClientAccept();
    }
    catch (const bdException &e) {
        counters.refused.Add();
        bd_printf("%s: Error accepting socket connection: %s\n", name.c_str(), e.what());
    }
    catch (const std::runtime_error &e) {
        counters.refused.Add();
        bd_printf("%s: Error accepting socket connection: %s\n", name.c_str(), e.what());
    }
}

bool bskChannel::PollReadiness(int &read_ready, int &write_ready)
{
    poll_read.clear();
    poll_write.clear();
    poll_buffers.clear();
    for (const auto &client : clients) {
        auto buffer = buffers.find(client.first);
        if (buffer == buffers.end())
            throw bdException("%s: %s: %s", name.c_str(), "buffers.find", strerror(ENOENT));
        poll_read.push_back({client.first, POLLIN, 0});
        poll_read.push_back({buffer->second->fd[0], POLLIN, 0});
        poll_write.push_back({client.first, POLLOUT, 0});
        poll_buffers.push_back(buffer->second);
    }
    poll_read.push_back({socket_server->GetSocket()->GetDescriptor(), POLLIN, 0});

    read_ready = PollNow(poll_read, name, "read select");
    if (read_ready < 0) return false;
    // With nothing readable, no client has hung up or has bytes waiting, so
    // the client pass has nothing to do: an idle poll stops at one call.
    write_ready = 0;
    if (! clients.empty() && read_ready > 0)
        write_ready = PollNow(poll_write, name, "write select");
    return write_ready >= 0;
}

void bskChannel::PollClients(int read_ready, int write_ready)
{
    auto it = clients.begin();
    // Erasing from an unordered map keeps the order of the other entries, so
    // the cursor and the index walk the same sequence.
    for (size_t i = 0; it != clients.end(); i++) {
        if (IsReady(poll_read[2 * i])) {
            counters.Dropped(bskChannelCounters::DROP_CLOSED);
            ClientHangup(it);
            if (--read_ready == 0 || write_ready <= 0) return;
            continue;
        }
        if (IsReady(poll_read[2 * i + 1]) && IsReady(poll_write[i])) {
            write_ready--;
            if (! DrainBuffer(it, poll_buffers[i])) ++it;
            if (--read_ready == 0 || write_ready <= 0) return;
            continue;
        }
        ++it;
        if (write_ready <= 0) return;
    }
}

bool bskChannel::DrainBuffer(bskSocketClientMap::iterator &it, bskSocketBuffer *buffer)
{
    bskSocket *client = it->second;
    for (;;) {
        buffer->BufferQueueFlush();
        ssize_t count = 0;
        const uint8_t *data = buffer->GetBuffer(count);
        if (data == nullptr || count <= 0) return false;
        try {
            ssize_t written = client->Write(data, count);
            if (written > 0) buffer->Pop(static_cast<size_t>(written));
            counters.bytes.Add(static_cast<uint64_t>(written));
            if (written != count) return false;
        }
        catch (const bskSocketHangupException &) {
            counters.Dropped(bskChannelCounters::DROP_CLOSED);
            ClientHangup(it);
            return true;
        }
        catch (const bdException &e) {
            bd_dprintf("%s: %s\n", name.c_str(), e.what());
            counters.Dropped(bskChannelCounters::DROP_ERROR);
            ClientHangup(it);
            return true;
        }
        // A peek sees everything staged, up to a full scratch area; a shorter
        // one with nothing left in memory has emptied the pair, and a further
        // peek would only cost a system call to say so. Where a peek may see
        // less, what is left keeps the pair readable for the next poll.
        if (static_cast<size_t>(count) < bskSocketBuffer::BUFFER_SIZE &&
            buffer->GetQueueLength() == 0)
            return false;
    }
}

void bskChannel::ClientAccept()
{
    std::unique_ptr<bskSocket> client(socket_server->Accept());
    auto buffer = std::make_unique<bskSocketBuffer>();
    int fd = client->GetDescriptor();
    if (client->GetFamily() == AF_INET || client->GetFamily() == AF_INET6) {
        // Writes are already batched up to a full scratch area; Nagle's wait
        // for an acknowledgement would only hold a payload's tail back, for as
        // long as the client delays its acknowledgements (40 ms on Linux).
        // Without the option the client is merely served later, so a failure
        // is not a reason to refuse it.
        int on = 1;
        (void) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    // Both entries or neither: the maps always hold the same descriptors.
    auto entry = buffers.emplace(fd, buffer.get()).first;
    try {
        clients.emplace(fd, client.get());
    }
    catch (...) {
        buffers.erase(entry);
        throw;
    }
    buffer.release();
    client.release();
    client_counters.emplace(fd, bskClientCounters());
    counters.accepted.Add();
}

void bskChannel::ClientHangup(bskSocketClientMap::iterator &it)
{
    bd_dprintf("%s\n", "void bskChannel::ClientHangup(bskSocketClientMap::iterator &)");
    int fd = it->first;
    delete it->second;
    auto buffer = buffers.find(fd);
    it = clients.erase(it);
    if (buffer == buffers.end())
        throw bdException("%s: %s: %s", name.c_str(), "buffers.find", strerror(ENOENT));
    delete buffer->second;
    buffers.erase(buffer);
    client_counters.erase(fd);
}
