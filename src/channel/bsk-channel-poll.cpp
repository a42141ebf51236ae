// (stub: fan-out and polling are replaced by the socket channel work)
#include "bsk-channel.h"

void bskChannel::QueuePayload(const std::shared_ptr<bdPluginSinkPayload> &) {}
void bskChannel::PollSockets() {}
void bskChannel::ClientAccept() {}
void bskChannel::ClientHangup(bskSocketClientMap::iterator &it) { ++it; }
void bskChannel::DropOverLimitClients(const std::vector<int> &) {}
