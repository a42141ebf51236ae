// (stub: listeners are replaced by the socket channel work)
#include "bsk-channel.h"

#include "bsk-socket-buffer.h"
#include "bsk-socket.h"
#include "bsk-websocket-server.h"

void bskChannel::CreateSockets()
{
    if (type == TYPE_WS || type == TYPE_WSS) CreateWebSocketServer();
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
}
