// (stub: replaced by the socket layer work)
#include "bsk-socket.h"

#include <unistd.h>
#include <cstdlib>

bskSocket::bskSocket() : sd(-1), family(0), sa(nullptr), sa_size(0), type(BSK_SOCKET_TYPE_NONE), bytes_in(0), bytes_out(0) {}
bskSocket::bskSocket(const std::string &node) : bskSocket() { this->node = node; }
bskSocket::bskSocket(const std::string &node, const std::string &service) : bskSocket() { this->node = node; this->service = service; }
bskSocket::~bskSocket() { if (sd != -1) close(sd); free(sa); }
void bskSocket::Create() {}
ssize_t bskSocket::Read(uint8_t *, ssize_t) { return 0; }
ssize_t bskSocket::Write(const uint8_t *, ssize_t) { return 0; }
void bskSocket::SetBlockingMode(bool) {}
bskSocketClient::bskSocketClient(bskSocket *base) : base(base) { base->type = BSK_SOCKET_TYPE_CLIENT; }
bskSocketServer::bskSocketServer(bskSocket *base) : base(base) { base->type = BSK_SOCKET_TYPE_SERVER; }
bskSocket *bskSocketServer::Accept() { return nullptr; }
bskSocketLocal::bskSocketLocal(bskSocket *base, const std::string &) : base(base), valid(false) {}
bskSocketLocal::~bskSocketLocal() {}
int bskSocketLocal::IsValid() { return 0; }
bskSocketRemote::bskSocketRemote(bskSocket *base, const std::string &, const std::string &) : base(base) {}
bskSocketClientLocal::bskSocketClientLocal(const std::string &path) : bskSocketClient(this), bskSocketLocal(this, path) {}
bskSocketServerLocal::bskSocketServerLocal(const std::string &path) : bskSocketServer(this), bskSocketLocal(this, path) {}
bskSocketClientRemote::bskSocketClientRemote(const std::string &n, const std::string &s) : bskSocketClient(this), bskSocketRemote(this, n, s) {}
bskSocketServerRemote::bskSocketServerRemote(const std::string &n, const std::string &s) : bskSocketServer(this), bskSocketRemote(this, n, s) {}
