// The one TLS setup of the product: every channel that serves TLS (wss
// through Boost.Asio, tls on the plugin's thread) builds its OpenSSL context
// here, and so does a tls channel that connects out to a collector, so that
// all speak the same protocols and suites, load their files with the same
// lines and verify certificates by the same rules.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "bsk-tls-files.h"

// The TLS 1.2 cipher suites a server of ours offers, in the order it
// prefers: forward-secret key exchange (ECDHE) and AEAD encryption only, so
// no static-RSA exchange and no CBC. An OpenSSL cipher list; TLS 1.3 suites
// are OpenSSL's own and not named here.
inline const char *const BSK_TLS12_SERVER_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

struct bskTlsContextFree {
    void operator()(SSL_CTX *context) const { SSL_CTX_free(context); }
};
using bskTlsContextPtr = std::unique_ptr<SSL_CTX, bskTlsContextFree>;

// A server context: TLS 1.2 and 1.3, BSK_TLS12_SERVER_CIPHERS in the server's
// order, the files of `files`, client certificates verified as ca_file says.
// Files that cannot be loaded do not stop the server: each is named in one
// always-shown line that starts with `log_name`, and every client's handshake
// then fails. Throws bdException only when OpenSSL cannot make a context at
// all. The caller owns the result.
bskTlsContextPtr bskTlsMakeServerContext(const bskTlsServerFiles &files,
    const std::string &log_name);

// A client context, for a channel that connects out: TLS 1.2 and 1.3 with the
// server's own suites, the server's certificate verified against the system's
// trust store ("SYSTEM") or a CA file, or not at all ("NONE"); and, when
// cert_file is not empty, a client certificate to present. Files are reported
// as for a server, and a CA that cannot be loaded fails every handshake.
// Throws bdException only when OpenSSL cannot make a context at all. The
// caller owns the result.
bskTlsContextPtr bskTlsMakeClientContext(const bskTlsServerFiles &files,
    const std::string &log_name);

// One file of bskTlsServerFiles.
enum bskTlsFile : unsigned char { TLS_FILE_CERT, TLS_FILE_KEY, TLS_FILE_CA };

// A file of a context that cannot be loaded: the file, its path as given and
// OpenSSL's first reason ("No such file or directory", "no start line", "key
// values mismatch").
struct bskTlsFileProblem {
    bskTlsFile file;
    std::string path;
    std::string reason;
};

// The files that bskTlsMakeClientContext would report, loaded as it loads
// them, without a line: for a check that opens no connection. Throws as it
// does.
std::vector<bskTlsFileProblem> bskTlsClientFileProblems(const bskTlsServerFiles &files,
    const std::string &log_name);

// A BIO over the socket `fd`, which it neither owns nor closes and which must
// outlive it. OpenSSL's socket BIO writes with write(2), which raises SIGPIPE
// in the host's process when the peer has gone; this one sends with
// MSG_NOSIGNAL. Null when OpenSSL cannot make one. Owned by the session it is
// set on.
BIO *bskTlsSocketBio(int fd);

// Why the handshake of `session` failed, after a call that returned `error`:
// "certificate verify failed: " and the verification's reason when the
// peer's certificate failed it, else OpenSSL's first reason.
std::string bskTlsHandshakeFailure(SSL *session, int error);
