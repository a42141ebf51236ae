// (stub: replaced by the WebSocket work)
#include "bsk-channel.h"

#include "bsk-websocket-server.h"

void bskChannel::CreateWebSocketServer() {}
uint16_t bskChannel_WebSocketPort(const std::string &) { return 0; }
void bskChannel_WebSocketClientMessage(std::shared_ptr<bskWebSocketConnectionState>, bskWebSocket &,
    const std::unique_ptr<bskWebSocketMessage> &)
{
}
