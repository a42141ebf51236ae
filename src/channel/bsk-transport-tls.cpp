// The tls transport: TLS sessions over the socket transport's connections.
#include "bsk-transport-tls.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "brellind.h"
#include "bsk-channel.h"
#include "bsk-log.h"
#include "bsk-socket-buffer.h"
#include "bsk-socket.h"
#include "bsk-websocket-server.h"

namespace {

// A tls client has as long for its handshake as a wss client has for its own.
constexpr int HANDSHAKE_TIMEOUT_SECS = bskWebSocketServer::DEFAULT_HANDSHAKE_TIMEOUT_SECS;
constexpr uint32_t CLOSED_EVENTS = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

// A TLS call can need the opposite direction of the socket from the one its name suggests, so
// either answer means the same call is to be repeated later and the session is still good.
bool WouldWait(int error) { return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE; }

}  // namespace

bskTlsTransport::bskTlsTransport(bskChannel &channel) : bskSocketTransport(channel, false) {}

// By the time the base destructor runs, virtual calls no longer reach this class, so its own Close
// has to be called here.
bskTlsTransport::~bskTlsTransport() { Close(); }

void bskTlsTransport::Open()
{
    // The context must exist before the listener does, as Admit makes a session from it for each
    // accepted connection.
    context = bskTlsMakeServerContext(channel.TlsFiles(), name);
    bskSocketTransport::Open();
}

void bskTlsTransport::Close()
{
    // Clearing handshakes also frees their sockets, which the base does not hold yet; sessions
    // holds only the TLS state of clients whose sockets the base owns.
    signalled.clear();
    handshakes.clear();
    sessions.clear();
    bskSocketTransport::Close();
    context.reset();
}

void bskTlsTransport::Poll()
{
    // The base poll comes first because it calls ClientEvent, which fills the signalled queue that
    // StepHandshakes then works off. Deadlines are checked last, so a handshake completed in this
    // very poll is served even if its time has just run out.
    bskSocketTransport::Poll();
    if (handshakes.empty()) return;
    StepHandshakes();
    const auto now = std::chrono::steady_clock::now();
    for (auto it = handshakes.begin(); it != handshakes.end();) {
        // Refuse erases the entry, so the iterator moves on before that happens.
        auto late = it++;
        if (late->second.deadline <= now) Refuse(late, "no handshake within the bound");
    }
}

