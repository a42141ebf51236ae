// The files a TLS context is built from, apart from the OpenSSL setup that
// loads them, so that a component that only hands them on (the WebSocket
// server's options, a channel) needs none of OpenSSL's headers.
#pragma once

#include <string>

// The files of a context: a server's, or a client's that connects out.
struct bskTlsServerFiles {
    std::string cert_file;  // the certificate chain, PEM
    std::string key_file;   // its private key, PEM
    // "NONE": no client certificate is asked for. "SYSTEM" or a CA file: a
    // client must present a certificate that verifies against the system's
    // trust store or that file.
    std::string ca_file = "SYSTEM";
};
