// One TLS client session over a connected, non-blocking socket, for a
// channel that connects out to a collector. Every call returns at once: one
// that would wait says which readiness of the socket it waits for, and is
// made again once the socket has it. Nothing here logs; the caller tells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/ssl.h>

class bskTlsClient {
public:
    enum Result {
        RESULT_DONE,        // the call did what it was asked
        RESULT_WANT_READ,   // made again once the socket is readable
        RESULT_WANT_WRITE,  // made again once the socket is writable
        RESULT_CLOSED,      // the peer closed the session or the connection
        RESULT_FAILED,      // the session failed; Failure() says why
    };

    // A session on `context` (which must outlive it) over `fd` (which it
    // neither owns nor closes), that names `server_name` in its SNI and
    // requires the peer's certificate to be for it when the context
    // verifies: a host name, or an IPv4 or IPv6 address, which is matched
    // against the certificate's IP addresses and sent as no SNI. Throws
    // bdException when OpenSSL cannot make the session.
    bskTlsClient(SSL_CTX *context, int fd, const std::string &server_name);

    // One step of the handshake.
    Result Handshake();
    // Writes up to `length` bytes as TLS records; `written` is what was
    // taken. A call that would wait must be made again with at least the
    // same bytes at the front, though they may have moved.
    Result Write(const uint8_t *data, size_t length, size_t &written);
    // Reads up to `length` bytes of what the peer sent into `data`.
    Result Read(uint8_t *data, size_t length, size_t &read);
    // Why the last call failed: "TLS handshake: " or "TLS: " and OpenSSL's
    // reason.
    const std::string &Failure() const { return failure; }
    // The protocol and suite of a completed handshake ("TLSv1.3
    // TLS_AES_256_GCM_SHA384").
    std::string Describe() const;

private:
    struct SessionFree {
        void operator()(SSL *session) const { SSL_free(session); }
    };

    // What `result` of an SSL call means; sets `failure` for RESULT_FAILED.
    Result Outcome(int result, const char *operation);

    std::unique_ptr<SSL, SessionFree> session;
    std::string failure;
};
