// Opening and closing a channel's listener, its clients and their buffers.
#include <memory>

#include "brellind.h"
#include "bsk-channel.h"
#include "bsk-socket-buffer.h"
#include "bsk-socket.h"
#include "bsk-websocket-server.h"

namespace {

// Hands over a new listener once it is non-blocking; frees it if that fails.
template <class Server> bskSocketServer *NonBlocking(std::unique_ptr<Server> server)
{
    server->SetBlockingMode(false);
    return server.release();
}

}  // namespace

void bskChannel::CreateSockets()
{
    switch (type) {
    case TYPE_UNIX:
    case TYPE_TCP:
        CreateSocketServer();
        break;
    case TYPE_WS:
    case TYPE_WSS:
        CreateWebSocketServer();
        break;
    default:
        break;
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
        ws_server->Stop();
        delete ws_server;
        ws_server = nullptr;
    }
    for (auto &buffer : buffers) delete buffer.second;
    buffers.clear();
    client_counters.clear();
}
