/*
 * Builds one made-up flow record per call: it picks an application, draws addresses, ports and
 * counters from the caller's random engine and formats them into a fixed buffer as one line of
 * JSON. The engine is the only state carried between calls. The timestamp comes from the system
 * clock, so equal seeds still give differing lines.
 */
#include "bsk-demo.h"

#include <chrono>
#include <cstdio>

namespace {

// The strings go into the JSON unescaped, so they must contain no quote, backslash or control
// character. `port` becomes the remote side's port; `ip_protocol` is 6 for TCP and 17 for UDP.
struct Application {
    const char *protocol;
    const char *application;
    uint16_t port;
    uint8_t ip_protocol;
};

// Documentation address ranges only: the records must never name a real host.
const char *const local_nets[] = {"192.0.2.", "198.51.100."};
const char *const remote_nets[] = {"203.0.113.", "198.18.0.", "198.19.255."};

const Application applications[] = {
    {"TLS", "video.example.com", 443, 6},
    {"HTTP", "update.example.net", 80, 6},
    {"DNS", "resolver.example.org", 53, 17},
    {"QUIC", "cdn.example.com", 443, 17},
    {"SSH", "git.example.org", 22, 6},
    {"NTP", "time.example.net", 123, 17},
    {"IMAPS", "mail.example.com", 993, 6},
};

template <typename T, size_t N>
const T &Pick(std::mt19937_64 &random, const T (&items)[N])
{
    return items[random() % N];
}

}  // namespace

std::string bskDemoFlowRecord(std::mt19937_64 &random, uint64_t sequence)
{
    const Application &app = Pick(random, applications);
    const uint64_t now_ms =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
                                  .count());
    // Drawn ahead of the snprintf call because each count is used twice, as itself and as a factor
    // of its byte total. The largest total, 400 packets of 1459 bytes, is 583600 and fits an
    // unsigned.
    const unsigned local_packets = 1 + random() % 200;
    const unsigned other_packets = 1 + random() % 400;

    char line[640];
    int length = std::snprintf(line, sizeof(line),
        "{\"type\":\"flow\",\"sequence\":%llu,\"timestamp\":%llu,"
        "\"flow\":{\"ip_version\":4,\"ip_protocol\":%u,"
        "\"local_ip\":\"%s%u\",\"local_port\":%u,"
        "\"other_ip\":\"%s%u\",\"other_port\":%u,"
        "\"detected_protocol\":\"%s\",\"detected_application\":\"%s\","
        "\"local_packets\":%u,\"other_packets\":%u,"
        "\"local_bytes\":%u,\"other_bytes\":%u,\"duration_ms\":%u}}\n",
        static_cast<unsigned long long>(sequence), static_cast<unsigned long long>(now_ms),
        app.ip_protocol, Pick(random, local_nets), static_cast<unsigned>(2 + random() % 250),
        static_cast<unsigned>(32768 + random() % 28000), Pick(random, remote_nets),
        static_cast<unsigned>(1 + random() % 254), app.port, app.protocol, app.application,
        local_packets, other_packets, local_packets * static_cast<unsigned>(60 + random() % 1400),
        other_packets * static_cast<unsigned>(60 + random() % 1400),
        static_cast<unsigned>(random() % 120000));
    if (length < 0) return std::string();
    // snprintf returns the length the whole text would have had, so 640 or more means a cut line,
    // of which 639 characters are kept.
    return std::string(line,
        static_cast<size_t>(length) < sizeof(line) ? length : sizeof(line) - 1);
}
