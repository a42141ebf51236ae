/*
 * Turns the plugin's status JSON into Prometheus text and serves it over plain HTTP. The
 * constructor parses the address, binds, listens and only then starts the thread, which answers
 * connections one at a time. Each scrape asks the status source anew on that thread, so the source
 * must be callable from there. The destructor sets the stop flag, joins the thread and closes the
 * listener last, so that the thread never polls a closed descriptor.
 */
#include "bsk-metrics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// A label value with the exposition format's three escapes.
std::string Label(const std::string &value)
{
    std::string text;
    for (char c : value) {
        // The backslash goes in front and the character itself follows below; a newline is
        // replaced whole by a backslash and the letter n, hence the `continue`.
        if (c == '\\' || c == '"') text += '\\';
        if (c == '\n') {
            text += "\\n";
            continue;
        }
        text += c;
    }
    return text;
}

uint64_t Number(const nlohmann::json &object, const char *key)
{
    auto it = object.find(key);
    // nlohmann::json keeps signed and unsigned integers apart: a member stored from a plain int is
    // not unsigned and reads as 0 here, just as an absent one does.
    return it != object.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

struct Family {
    const char *name;
    const char *type;
    const char *help;
    const char *key;  // the channel status member; null for the special cases
};

// A row with a null key depends on a branch in bskMetricsText. The listening gauge is told by its
// name there, and any other null key is taken for the drop reasons, so a further special family
// needs a branch of its own.
const Family FAMILIES[] = {
    {"bsk_channel_listening", "gauge", "1 while the channel's listener is open.", nullptr},
    {"bsk_channel_clients", "gauge", "Clients connected now.", "clients"},
    {"bsk_channel_clients_accepted_total", "counter", "Clients taken on.", "clients_accepted"},
    {"bsk_channel_clients_refused_total", "counter", "Connections that could not be taken on.",
        "clients_refused"},
    {"bsk_channel_clients_dropped_total", "counter",
        "Clients that left or were dropped, by reason.", nullptr},
    {"bsk_channel_payloads_total", "counter", "Payloads addressed to the channel.", "payloads"},
    {"bsk_channel_sent_bytes_total", "counter", "Bytes handed to clients' connections.",
        "bytes_sent"},
    {"bsk_channel_waiting_bytes", "gauge", "Bytes waiting in memory for the channel's clients.",
        "bytes_waiting"},
};

std::string Response(int status, const char *reason, const std::string &type,
    const std::string &body)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

}  // namespace

std::string bskMetricsText(const nlohmann::json &status)
{
    const nlohmann::json channels = status.value("channels", nlohmann::json::object());
    std::string text;
    // Families form the outer loop because the format wants all samples of one metric together,
    // below its HELP and TYPE lines. Without channels those two lines still appear.
    for (const Family &family : FAMILIES) {
        text += std::string("# HELP ") + family.name + " " + family.help + "\n";
        text += std::string("# TYPE ") + family.name + " " + family.type + "\n";
        for (const auto &entry : channels.items()) {
            const nlohmann::json &channel = entry.value();
            const std::string labels = "channel=\"" + Label(entry.key()) + "\",type=\"" +
                                       Label(channel.value("type", "")) + "\"";
            if (family.key != nullptr) {
                text += std::string(family.name) + "{" + labels + "} " +
                        std::to_string(Number(channel, family.key)) + "\n";
            }
            else if (std::strcmp(family.name, "bsk_channel_listening") == 0) {
                text += std::string(family.name) + "{" + labels + "} " +
                        (channel.value("listening", false) ? "1" : "0") + "\n";
            }
            else {
                const nlohmann::json reasons =
                    channel.value("clients_dropped", nlohmann::json::object());
                for (const auto &reason : reasons.items()) {
                    text += std::string(family.name) + "{" + labels + ",reason=\"" +
                            Label(reason.key()) + "\"} " +
                            std::to_string(reason.value().get<uint64_t>()) + "\n";
                }
            }
        }
    }
    return text;
}

