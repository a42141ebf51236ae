// ParseURL on any text: it reports only through its status, and what it
// splits out is taken from the text as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bsk-url.h"

namespace {

void Check(bool holds)
{
    if (! holds) std::abort();
}

bool IsLowerScheme(const std::string &scheme)
{
    for (unsigned char c : scheme)
        if (! ((c >= 'a' && c <= 'z') || c == '+' || c == '-' || c == '.')) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string url(reinterpret_cast<const char *>(data), size);
    const ParseURL parsed = ParseURL::parseURL(url);
    const std::string text = url.substr(0, url.find('\0'));

    switch (parsed.status) {
    case ParseURL::STATUS_OK: break;
    case ParseURL::STATUS_NO_COLON:
    case ParseURL::STATUS_BAD_SCHEME:
    case ParseURL::STATUS_NO_SLASHES:
    case ParseURL::STATUS_BAD_AUTHORITY_END:
        for (const std::string *part : {&parsed.scheme, &parsed.host, &parsed.port, &parsed.path,
                 &parsed.query, &parsed.fragment, &parsed.username, &parsed.password})
            Check(part->empty());
        return 0;
    default: Check(false);
    }

    // Split: "scheme://" opens the text, and every component stands in it.
    Check(IsLowerScheme(parsed.scheme));
    Check(text.size() >= parsed.scheme.size() + 3);
    Check(text.compare(parsed.scheme.size(), 3, "://") == 0);
    for (const std::string *part : {&parsed.host, &parsed.port, &parsed.path, &parsed.query,
             &parsed.fragment, &parsed.username, &parsed.password})
        Check(text.find(*part) != std::string::npos);
    Check(parsed.path.empty() || parsed.path[0] == '/');
    Check(parsed.path.find_first_of("?#") == std::string::npos);
    Check(parsed.query.find('#') == std::string::npos);
    // The components never add up to more than the text.
    const size_t total = parsed.scheme.size() + parsed.host.size() + parsed.port.size() +
                         parsed.path.size() + parsed.query.size() + parsed.fragment.size() +
                         parsed.username.size() + parsed.password.size();
    Check(total <= text.size());
    return 0;
}
