/*
 * Decides whether a WebSocket client may connect, by the token it presents. The token is taken
 * from a Bearer header or, failing that, from the query of the request's target, and then its
 * SHA-256 digest is compared with that of each configured token. The functions share no state, and
 * the verdict tells a missing token from a wrong one.
 */
#include "bsk-websocket-auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace {

using Digest = std::array<unsigned char, 32>;

// SHA-256 of `text` into `digest`; false should the library fail.
bool DigestOf(const std::string &text, Digest &digest)
{
    unsigned int size = 0;
    return EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) == 1 &&
           size == digest.size();
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The credentials of a Bearer header; none for another scheme.
std::optional<std::string> BearerCredentials(const std::string &value)
{
    static const std::string scheme = "bearer";
    size_t at = 0;
    while (at < value.size() && IsBlank(value[at])) at++;
    // Also ensures that value[at] exists once the scheme is skipped: "Bearer" alone ends here,
    // while "Bearer " goes on and yields an empty string, not nullopt.
    if (value.size() - at <= scheme.size()) return std::nullopt;
    for (size_t i = 0; i < scheme.size(); i++)
        if (std::tolower(static_cast<unsigned char>(value[at + i])) != scheme[i])
            return std::nullopt;
    at += scheme.size();
    if (! IsBlank(value[at])) return std::nullopt;
    while (at < value.size() && IsBlank(value[at])) at++;
    size_t end = value.size();
    while (end > at && IsBlank(value[end - 1])) end--;
    return value.substr(at, end - at);
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string PercentDecoded(const std::string &text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        // An escape needs two characters after the '%', so a cut-off "%4" stays as it is, as does
        // "%zz". "%41" gives 4 * 16 + 1 = 65, 'A'.
        const int high = text[i] == '%' && i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
        const int low = high >= 0 ? HexValue(text[i + 2]) : -1;
        if (low < 0) {
            decoded += text[i];
            continue;
        }
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

// The raw value of the first "token" parameter of the query of `target`.
std::optional<std::string> QueryToken(const std::string &target)
{
    const size_t question = target.find('?');
    if (question == std::string::npos) return std::nullopt;
    const size_t end = std::min(target.find('#', question), target.size());
    // For "/ws?a=1&token=xy#f", end is 16, the '#'. The first pass covers 4 to 7, the second
    // starts at 8 and returns the two characters from 14, "xy".
    for (size_t start = question + 1; start <= end;) {
        size_t amp = target.find('&', start);
        if (amp == std::string::npos || amp > end) amp = end;
        if (target.compare(start, 6, "token=") == 0 && start + 6 <= amp)
            return target.substr(start + 6, amp - start - 6);
        start = amp + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> bskWebSocketPresentedToken(const std::string *authorization,
    const std::string &target)
{
    std::optional<std::string> token;
    if (authorization != nullptr) token = BearerCredentials(*authorization);
    if (! token) {
        token = QueryToken(target);
        if (token) token = PercentDecoded(*token);
    }
    // An empty Bearer value ends here too, without the query being tried.
    if (token && token->empty()) return std::nullopt;
    return token;
}

bool bskWebSocketTokenKnown(const std::vector<std::string> &tokens, const std::string &presented)
{
    // A digest that cannot be taken admits no one.
    Digest digest{};
    unsigned known = 0;
    bool failed = ! DigestOf(presented, digest);
    // Runs through all tokens even after a match, and CRYPTO_memcmp takes the same time wherever
    // digests differ, so timing does not tell which token matched or how nearly.
    for (const std::string &token : tokens) {
        Digest expected{};
        // One failure refuses the client whatever matched, since two digests left unfilled would
        // compare equal.
        failed |= ! DigestOf(token, expected);
        known |= static_cast<unsigned>(
            CRYPTO_memcmp(digest.data(), expected.data(), digest.size()) == 0);
    }
    return known != 0 && ! failed;
}

bskWebSocketAuthVerdict bskWebSocketAuthorize(const std::vector<std::string> &tokens,
    const std::string *authorization, const std::string &target)
{
    // With no tokens configured, whatever the client presents is ignored.
    if (tokens.empty()) return BSK_AUTH_GRANTED;
    const std::optional<std::string> presented = bskWebSocketPresentedToken(authorization, target);
    if (! presented) return BSK_AUTH_NO_TOKEN;
    return bskWebSocketTokenKnown(tokens, *presented) ? BSK_AUTH_GRANTED : BSK_AUTH_WRONG_TOKEN;
}