void bskTlsTransport::Admit(std::unique_ptr<bskSocket> client)
{
    const int fd = client->GetDescriptor();
    Session session(SSL_new(context.get()));
    BIO *bio = session ? bskTlsSocketBio(fd) : nullptr;
    if (bio == nullptr) {
        ERR_clear_error();
        counters.refused.Add();
        bsk_dprintf("%s: TLS client %s (fd %d) refused: %s\n", name.c_str(),
            PeerText(*client).c_str(), fd, "no TLS session could be made");
        return;
    }
    SSL_set_bio(session.get(), bio, bio);
    // Each SSL_write returns once a record has left, and is retried from the
    // front of the client's buffer, which may have moved since. A client
    // that renegotiates would make the session read in order to write.
    SSL_set_mode(session.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                    SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_set_options(session.get(), SSL_OP_NO_RENEGOTIATION);
    SSL_set_accept_state(session.get());
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(HANDSHAKE_TIMEOUT_SECS);
    // No handshake step is taken here; the first one follows the first event epoll reports for the
    // descriptor. Until Promote, the socket belongs to this entry and not to the base's client
    // map.
    handshakes.emplace(fd, Handshake{std::move(client), std::move(session), deadline, false});
}

bool bskTlsTransport::ClientEvent(int fd, uint32_t events)
{
    auto handshake = handshakes.find(fd);
    if (handshake != handshakes.end()) {
        // False is returned even after a refusal: the base has no such client to drop, and Refuse
        // has already freed and counted it. The flag keeps a descriptor from being queued again
        // while its step is still due.
        if (events & (EPOLLHUP | EPOLLERR)) {
            Refuse(handshake, "connection closed");
        }
        else if (! handshake->second.signalled) {
            handshake->second.signalled = true;
            signalled.push_back(fd);
        }
        return false;
    }
    auto served = sessions.find(fd);
    if (served == sessions.end()) return false;
    // A client that only listens may send nothing but its close.
    const bool closed = (events & CLOSED_EVENTS) != 0;
    // Hang-up is tested first, so EPOLLIN together with EPOLLRDHUP counts as DROP_CLOSED and
    // nothing is read.
    if (closed || ((events & EPOLLIN) && ReadInput(served->second))) {
        counters.Dropped(
            closed ? bskChannelCounters::DROP_CLOSED : bskChannelCounters::DROP_PROTOCOL_ERROR);
        return true;
    }
    return false;
}

void bskTlsTransport::StepHandshakes()
{
    // The bound keeps a burst of handshakes from holding up delivery; descriptors left over stay
    // queued for a later poll.
    for (size_t steps = 0; steps < HANDSHAKE_STEPS_PER_POLL && ! signalled.empty(); steps++) {
        const int fd = signalled.front();
        signalled.pop_front();
        // Gone since it signalled (refused, or cut at its bound).
        auto handshake = handshakes.find(fd);
        // A descriptor number can be reused while an old entry is queued. If 9 is refused and then
        // accepted anew, the old entry is skipped until the new client signals; if it has
        // signalled, 9 is queued twice, the first entry takes the step and clears the flag, and
        // the second is skipped.
        if (handshake == handshakes.end() || ! handshake->second.signalled) continue;
        handshake->second.signalled = false;
        if (! Continue(handshake)) continue;
        // What came behind the handshake is read at once: no further edge
        // would tell of it.
        auto served = sessions.find(fd);
        if (served != sessions.end() && ReadInput(served->second)) {
            counters.Dropped(bskChannelCounters::DROP_CLOSED);
            DropClients({fd});
        }
    }
}

bool bskTlsTransport::Continue(HandshakeMap::iterator it)
{
    SSL *session = it->second.session.get();
    // SSL_get_error also looks at the thread's error queue, so an entry left by another session
    // would be taken for a failure of this one.
    ERR_clear_error();
    const int result = SSL_do_handshake(session);
    // Both Promote and Refuse erase the entry, so the iterator must not be used after either.
    if (result == 1) return Promote(it);
    const int error = SSL_get_error(session, result);
    if (WouldWait(error)) return false;
    const std::string why = bskTlsHandshakeFailure(session, error);
    ERR_clear_error();
    Refuse(it, why.c_str());
    return false;
}

bool bskTlsTransport::Promote(HandshakeMap::iterator it)
{
    const int fd = it->first;
    std::unique_ptr<bskSocket> client = std::move(it->second.client);
    Session session = std::move(it->second.session);
    handshakes.erase(it);
    // These texts are copied now because the client and session are both handed away below, and
    // the log lines still need them.
    const std::string peer = PeerText(*client);
    const std::string version = SSL_get_version(session.get());
    const std::string cipher = SSL_get_cipher_name(session.get());
    try {
        // DrainBuffer fails a descriptor without a session, so the session is stored before the
        // client is served.
        sessions.emplace(fd, Served{std::move(session), 0});
        Serve(std::move(client));
    }
    catch (const std::exception &e) {
        // Erasing does nothing if the emplace itself threw, so one handler covers both steps.
        sessions.erase(fd);
        counters.refused.Add();
        bsk_dprintf("%s: TLS client %s (fd %d) refused: %s\n", name.c_str(), peer.c_str(), fd,
            e.what());
        return false;
    }
    bsk_dprintf("%s: serving TLS client %s (fd %d): %s %s\n", name.c_str(), peer.c_str(), fd,
        version.c_str(), cipher.c_str());
    return true;
}

void bskTlsTransport::Refuse(HandshakeMap::iterator it, const char *why)
{
    counters.refused.Add();
    bsk_dprintf("%s: TLS client %s (fd %d) refused: %s\n", name.c_str(),
        PeerText(*it->second.client).c_str(), it->first, why);
    handshakes.erase(it);
}

// True means the client must go: it sent data, closed its session or failed. False means only that
// no application data is complete yet.
bool bskTlsTransport::ReadInput(Served &served)
{
    // The first byte of application data decides; what follows it is not
    // looked at.
    char bytes[256];
    ERR_clear_error();
    const int result = SSL_read(served.session.get(), bytes, sizeof(bytes));
    if (result > 0) return true;
    const bool waits = WouldWait(SSL_get_error(served.session.get(), result));
    ERR_clear_error();
    return ! waits;
}

bool bskTlsTransport::DrainBuffer(int fd, bskSocket *, bskSocketBuffer *buffer)
{
    auto served = sessions.find(fd);
    if (served == sessions.end()) return false;
    SSL *session = served->second.session.get();
    // Bounded by the client's socket, as for tcp: each call writes one record,
    // and the drain ends as soon as the socket is full.
    for (;;) {
        // Front is asked again each round, as Consume moves it. With 40000 bytes there, the writes
        // could take 16384, 16384 and 7232, since a TLS record carries at most 16384 bytes of
        // plaintext.
        size_t count = 0;
        const uint8_t *data = buffer->Front(count);
        if (data == nullptr || count == 0) return true;
        ERR_clear_error();
        const int written =
            SSL_write(session, data, static_cast<int>(std::min<size_t>(count, INT_MAX)));
        if (written > 0) {
            buffer->Consume(static_cast<size_t>(written));
            // Payload bytes are counted, without the TLS overhead that goes out with them.
            served->second.bytes_sent += static_cast<uint64_t>(written);
            CountSent(static_cast<uint64_t>(written));
            continue;
        }
        const int error = SSL_get_error(session, written);
        // Nothing was consumed, so the bytes stay at the front and the client is kept for a later
        // attempt.
        if (WouldWait(error)) return true;
        const bool gone = error == SSL_ERROR_SYSCALL && (errno == EPIPE || errno == ECONNRESET);
        if (! gone) {
            // The code is only peeked at for the log line; the queue is emptied below on both
            // paths.
            const unsigned long code = ERR_peek_error();
            const char *reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
            bsk_dprintf("%s: %s: %s\n", name.c_str(), "SSL_write",
                reason != nullptr ? reason : "failed");
        }
        ERR_clear_error();
        counters.Dropped(gone ? bskChannelCounters::DROP_CLOSED : bskChannelCounters::DROP_ERROR);
        return false;
    }
}

uint64_t bskTlsTransport::BytesSent(int fd, const bskSocket &) const
{
    auto served = sessions.find(fd);
    return served == sessions.end() ? 0 : served->second.bytes_sent;
}

// The entry must go with its client: descriptors are reused, and emplace in Promote would leave an
// old session in place instead of storing the new one.
void bskTlsTransport::Forget(int fd) { sessions.erase(fd); }
