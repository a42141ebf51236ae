#include "bsk-url.h"

#include <algorithm>

namespace {

bool IsSchemeChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' || c == '.';
}

// The scheme is lower-cased only after every byte has been accepted, so the
// locale never matters.
bool TakeScheme(const std::string &text, size_t colon, std::string &scheme)
{
    scheme.assign(text, 0, colon);
    for (char &c : scheme) {
        if (! IsSchemeChar(c)) return false;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return true;
}

// Returns where the host starts. The look-ahead for "@" stops only at "/" or
// the end, so an "@" after a "?" or "#" still marks user information.
size_t TakeUserInfo(const std::string &text, size_t start, ParseURL &url)
{
    const size_t at = text.find('@', start);
    if (at == std::string::npos || at > text.find('/', start)) return start;

    const size_t stop = text.find_first_of(":@", start);
    url.username.assign(text, start, stop - start);
    if (text[stop] != ':') return stop + 1;

    const size_t password_end = text.find('@', stop + 1);
    url.password.assign(text, stop + 1, password_end - stop - 1);
    return password_end + 1;
}

// Returns the position after the host. A bracketed host keeps its brackets
// and runs to the end of the text when the closing one is missing.
size_t TakeHost(const std::string &text, size_t start, ParseURL &url)
{
    size_t end;
    if (start < text.size() && text[start] == '[') {
        end = text.find(']', start);
        end = end == std::string::npos ? text.size() : end + 1;
    }
    else {
        end = text.find_first_of("/:", start);
        if (end == std::string::npos) end = text.size();
    }
    url.host.assign(text, start, end - start);
    return end;
}

// Splits "/path?query#fragment" starting at the slash at `start`.
void TakePath(const std::string &text, size_t start, ParseURL &url)
{
    const size_t path_end = text.find_first_of("?#", start);
    url.path.assign(text, start, path_end - start);
    if (path_end == std::string::npos) return;

    if (text[path_end] == '#') {
        url.fragment.assign(text, path_end + 1, std::string::npos);
        return;
    }
    const size_t query_end = text.find('#', path_end + 1);
    url.query.assign(text, path_end + 1, query_end - path_end - 1);
    if (query_end != std::string::npos) url.fragment.assign(text, query_end + 1, std::string::npos);
}

ParseURL Failure(int32_t status)
{
    ParseURL url;
    url.status = status;
    return url;
}

}  // namespace

ParseURL ParseURL::parseURL(const std::string &url_text)
{
    // An embedded NUL ends the text, as it would for a C string.
    const std::string text = url_text.substr(0, url_text.find('\0'));
    ParseURL url;

    const size_t colon = text.find(':');
    if (colon == std::string::npos) return Failure(STATUS_NO_COLON);
    if (! TakeScheme(text, colon, url.scheme)) return Failure(STATUS_BAD_SCHEME);
    if (text.compare(colon + 1, 2, "//") != 0) return Failure(STATUS_NO_SLASHES);

    size_t pos = TakeUserInfo(text, colon + 3, url);
    pos = TakeHost(text, pos, url);
    if (pos < text.size() && text[pos] == ':') {
        const size_t port_end = std::min(text.find('/', pos + 1), text.size());
        url.port.assign(text, pos + 1, port_end - pos - 1);
        pos = port_end;
    }
    if (pos == text.size()) return url;
    if (text[pos] != '/') return Failure(STATUS_BAD_AUTHORITY_END);

    TakePath(text, pos, url);
    return url;
}
