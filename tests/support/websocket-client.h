// Real WebSocket clients for the tests: Python's `websockets` in a child
// process that reports every event as one JSON line, a raw TCP client that
// stalls mid-way, and a few process-level helpers. The certificates of wss
// tests come from tls-support.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stream-client.h"
#include "test-support.h"
#include "tls-support.h"

namespace bsktest {

// A `websockets` client in a child process. Each event arrives as a JSON
// object with an "event" field:
//   {"event": "open", "server": <Server header>, "extensions": [names],
//    "subprotocol": <the one the server chose, or null>}
//   {"event": "refused", "error": <text>, "status": <HTTP status or null>}
//                                             the connection or handshake failed
//   {"event": "message", "text": <bool>, "data": <text>}
//   {"event": "pong"}
//   {"event": "close", "code": <int>, "reason": <text>}
// Options (a JSON object): "deflate" (bool, default true), "cert" and "key"
// (client certificate files, wss), "origin" (the Origin header to send; none
// by default), "headers" (an object of more request headers, such as
// Authorization), "subprotocols" (an array of those to offer; none by
// default), "quiet" (report only a message count in "data" of each
// message event instead of the text).
class PythonWebSocketClient {
public:
    PythonWebSocketClient(const std::string &url, const nlohmann::json &options = {});
    ~PythonWebSocketClient();
    PythonWebSocketClient(const PythonWebSocketClient &) = delete;
    PythonWebSocketClient &operator=(const PythonWebSocketClient &) = delete;

    // The next event; a null value when none came before the deadline or the
    // process ended.
    nlohmann::json Next(std::chrono::milliseconds deadline = DEFAULT_DEADLINE);
    // Skips events until one of type `event`; null when none came.
    nlohmann::json NextOf(const std::string &event,
        std::chrono::milliseconds deadline = DEFAULT_DEADLINE);
    // Commands, one line each: "send <text>", "ping", "close".
    void Command(const std::string &line);

private:
    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;
    std::string pending;
};

// Expect the next event of `client` to be an open, or the text message
// `text`.
void ExpectOpen(PythonWebSocketClient &client);
void ExpectMessage(PythonWebSocketClient &client, const std::string &text);
// Skips to the close event and expects `code`, and `reason` when given.
void ExpectClose(PythonWebSocketClient &client, int code, const char *reason = nullptr);
// Expects `texts` as text messages, whole and in order, and exactly one pong
// anywhere among them (the answer to one "ping" command).
void ExpectMessagesAndOnePong(PythonWebSocketClient &client, const std::vector<std::string> &texts);
// Publishes `texts` in order with `publish`, each of `clients` sending a
// ping when a quarter of them is out, then expects every client to receive
// them all and one pong, as ExpectMessagesAndOnePong says.
void ExpectBurstWithOnePongEach(const std::vector<PythonWebSocketClient *> &clients,
    const std::vector<std::string> &texts, const std::function<void(const std::string &)> &publish);
// A message of a burst: its index leads, and its length and filling vary
// with it, so that a lost, repeated, merged or reordered message shows.
std::string BurstMessage(size_t index);
// The first `count` messages of a burst.
std::vector<std::string> BurstMessages(size_t count);

// A raw TCP connection to 127.0.0.1:`port`, from the local address `source`
// when given (another loopback address stands for another peer), that speaks
// as much WebSocket as a test needs to stall mid-way or to read a stream of
// frames whole. Its receive buffer is small unless `receive_buffer` says
// otherwise (0: the system's default). Throws when it cannot connect.
class RawClient : public StreamClient {
public:
    static constexpr int SMALL_RECEIVE_BUFFER = 4096;

    explicit RawClient(int port, const std::string &source = std::string(),
        int receive_buffer = SMALL_RECEIVE_BUFFER);

    // Sends `bytes`; throws when it cannot.
    void Write(const std::string &bytes);
    // Sends an upgrade request and reads the response head; true on 101.
    bool Upgrade();
    // Sends one masked frame, as a client must: `opcode` with `payload`.
    void WriteFrame(unsigned opcode, const std::string &payload);

    struct Frame {
        unsigned opcode = 0;
        bool fin = false;
        bool masked = false;
        std::string payload;
    };
    // The next frame the server sent; false when the stream ended or the
    // deadline passed before a whole frame came.
    bool ReadFrame(Frame &frame);
};

// What a client that negotiated no extension receives for `text`: one
// unfragmented text frame, unmasked.
std::string TextFrame(const std::string &text);

// Threads this process has now. A thread that was just joined may still be
// counted for a moment: compare with WaitFor.
int CountThreads();

}  // namespace bsktest
