// The transport of tls channels: a tcp channel whose clients speak TLS first,
// then receive the same unframed byte stream as a tcp client.
//
// Everything but the client's connection is the socket transport's: the
// listener, the epoll instance, the shared stretches, the send buffers, the
// queue limit and the lag wait. The difference is per client. An accepted
// connection first holds a TLS session in its handshake, bounded in time as a
// wss client's handshakes are; only when the handshake completes is it served,
// so that payloads queued before that moment are not its own (as a tcp
// client receives only payloads queued after it was accepted). A served
// client's buffer is written with SSL_write, one record at a time, the front
// stretch retried as it stands after the socket was full. What a served
// client sends is read only as far as TLS needs it (a key update, a close
// alert): application data drops it, as any byte drops a tcp client.
//
// A handshake step may cost a signature (a millisecond or more), and the
// plugin's thread has payloads to deliver: a poll takes at most
// HANDSHAKE_STEPS_PER_POLL steps, oldest first, and leaves the rest of the
// connections that signalled for the next poll, so that a crowd of
// connecting clients slows the served ones by a bounded amount per poll.
//
// The context is the product's one TLS server setup (bsk-tls-context.h), so
// protocols, suites, files and client verification are those of wss.
// Nothing here blocks: sockets are non-blocking and every TLS call returns
// when it would wait, to be resumed by the connection's next edge.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>

#include "bsk-tls-context.h"
#include "bsk-transport-socket.h"

class bskTlsTransport final : public bskSocketTransport {
public:
    static constexpr size_t HANDSHAKE_STEPS_PER_POLL = 16;

    // A TCP listener at the channel's bind_addr:bind_port, with the TLS
    // files of its tls_cert, tls_key and tls_ca. The channel outlives the
    // transport.
    explicit bskTlsTransport(bskChannel &channel);
    ~bskTlsTransport() override;

    // Builds the TLS context (a file that cannot be loaded is named in a
    // line, and every handshake then fails), then opens as tcp does.
    void Open() override;
    void Close() override;
    // A poll as tcp's, then the handshake steps it allows, then cuts the
    // handshakes that are past their bound.
    void Poll() override;

protected:
    void Admit(std::unique_ptr<bskSocket> client) override;
    bool ClientEvent(int fd, uint32_t events) override;
    bool DrainBuffer(int fd, bskSocket *client, bskSocketBuffer *buffer) override;
    uint64_t BytesSent(int fd, const bskSocket &client) const override;
    void Forget(int fd) override;

private:
    struct SessionFree {
        void operator()(SSL *session) const { SSL_free(session); }
    };
    using Session = std::unique_ptr<SSL, SessionFree>;

    // A connection in its TLS handshake. The session is declared after the
    // socket, so that it goes first.
    struct Handshake {
        std::unique_ptr<bskSocket> client;
        Session session;
        std::chrono::steady_clock::time_point deadline;
        bool signalled;  // in `signalled`, its edge not yet acted on
    };
    // A served client's session, beside its entry in `clients`.
    struct Served {
        Session session;
        uint64_t bytes_sent;  // payload bytes SSL_write took
    };
    using HandshakeMap = std::unordered_map<int, Handshake>;

    // Takes the handshake steps a poll allows.
    void StepHandshakes();
    // One step of the handshake at `it`: on completion the client is served,
    // on failure it is let go with a debug line; either way `it` is gone then.
    // True when the client is served from now on.
    bool Continue(HandshakeMap::iterator it);
    // Serves the client whose handshake at `it` completed, with a debug line;
    // false when it could not be taken on and was let go.
    bool Promote(HandshakeMap::iterator it);
    // Lets the connection at `it` go, counted as refused, with a debug line
    // that says `why`.
    void Refuse(HandshakeMap::iterator it, const char *why);
    // Reads what a served client sent, as far as TLS needs it; true when the
    // client must be dropped (it sent data, closed, or broke the protocol).
    bool ReadInput(Served &served);

    bskTlsContextPtr context;   // owned; null while closed
    HandshakeMap handshakes;    // owns each connection still in its handshake
    std::deque<int> signalled;  // handshakes whose connections signalled, oldest first
    std::unordered_map<int, Served> sessions;  // same keys as `clients`
};
