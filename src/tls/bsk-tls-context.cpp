#include "bsk-tls-context.h"

#include <cstring>

#include <openssl/err.h>

#include "brellind.h"
#include "bsk-log.h"

namespace {

// One always-shown line per file, with the first reason OpenSSL recorded.
void ReportTlsFile(const std::string &log_name, const char *what, const std::string &file)
{
    unsigned long error = ERR_peek_error();
    const char *reason = nullptr;
    if (error != 0)
        reason = ERR_SYSTEM_ERROR(error) ? std::strerror(ERR_GET_REASON(error))
                                         : ERR_reason_error_string(error);
    bsk_printf("%s: cannot load TLS %s: %s: %s\n", log_name.c_str(), what, file.c_str(),
        reason != nullptr ? reason : "unusable");
    ERR_clear_error();
}

void LoadTlsFiles(SSL_CTX *context, const bskTlsServerFiles &files, const std::string &log_name)
{
    ERR_clear_error();
    bool have_certificate =
        SSL_CTX_use_certificate_chain_file(context, files.cert_file.c_str()) == 1;
    if (! have_certificate) ReportTlsFile(log_name, "certificate file", files.cert_file);

    // A key that cannot be read and one that does not match the certificate
    // get the same line.
    bool key_usable =
        SSL_CTX_use_PrivateKey_file(context, files.key_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
        (! have_certificate || SSL_CTX_check_private_key(context) == 1);
    if (! key_usable) ReportTlsFile(log_name, "key file", files.key_file);
}

void SetPeerVerification(SSL_CTX *context, const std::string &ca_file, const std::string &log_name)
{
    if (ca_file == "NONE") {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        return;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    ERR_clear_error();
    if (ca_file == "SYSTEM") {
        if (SSL_CTX_set_default_verify_paths(context) != 1)
            ReportTlsFile(log_name, "CA store", ca_file);
        return;
    }
    if (SSL_CTX_load_verify_locations(context, ca_file.c_str(), nullptr) != 1) {
        ReportTlsFile(log_name, "CA file", ca_file);
        return;
    }
    // Tells clients which issuers are accepted, so that they pick the right one.
    if (STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(ca_file.c_str()))
        SSL_CTX_set_client_CA_list(context, names);
}

}  // namespace

namespace {

// A context of `method` with the product's protocols and suites.
bskTlsContextPtr MakeContext(const SSL_METHOD *method, const std::string &log_name)
{
    bskTlsContextPtr context(SSL_CTX_new(method));
    if (! context) {
        const unsigned long error = ERR_get_error();
        const char *reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
        ERR_clear_error();
        throw bdException("%s: %s: %s", log_name.c_str(), "SSL_CTX_new",
            reason != nullptr ? reason : "failed");
    }
    SSL_CTX_set_options(context.get(), SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(context.get(), BSK_TLS12_SERVER_CIPHERS) != 1)
        bsk_printf("%s: cannot use TLS ciphers: %s\n", log_name.c_str(), BSK_TLS12_SERVER_CIPHERS);
    return context;
}

}  // namespace

bskTlsContextPtr bskTlsMakeServerContext(const bskTlsServerFiles &files,
    const std::string &log_name)
{
    bskTlsContextPtr context = MakeContext(TLS_server_method(), log_name);
    // The server's order, not the client's, picks the suite: a client that
    // lists a weaker one first still gets the strongest both know.
    SSL_CTX_set_options(context.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    LoadTlsFiles(context.get(), files, log_name);
    SetPeerVerification(context.get(), files.ca_file, log_name);
    return context;
}

bskTlsContextPtr bskTlsMakeClientContext(const bskTlsServerFiles &files,
    const std::string &log_name)
{
    bskTlsContextPtr context = MakeContext(TLS_client_method(), log_name);
    if (! files.cert_file.empty()) LoadTlsFiles(context.get(), files, log_name);
    if (files.ca_file == "NONE") {
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
        return context;
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    ERR_clear_error();
    if (files.ca_file == "SYSTEM") {
        if (SSL_CTX_set_default_verify_paths(context.get()) != 1)
            ReportTlsFile(log_name, "CA store", files.ca_file);
    }
    else if (SSL_CTX_load_verify_locations(context.get(), files.ca_file.c_str(), nullptr) != 1)
        ReportTlsFile(log_name, "CA file", files.ca_file);
    return context;
}
