// What the tests of TLS channels (wss, tls) share: throw-away certificates
// made with the openssl command, and a real TLS client of a raw stream,
// Python's `ssl` in a child process.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.h"
#include "stream-client.h"
#include "test-support.h"

namespace bsktest {

// Writes a throw-away certificate authority and certificates into `dir` with
// the openssl command: <prefix>ca.pem/-ca.key, and for each name in `leaves`
// <prefix><name>.pem and <prefix><name>.key signed by that authority. Those
// also named in `expired` expired a day before they were made.
void MakeCertificates(const std::string &dir, const std::string &prefix,
    const std::vector<std::string> &leaves, const std::vector<std::string> &expired = {});

// A client of a tls channel: Python's `ssl` in a child process, on
// 127.0.0.1:`port`. It reports what became of its handshake as one JSON
// object, then hands the stream it receives, decrypted, to Stream(), which
// reads it as it would read a tcp channel and sees it end when the server
// ends the connection (or refuses the client after the handshake, as a
// TLS 1.3 server does).
//   {"event": "open", "version": "TLSv1.3", "cipher": <name>}
//   {"event": "refused", "error": <text>}   the handshake failed
// Options (a JSON object): "cert" and "key" (a client certificate),
// "version" ("1.2" or "1.3": only that one), "send" (text sent once the
// handshake is done), "read" (false: never reads, so that its queue on the
// server grows), "receive_buffer" (SO_RCVBUF in bytes), "wait" (true: waits
// for Go before the handshake, its connection already accepted).
class PythonTlsClient {
public:
    PythonTlsClient(int port, const nlohmann::json &options = {});
    PythonTlsClient(const PythonTlsClient &) = delete;
    PythonTlsClient &operator=(const PythonTlsClient &) = delete;

    // Lets a client made with "wait" start its handshake.
    void Go();
    // The outcome of the handshake; null when none came before the deadline.
    nlohmann::json Outcome(std::chrono::milliseconds deadline = DEFAULT_DEADLINE);
    // The decrypted stream (not for a client that never reads), connected at
    // the first call.
    StreamClient &Stream();
    // What the child wrote on its standard error, for failure messages.
    std::string Errors() const { return child.Error(); }

private:
    TempDir dir;
    std::string relay;  // the socket file the child hands the stream over at
    Process child;
    StreamClient stream;
};

}  // namespace bsktest
