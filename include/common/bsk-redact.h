// Credentials kept out of what people read: log lines, check output, status.
// Shared by the plugin and bsk-run, so that both hide a secret the same way.
#pragma once

#include <algorithm>
#include <string>

// What stands in a URL for a hidden password or token.
#define BSK_REDACTED "***"
// What stands for the whole value of a key, or the query of a request
// target, that holds a secret.
#define BSK_HIDDEN_VALUE "(hidden)"

// `url` with the secret of every server's user information hidden: the
// password of "user:password@" ("nats://u:***@h:4222"), and a lone token
// ("nats://***@h:4222", as a NATS URL carries one). The authority ends at the
// first '/', '?' or '#', so an '@' in a path or subject is left alone; it may
// list servers separated by commas (bsk-run's NATS input), each one's user
// information ending at its last '@'. Text that is no URL is returned as it
// stands.
inline std::string bskRedactUrl(const std::string &url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t start = scheme + 3;
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    std::string redacted = url.substr(0, start);
    for (size_t server = start; server <= end;) {
        size_t comma = url.find(',', server);
        if (comma == std::string::npos || comma > end) comma = end;
        const std::string part = url.substr(server, comma - server);
        const size_t at = part.rfind('@');
        const size_t colon = part.find(':');
        if (at == std::string::npos)
            redacted += part;
        else if (colon < at)
            redacted += part.substr(0, colon + 1) + BSK_REDACTED + part.substr(at);
        else
            redacted += BSK_REDACTED + part.substr(at);
        if (comma == end) break;
        redacted += ',';
        server = comma + 1;
    }
    return redacted + url.substr(end);
}

// `text` as bskRedactUrl shows it, and, when that finds no user information
// to hide but the text holds an '@' (too malformed for a URL, or a JSON value
// that quotes one), everything before its last '@' hidden: a refused value
// may still carry a password.
inline std::string bskRedactText(const std::string &text)
{
    std::string shown = bskRedactUrl(text);
    if (shown != text || text.find('@') == std::string::npos) return shown;
    return BSK_REDACTED + text.substr(text.rfind('@'));
}
