// The keys of a channel's configuration object, one table per kind of
// channel: for each key its name, how the channel reads and validates it, and
// what to tell an operator whose value is refused.
//
// The channel's constructor reads its settings through this table and the
// configuration check judges a file by it (unknown keys, keys a kind does not
// read, advice), so that what is checked is what is read: a key added to a
// kind, or a kind added, is one entry here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "brellind.h"
#include "bsk-channel.h"

// A configuration error of one channel: what() is the "who: operation:
// reason" text ("feed: invalid max_connections value: 0"), Key() the key of
// the channel's object at fault as written in the file ("bind_address", even
// where the text says "bind_addr").
class bskChannelConfigError : public bdException {
public:
    bskChannelConfigError(std::string key, const std::string &text);
    const std::string &Key() const { return key; }

private:
    std::string key;
};

// The JSON library's own type error (a "bind_address" that is no string),
// raised while reading `key`. Still a nlohmann::json::type_error, with the
// library's text, for callers that catch that.
class bskChannelConfigTypeError : public nlohmann::json::type_error {
public:
    bskChannelConfigTypeError(const nlohmann::json::type_error &error, std::string key);
    const std::string &Key() const { return key; }

private:
    std::string key;
};

// Reads the key `key` from the channel's whole object `config` into the
// channel's settings; it may rely on the keys read before it. Throws
// bskChannelConfigError naming the key at fault.
using bskChannelKeyReader = void (*)(bskChannel &channel, const char *key,
    const nlohmann::json &config);

// One key of a kind of channel.
struct bskChannelKey {
    const char *name;
    // Null for a key that the plugin reads before building the channel
    // ("enable").
    bskChannelKeyReader read;
    // What to do about a value that is refused or ignored.
    std::string advice;
    // Read leniently: a value of any JSON type other than this one is
    // ignored as if absent, and `ignored` says what follows from that.
    // value_t::null for a key whose wrong values are refused.
    nlohmann::json::value_t lenient_type;
    const char *ignored;
    // A key that must be given too when this one is, checked as soon as both
    // are read; null for none.
    const char *requires_key;
};

// How a kind's "bind_address" names where it serves, for the checks that
// open nothing.
enum bskChannelListen : uint8_t {
    LISTEN_PATH,       // a Unix-domain socket file
    LISTEN_HOST_PORT,  // a host name or address, resolved, and a port
    LISTEN_IPV4_PORT,  // a numeric IPv4 address and a port
    LISTEN_NONE,       // nothing: the channel connects out
};

// One kind of channel, chosen by the scheme of its "bind_address".
struct bskChannelKind {
    const char *scheme;  // lower case
    bskChannel::Type type;
    const char *example;  // an address of this kind, for advice
    bskChannelListen listen;
    bool tls_files;  // serves TLS from the files of tls_cert, tls_key and tls_ca
    // Every key the kind reads, in the order the constructor reads them:
    // "bind_address" first.
    std::vector<bskChannelKey> keys;
};

// Every kind: unix, tcp, tls, ws, wss, nats.
const std::vector<bskChannelKind> &bskChannelKinds();
// The kind of a lower-case `scheme`, or of a type; null for none.
const bskChannelKind *bskChannelKindOf(const std::string &scheme);
const bskChannelKind *bskChannelKindOf(bskChannel::Type type);
// The kind named by the scheme of an (expanded) address text, in any case,
// whether or not the rest of it parses; null for none.
const bskChannelKind *bskChannelKindOfAddress(const std::string &address);
// The entry of `key` in `kind`, or, without a kind, in the first kind that
// reads it; null when there is none.
const bskChannelKey *bskChannelKeyOf(const bskChannelKind *kind, const std::string &key);

// Finds the channel's kind by the scheme of "bind_address", sets its type,
// and reads every key of the kind from `config` into `channel`, whose name
// and defaults (bind_port the default port) are set; checks each key that
// requires another once both are read. Throws bskChannelConfigError, or
// bskChannelConfigTypeError for a value of a type the JSON library refuses.
// Opens nothing, logs nothing.
void bskChannel_ReadSettings(bskChannel &channel, const nlohmann::json &config);

// The host's ${NAME} expansion with the host's variables, as for every
// string value of a channel's configuration.
std::string bskChannel_ExpandVariables(const std::string &text);
