// A purely syntactic URL splitter for channel addresses: no decoding, no
// trimming, no validation of ports or hosts, no name resolution.
#pragma once

#include <cstdint>
#include <string>

class ParseURL {
public:
    enum Status : int32_t {
        STATUS_OK = 0,
        STATUS_NO_COLON = 2,
        STATUS_BAD_SCHEME = 3,
        STATUS_NO_SLASHES = 4,
        STATUS_BAD_AUTHORITY_END = 7,
    };

    // Splits `url` (up to its first NUL byte). Malformed input is reported
    // only through `status`, with every component empty.
    static ParseURL parseURL(const std::string &url);

    int32_t status = STATUS_OK;
    std::string scheme;  // lower-cased
    std::string host;    // an IPv6 literal keeps its brackets
    std::string port;
    std::string path;
    std::string query;
    std::string fragment;
    std::string username;
    std::string password;
};
