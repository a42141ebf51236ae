#include "bsk-tls-client.h"

#include <arpa/inet.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>

#include "brellind.h"
#include "bsk-tls-context.h"

namespace {

bool IsAddress(const std::string &name)
{
    unsigned char bytes[16];
    return inet_pton(AF_INET, name.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

}  // namespace

bskTlsClient::bskTlsClient(SSL_CTX *context, int fd, const std::string &server_name)
    : session(SSL_new(context))
{
    BIO *bio = session ? bskTlsSocketBio(fd) : nullptr;
    if (bio == nullptr) {
        ERR_clear_error();
        throw bdException("%s: %s: %s", server_name.c_str(), "SSL_new", "no TLS session");
    }
    SSL_set_bio(session.get(), bio, bio);
    // Each SSL_write is retried from the front of the channel's queue, which
    // may have moved since, and a record may leave in parts.
    SSL_set_mode(session.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                    SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // A collector that stops closes its connections without a close alert:
    // that is a close as any other, not an attack on the stream (the
    // channel cuts at whole records itself).
    SSL_set_options(session.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // A name the peer's certificate must hold; unused when the context
    // verifies nothing.
    X509_VERIFY_PARAM *param = SSL_get0_param(session.get());
    const bool named = IsAddress(server_name)
                           ? X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) == 1
                           : SSL_set_tlsext_host_name(session.get(), server_name.c_str()) == 1 &&
                                 X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0) == 1;
    if (! named) {
        ERR_clear_error();
        throw bdException("%s: %s: %s", server_name.c_str(), "TLS", "unusable server name");
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set_connect_state(session.get());
}

bskTlsClient::Result bskTlsClient::Handshake()
{
    ERR_clear_error();
    return Outcome(SSL_do_handshake(session.get()), "TLS handshake");
}

bskTlsClient::Result bskTlsClient::Write(const uint8_t *data, size_t length, size_t &written)
{
    written = 0;
    ERR_clear_error();
    const int result =
        SSL_write(session.get(), data, static_cast<int>(std::min<size_t>(length, INT_MAX)));
    if (result > 0) written = static_cast<size_t>(result);
    return Outcome(result, "TLS");
}

bskTlsClient::Result bskTlsClient::Read(uint8_t *data, size_t length, size_t &read)
{
    read = 0;
    ERR_clear_error();
    const int result =
        SSL_read(session.get(), data, static_cast<int>(std::min<size_t>(length, INT_MAX)));
    if (result > 0) read = static_cast<size_t>(result);
    return Outcome(result, "TLS");
}

std::string bskTlsClient::Describe() const
{
    return std::string(SSL_get_version(session.get())) + " " + SSL_get_cipher_name(session.get());
}

bskTlsClient::Result bskTlsClient::Outcome(int result, const char *operation)
{
    if (result > 0) return RESULT_DONE;
    const int error = SSL_get_error(session.get(), result);
    Result outcome = RESULT_FAILED;
    switch (error) {
    case SSL_ERROR_WANT_READ: outcome = RESULT_WANT_READ; break;
    case SSL_ERROR_WANT_WRITE: outcome = RESULT_WANT_WRITE; break;
    case SSL_ERROR_ZERO_RETURN: outcome = RESULT_CLOSED; break;
    case SSL_ERROR_SYSCALL:
        // A peer that reset the connection, or one gone in a way the
        // system did not name.
        if (ERR_peek_error() == 0) outcome = RESULT_CLOSED;
        break;
    default: break;
    }
    // A handshake the peer cut short is a failed handshake, not a close.
    if (outcome == RESULT_CLOSED && ! SSL_is_init_finished(session.get())) outcome = RESULT_FAILED;
    if (outcome == RESULT_FAILED)
        failure = std::string(operation) + ": " + bskTlsHandshakeFailure(session.get(), error);
    ERR_clear_error();
    return outcome;
}
