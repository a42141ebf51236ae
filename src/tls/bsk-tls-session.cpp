// What the server and client sessions share: the BIO they run over and the
// reason a handshake failed.
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>

#include "bsk-tls-context.h"

namespace {

// The BIO's data: the socket's descriptor, held by the BIO and freed with it
// (BioDestroy), so that no number is cast to a pointer.
struct SocketData {
    int fd;
};

int Descriptor(BIO *bio) { return static_cast<const SocketData *>(BIO_get_data(bio))->fd; }

int BioWrite(BIO *bio, const char *data, size_t length, size_t *written)
{
    BIO_clear_retry_flags(bio);
    ssize_t count;
    do count = send(Descriptor(bio), data, length, MSG_NOSIGNAL);
    while (count < 0 && errno == EINTR);
    if (count >= 0) {
        *written = static_cast<size_t>(count);
        return 1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return 0;
}

int BioRead(BIO *bio, char *data, size_t length, size_t *read)
{
    BIO_clear_retry_flags(bio);
    ssize_t count;
    do count = recv(Descriptor(bio), data, length, 0);
    while (count < 0 && errno == EINTR);
    if (count > 0) {
        *read = static_cast<size_t>(count);
        return 1;
    }
    // 0: the end of the stream, which OpenSSL sees as no retry.
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
    return 0;
}

long BioControl(BIO *, int command, long, void *) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioDestroy(BIO *bio)
{
    delete static_cast<SocketData *>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    return 1;
}

struct MethodFree {
    void operator()(BIO_METHOD *method) const { BIO_meth_free(method); }
};

// Made once, freed when the plugin is unloaded, after every session.
const BIO_METHOD *SocketMethod()
{
    static const std::unique_ptr<BIO_METHOD, MethodFree> method([] {
        BIO_METHOD *made = BIO_meth_new(
            BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "bsk socket");
        if (made != nullptr) {
            BIO_meth_set_write_ex(made, BioWrite);
            BIO_meth_set_read_ex(made, BioRead);
            BIO_meth_set_ctrl(made, BioControl);
            BIO_meth_set_destroy(made, BioDestroy);
        }
        return made;
    }());
    return method.get();
}

}  // namespace

BIO *bskTlsSocketBio(int fd)
{
    auto data = std::make_unique<SocketData>(SocketData{fd});
    const BIO_METHOD *method = SocketMethod();
    BIO *bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) return nullptr;
    BIO_set_data(bio, data.release());
    BIO_set_init(bio, 1);
    return bio;
}

std::string bskTlsHandshakeFailure(SSL *session, int error)
{
    const long verified = SSL_get_verify_result(session);
    if (verified != X509_V_OK)
        return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified);
    const unsigned long code = ERR_peek_error();
    const char *reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    if (reason != nullptr) return reason;
    if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) return "connection closed";
    return "handshake failed";
}
