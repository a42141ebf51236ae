// (stub: replaced by the WebSocket work)
#include "bsk-websocket-server.h"

class bskWebSocketServer::Impl {};
void bskWebSocketConnectionState::ComputeId() {}
bskWebSocketServer::bskWebSocketServer(int, const std::string &, int, size_t, int, int) : impl(new Impl) {}
bskWebSocketServer::~bskWebSocketServer() = default;
void bskWebSocketServer::SetOnClientMessageCallback(ClientMessageCallback) {}
void bskWebSocketServer::SetUserAgent(const std::string &) {}
void bskWebSocketServer::SetTLSOptions(const bskWebSocketTLSOptions &) {}
void bskWebSocketServer::SetClientQueueLimit(size_t) {}
void bskWebSocketServer::SetLogName(const std::string &) {}
std::pair<bool, std::string> bskWebSocketServer::Listen() { return {false, "not implemented"}; }
int bskWebSocketServer::GetPort() const { return 0; }
void bskWebSocketServer::Start() {}
void bskWebSocketServer::Stop() {}
std::set<std::shared_ptr<bskWebSocket>> bskWebSocketServer::GetClients() { return {}; }