bskMetricsServer::bskMetricsServer(const std::string &address, StatusSource source)
    : source(std::move(source))
{
    const size_t colon = address.rfind(':');
    struct sockaddr_in bind_to {};
    bind_to.sin_family = AF_INET;
    char *end = nullptr;
    const unsigned long port =
        colon == std::string::npos ? 70000 : std::strtoul(address.c_str() + colon + 1, &end, 10);
    // Without a colon `end` stays null, so the npos test must come before *end is read. An address
    // that stops at its colon needs the length test, since strtoul reads an empty port as 0, which
    // is a valid choice.
    if (colon == std::string::npos || *end != '\0' || colon + 1 == address.size() || port > 65535 ||
        inet_pton(AF_INET, address.substr(0, colon).c_str(), &bind_to.sin_addr) != 1)
        throw std::runtime_error(address + ": give a numeric IPv4 address and a port, such as "
                                           "127.0.0.1:9150");
    bind_to.sin_port = htons(static_cast<uint16_t>(port));

    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(listener, reinterpret_cast<struct sockaddr *>(&bind_to), sizeof(bind_to)) != 0 ||
        listen(listener, 16) != 0) {
        // Taken before close, which may change errno. An exception from a constructor skips the
        // destructor, so the descriptor has to be closed here.
        const std::string reason = strerror(errno);
        if (listener >= 0) close(listener);
        throw std::runtime_error(address + ": " + reason);
    }
    socklen_t size = sizeof(bind_to);
    // Fetches the port really bound: when port 0 was asked for, the URL then shows the one the
    // system chose.
    getsockname(listener, reinterpret_cast<struct sockaddr *>(&bind_to), &size);
    url = "http://" + address.substr(0, colon) + ":" + std::to_string(ntohs(bind_to.sin_port)) +
          "/metrics";
    thread = std::thread([this] { Run(); });
}

bskMetricsServer::~bskMetricsServer()
{
    stop = true;
    thread.join();
    close(listener);
}

void bskMetricsServer::Run()
{
    while (! stop) {
        struct pollfd ready = {listener, POLLIN, 0};
        // The 100 ms limit is what lets an idle thread notice `stop`; without it the destructor's
        // join would wait for the next client.
        if (poll(&ready, 1, 100) <= 0) continue;
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        Serve(client);
        close(client);
    }
}

// One request per connection; a client that says nothing within two seconds
// is let go, so that it cannot hold the server.
void bskMetricsServer::Serve(int client)
{
    struct timeval timeout = {2, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    std::string request;
    char chunk[1024];
    // Reads up to the blank line that ends the headers or until 8192 bytes are in, then judges the
    // request by what has arrived. The whole text is searched each time because the end mark may
    // be split between two reads.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
        const ssize_t length = recv(client, chunk, sizeof(chunk), 0);
        if (length <= 0) return;
        request.append(chunk, static_cast<size_t>(length));
    }
    std::string response;
    // The space or question mark after the path makes the match exact: /metrics?x=1 is served,
    // /metricsx gets 404.
    if (request.rfind("GET /metrics ", 0) == 0 || request.rfind("GET /metrics?", 0) == 0)
        response = Response(200, "OK", "text/plain; version=0.0.4; charset=utf-8",
            bskMetricsText(source()));
    else if (request.rfind("GET ", 0) == 0)
        response = Response(404, "Not Found", "text/plain", "only /metrics is served\n");
    else
        response = Response(405, "Method Not Allowed", "text/plain", "only GET is served\n");
    size_t sent = 0;
    // send may take only part of the response, so the loop goes on from `sent`. MSG_NOSIGNAL turns
    // a client that has left into an error return instead of a SIGPIPE, which by default ends the
    // process.
    while (sent < response.size()) {
        const ssize_t length =
            send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (length <= 0) return;
        sent += static_cast<size_t>(length);
    }
}
