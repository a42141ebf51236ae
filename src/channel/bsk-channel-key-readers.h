// The pieces of the key table that live beside the kind they serve: the nats
// kind's readers (bsk-channel-nats.cpp) and the errors every reader throws
// (bsk-channel-keys.cpp). Private to the channel library.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "bsk-channel-keys.h"

// Throws bskChannelConfigError for `key` with the text of `format`.
[[noreturn]] void bskChannel_ConfigError(const char *key, const char *format, ...)
    BD_PRINTF_FORMAT(2, 3);
// "NAME: invalid KEY value: VALUE", for `key`.
[[noreturn]] void bskChannel_InvalidValue(const bskChannel &channel, const char *key,
    const std::string &value);
// "NAME: no bind_addr value set.", for "bind_address".
[[noreturn]] void bskChannel_NoAddress(const bskChannel &channel);

// The nats kind's readers of bind_address (host, port, first server),
// servers and subject.
void bskChannel_ReadNatsAddress(bskChannel &channel, const char *key, const nlohmann::json &config);
void bskChannel_ReadNatsServers(bskChannel &channel, const char *key, const nlohmann::json &config);
void bskChannel_ReadNatsSubject(bskChannel &channel, const char *key, const nlohmann::json &config);

// The expanded text of `key`, or empty when it is absent. A value that is not
// a string is refused; a secret's value is not repeated in the message.
std::string bskChannel_NatsString(const bskChannel &channel, const char *key,
    const nlohmann::json &config, bool secret);

// Reads a string key of the nats settings into `member`.
template <std::string bskNatsSettings::*member, bool secret = false>
void bskChannel_ReadNatsString(bskChannel &channel, const char *key, const nlohmann::json &config)
{
    channel.nats.*member = bskChannel_NatsString(channel, key, config, secret);
}

// The connect keys of unix, tcp and tls channels (bsk-channel-connect.cpp):
// "connect", a boolean, and "servers", more addresses of the channel's own
// scheme, which needs "connect": true; for tls, "tls_server_name", the name
// the collectors' certificates must hold, which needs it too.
void bskChannel_ReadConnect(bskChannel &channel, const char *key, const nlohmann::json &config);
void bskChannel_ReadConnectServers(bskChannel &channel, const char *key,
    const nlohmann::json &config);
void bskChannel_ReadTlsServerName(bskChannel &channel, const char *key,
    const nlohmann::json &config);
