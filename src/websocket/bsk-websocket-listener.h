// The listening socket of a WebSocket server and its admission. It accepts
// with close-on-exec, pauses after an accept that failed, and refuses a
// connection at once, before a byte of it is read, when its address already
// holds MAX_HANDSHAKES_PER_ADDRESS connections in their handshakes or
// max_connections_per_address connections in all, or when max_connections
// are connected and none of them is still in its handshake. When some are,
// the one longest in its handshake is cut off to make room instead: peers
// that open connections and never finish them cannot keep a real client
// out, and a client that is open is never let go for a newcomer. What it
// admits it hands to its host, the engine.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "bsk-websocket-shard.h"

namespace bskws {

struct ListenerOptions {
    std::string host;  // a numeric address text
    int port = 0;      // 0 lets the system choose
    int backlog = 0;
    size_t max_connections = 0;
    int address_family = 0;
};

class Listener {
public:
    // What a listener needs of the server it admits connections to.
    class Host {
    public:
        virtual ~Host() = default;
        // The connections that hold a slot: every session that has not ended
        // and was not cut off to make room.
        virtual size_t Connections() = 0;
        // Counts one connection from `peer` refused for `refusal`, a
        // bskWebSocketServerFigures::Refusal, and tells of it (`why`).
        virtual void Refuse(size_t refusal, const std::string &peer, const std::string &why) = 0;
        // Cuts off the connection longest in its handshake, whose slot is
        // free from then on; false when every connection is open.
        virtual bool CutOldestHandshake() = 0;
        // Takes `fd`, a connection admitted from `address`, over whatever it
        // returns; false when nothing will serve it (the server is stopping).
        virtual bool Serve(int fd, const std::string &address) = 0;
    };

    // The listener's handlers run on `ioc`; `settings` must outlive it.
    Listener(Host &host, const ServerSettings &settings, net::io_context &ioc,
        ListenerOptions options);

    // Binds and listens. Returns success, or false and the system's error text.
    std::pair<bool, std::string> Listen();
    // The bound port once Listen has succeeded (the chosen one for port 0).
    int Port() const { return bound_port; }
    bool IsOpen() const { return acceptor.is_open(); }
    // Starts accepting; the controlling thread, once.
    void Start();
    // Closes the listening socket. Once started, the close runs on the
    // listener's thread and is waited for: when it returns, no accept runs
    // and the port can be bound again. The controlling thread.
    void Close();
    // A connection from `address` has finished its handshakes and holds no
    // handshake slot any more. Any thread.
    void HandshakeEnded(const std::string &address);
    // A connection from `address` has ended, `in_handshake` when it never
    // finished them, and holds no slot of its address any more. Any thread.
    void ConnectionEnded(const std::string &address, bool in_handshake);

private:
    // What one address holds.
    struct Slots {
        size_t connections = 0;  // handshakes included
        size_t handshakes = 0;
    };
    // Why a connection is refused; REFUSAL_COUNT for none.
    struct Verdict {
        size_t refusal;
        std::string why;
    };

    void Accept();
    void OnReadable(error_code ec);
    void Admit(int fd, const std::string &address, const std::string &peer);
    Verdict TakeSlot(const std::string &address);
    Verdict JudgeAddress(const std::string &address);
    void CloseNow();

    Host &host;
    const ServerSettings &settings;
    ListenerOptions options;
    tcp::acceptor acceptor;
    net::steady_timer accept_retry;
    int bound_port = 0;
    bool started = false;  // the controlling thread only

    std::mutex lock;                         // guards `addresses`
    std::map<std::string, Slots> addresses;  // those that hold a connection
};

}  // namespace bskws
