// Opening and closing a channel's listener, its clients and their buffers.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "brellind.h"
#include "bsk-channel.h"
#include "bsk-socket-block-pool.h"
#include "bsk-socket-buffer.h"
#include "bsk-socket.h"
#include "bsk-websocket-server.h"

namespace {

// Hands over a new listener once it is non-blocking; frees it if that fails.
template <class Server>
bskSocketServer *NonBlocking(std::unique_ptr<Server> server)
{
    server->SetBlockingMode(false);
    return server.release();
}

}  // namespace

// A type that matches no case opens nothing and raises no error.
void bskChannel::CreateSockets()
{
    switch (type) {
    case TYPE_UNIX:
    case TYPE_TCP: CreateSocketServer(); break;
    case TYPE_WS:
    case TYPE_WSS: CreateWebSocketServer(); break;
    case TYPE_NATS: CreateNatsPublisher(); break;
    default: break;
    }
}

void bskChannel::CreateSocketServer()
{
    if (type == TYPE_UNIX) {
        bd_dprintf("%s: creating socket: %s\n", name.c_str(), bind_addr.c_str());
        socket_server = NonBlocking(std::make_unique<bskSocketServerLocal>(bind_addr));
    }
    else {
        bd_dprintf("%s: creating socket: %s:%s\n", name.c_str(), bind_addr.c_str(),
            bind_port.c_str());
        socket_server = NonBlocking(std::make_unique<bskSocketServerRemote>(bind_addr, bind_port));
    }
    // Kept when the channel closes and reused when it reopens; ClientAccept gives every client
    // buffer raw pointers to both, so they must exist before the first accept.
    if (! scratch) scratch.reset(new uint8_t[bskSocketBuffer::BUFFER_SIZE]);
    if (! block_pool) block_pool = std::make_unique<bskSocketBlockPool>(BLOCK_POOL_SPARE);

    poll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (poll_fd < 0)
        throw bdException("%s: %s: %s", name.c_str(), "epoll_create1", strerror(errno));
    struct epoll_event event = {};
    // Level-triggered, unlike the clients' registrations: the listener is reported again for as
    // long as a connection waits.
    event.events = EPOLLIN;
    event.data.fd = socket_server->GetSocket()->GetDescriptor();
    if (epoll_ctl(poll_fd, EPOLL_CTL_ADD, event.data.fd, &event) != 0)
        throw bdException("%s: %s: %s", name.c_str(), "epoll_ctl", strerror(errno));
}

void bskChannel::CloseSockets()
{
    for (auto &client : clients) delete client.second;
    clients.clear();
    if (socket_server != nullptr) {
        delete socket_server;
        socket_server = nullptr;
    }
    if (ws_server != nullptr) {
        bskWebSocketServer::Retire(std::unique_ptr<bskWebSocketServer>(ws_server));
        ws_server = nullptr;
    }
    for (auto &buffer : buffers) delete buffer.second;
    buffers.clear();
    pending.clear();
    pending_length = 0;
    most_queued = 0;
    shared_tail.reset();
    if (nats_publisher != nullptr) {
        nats_publisher->Stop();
        delete nats_publisher;
        nats_publisher = nullptr;
    }
    lagging.clear();
    accept_gate = bskAcceptGate();
    queued_since_poll = false;
    if (poll_fd >= 0) {
        close(poll_fd);
        poll_fd = -1;
    }
    client_counters.clear();
}

bool bskChannel_UnixPathServed(const std::string &path) { return bskSocketLocalAnswers(path); }
