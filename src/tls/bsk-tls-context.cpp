#include "bsk-tls-context.h"

#include <cstring>
#include <functional>

#include <openssl/err.h>

#include "brellind.h"
#include "bsk-log.h"

namespace {

// Told of each file that cannot be loaded, while OpenSSL's reason for it is
// still recorded.
using FileReport = std::function<void(bskTlsFile file, const char *what, const std::string &path)>;

// The first reason OpenSSL recorded, which it then forgets.
std::string FirstReason()
{
    const unsigned long error = ERR_peek_error();
    const char *reason = nullptr;
    if (error != 0)
        reason = ERR_SYSTEM_ERROR(error) ? std::strerror(ERR_GET_REASON(error))
                                         : ERR_reason_error_string(error);
    ERR_clear_error();
    return reason != nullptr ? reason : "unusable";
}

// One always-shown line per file, with the first reason OpenSSL recorded.
FileReport LogReport(const std::string &log_name)
{
    return [log_name](bskTlsFile, const char *what, const std::string &path) {
        const std::string reason = FirstReason();
        bsk_printf("%s: cannot load TLS %s: %s: %s\n", log_name.c_str(), what, path.c_str(),
            reason.c_str());
    };
}

void LoadTlsFiles(SSL_CTX *context, const bskTlsServerFiles &files, const FileReport &report)
{
    ERR_clear_error();
    bool have_certificate =
        SSL_CTX_use_certificate_chain_file(context, files.cert_file.c_str()) == 1;
    if (! have_certificate) report(TLS_FILE_CERT, "certificate file", files.cert_file);

    // A key that cannot be read and one that does not match the certificate
    // get the same line.
    bool key_usable =
        SSL_CTX_use_PrivateKey_file(context, files.key_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
        (! have_certificate || SSL_CTX_check_private_key(context) == 1);
    if (! key_usable) report(TLS_FILE_KEY, "key file", files.key_file);
}

// The trust anchors of a context that verifies its peers: the system's
// ("SYSTEM") or a CA file's. False when they cannot be loaded.
bool LoadTrust(SSL_CTX *context, const std::string &ca_file, const FileReport &report)
{
    ERR_clear_error();
    if (ca_file == "SYSTEM") {
        if (SSL_CTX_set_default_verify_paths(context) != 1)
            report(TLS_FILE_CA, "CA store", ca_file);
        return true;
    }
    if (SSL_CTX_load_verify_locations(context, ca_file.c_str(), nullptr) != 1) {
        report(TLS_FILE_CA, "CA file", ca_file);
        return false;
    }
    return true;
}

void SetPeerVerification(SSL_CTX *context, const std::string &ca_file, const std::string &log_name)
{
    if (ca_file == "NONE") {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        return;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    if (! LoadTrust(context, ca_file, LogReport(log_name)) || ca_file == "SYSTEM") return;
    // Tells clients which issuers are accepted, so that they pick the right one.
    if (STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(ca_file.c_str()))
        SSL_CTX_set_client_CA_list(context, names);
}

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

// The client's files and verification on `context`, each file that cannot
// be loaded told to `report`.
void SetUpClient(SSL_CTX *context, const bskTlsServerFiles &files, const FileReport &report)
{
    if (! files.cert_file.empty()) LoadTlsFiles(context, files, report);
    if (files.ca_file == "NONE") {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        return;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    LoadTrust(context, files.ca_file, report);
}

}  // namespace

bskTlsContextPtr bskTlsMakeServerContext(const bskTlsServerFiles &files,
    const std::string &log_name)
{
    bskTlsContextPtr context = MakeContext(TLS_server_method(), log_name);
    // The server's order, not the client's, picks the suite: a client that
    // lists a weaker one first still gets the strongest both know.
    SSL_CTX_set_options(context.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    LoadTlsFiles(context.get(), files, LogReport(log_name));
    SetPeerVerification(context.get(), files.ca_file, log_name);
    return context;
}

bskTlsContextPtr bskTlsMakeClientContext(const bskTlsServerFiles &files,
    const std::string &log_name)
{
    bskTlsContextPtr context = MakeContext(TLS_client_method(), log_name);
    SetUpClient(context.get(), files, LogReport(log_name));
    return context;
}

std::vector<bskTlsFileProblem> bskTlsClientFileProblems(const bskTlsServerFiles &files,
    const std::string &log_name)
{
    std::vector<bskTlsFileProblem> problems;
    const bskTlsContextPtr context = MakeContext(TLS_client_method(), log_name);
    SetUpClient(context.get(), files, [&](bskTlsFile file, const char *, const std::string &path) {
        problems.push_back({file, path, FirstReason()});
    });
    return problems;
}
