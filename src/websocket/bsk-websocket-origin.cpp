/*
 * Judges the origin a WebSocket client offers, either against a configured list or as that of the
 * server's own page. Both checks compare origins through Normalise, so that spellings differing in
 * letter case or in a written default port are equal. SplitAuthority does the splitting of host
 * and port for the validity check, for Normalise and for the Host header alike.
 * bskWebSocketOwnOrigin believes a Host header only after NamesLocalEnd has matched it to the
 * address and port reached.
 */
#include "bsk-websocket-origin.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

bool IsSchemeCharacter(char c)
{
    // The cast matters: the <cctype> functions are undefined for a negative char, which a byte
    // above 0x7f can be.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Characters that would place a path, query, fragment or user name after the
// host; browsers never send them in an origin.
bool IsHostCharacter(char c)
{
    return std::isgraph(static_cast<unsigned char>(c)) && c != '/' && c != '?' && c != '#' &&
           c != '@' && c != '\\';
}

bool IsPort(const std::string &text)
{
    // Five digits at most keep strtoul far from overflow, and let NamesLocalEnd call std::stoul on
    // an accepted port without it throwing.
    if (text.empty() || text.size() > 5) return false;
    if (! std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    unsigned long port = std::strtoul(text.c_str(), nullptr, 10);
    return port >= 1 && port <= 65535;
}

// Splits "host[:port]", where the host may be a bracketed IPv6 literal.
bool SplitAuthority(const std::string &authority, std::string &host, std::string &port)
{
    size_t host_end = 0;
    if (! authority.empty() && authority[0] == '[') {
        host_end = authority.find(']');
        if (host_end == std::string::npos) return false;
        // The brackets stay part of the host: "[::1]:8080" gives "[::1]" and "8080".
        host_end++;
    }
    else {
        // The first colon ends the host, so an IPv6 address without brackets fails: "::1" gives an
        // empty host and the port ":1", which IsPort refuses.
        host_end = authority.find(':');
        if (host_end == std::string::npos) host_end = authority.size();
    }
    host = authority.substr(0, host_end);
    if (host_end == authority.size()) {
        port.clear();
        return true;
    }
    // Only a port may follow the closing bracket; "[::1]x" is refused.
    if (authority[host_end] != ':') return false;
    port = authority.substr(host_end + 1);
    // A colon with nothing after it is refused too, since IsPort takes no empty text.
    return IsPort(port);
}

std::string Lower(std::string text)
{
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The comparable form of a valid origin: lower case, no default port.
std::string Normalise(const std::string &origin)
{
    std::string text = Lower(origin);
    const size_t scheme_end = text.find("://");
    // "null" ends here, as does any text without a scheme; what cannot be split is also compared
    // whole, in lower case.
    if (scheme_end == std::string::npos) return text;
    const std::string scheme = text.substr(0, scheme_end);
    std::string host, port;
    if (! SplitAuthority(text.substr(scheme_end + 3), host, port)) return text;
    const bool is_default = (port == "80" && (scheme == "http" || scheme == "ws")) ||
                            (port == "443" && (scheme == "https" || scheme == "wss"));
    return is_default || port.empty() ? scheme + "://" + host : scheme + "://" + host + ":" + port;
}

// The bytes of a numeric address (IPv6 in brackets or not); empty for a name.
std::string AddressBytes(std::string text)
{
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    unsigned char bytes[16];
    // The length of the result tells the families apart, 4 bytes or 16, and different spellings of
    // one IPv6 address give the same bytes.
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1)
        return std::string(reinterpret_cast<char *>(bytes), 4);
    if (inet_pton(AF_INET6, text.c_str(), bytes) == 1)
        return std::string(reinterpret_cast<char *>(bytes), 16);
    return std::string();
}

bool IsLoopback(const std::string &bytes)
{
    static const std::string IPV6_LOOPBACK(15, '\0');
    return (bytes.size() == 4 && bytes[0] == 127) || bytes == IPV6_LOOPBACK + '\1';
}

// True when the Host header `host` names the address and port the client reached.
bool NamesLocalEnd(const std::string &host, bool tls, const std::string &local_address,
    unsigned local_port)
{
    if (host.empty() || ! std::all_of(host.begin(), host.end(), IsHostCharacter)) return false;
    std::string name, port;
    if (! SplitAuthority(host, name, port)) return false;
    // A Host without a port means the default of the scheme in use, so "localhost" matches local
    // port 443 under TLS and 80 without it.
    const unsigned long reached = port.empty() ? (tls ? 443 : 80) : std::stoul(port);
    if (reached != local_port) return false;
    const std::string local = AddressBytes(local_address);
    if (local.empty()) return false;
    const std::string named = AddressBytes(name);
    // The one name accepted is "localhost", and only on a loopback connection; any other name is
    // refused, as nothing here can tell whom it belongs to. Addresses are compared as bytes, not
    // as text.
    return named.empty() ? Lower(name) == "localhost" && IsLoopback(local) : named == local;
}

}  // namespace

bool bskWebSocketOriginValid(const std::string &entry)
{
    if (entry == "*" || entry == "null") return true;
    const size_t scheme_end = entry.find("://");
    // Refusing an empty scheme also means that entry[0] below is a character of the scheme.
    if (scheme_end == 0 || scheme_end == std::string::npos) return false;
    if (! std::isalpha(static_cast<unsigned char>(entry[0])) ||
        ! std::all_of(entry.begin(), entry.begin() + static_cast<long>(scheme_end),
            IsSchemeCharacter))
        return false;

    const std::string authority = entry.substr(scheme_end + 3);
    if (! std::all_of(authority.begin(), authority.end(), IsHostCharacter)) return false;
    std::string host, port;
    return SplitAuthority(authority, host, port) && ! host.empty() && host != "[]";
}

bool bskWebSocketOriginAllowed(const std::vector<std::string> &allowed, const std::string *origin)
{
    // A null `origin` passes whatever the list holds; with an empty list, nothing else does.
    if (origin == nullptr) return true;
    const std::string offered = Normalise(*origin);
    return std::any_of(allowed.begin(), allowed.end(),
        [&](const std::string &entry) { return entry == "*" || Normalise(entry) == offered; });
}

bool bskWebSocketOwnOrigin(const std::string &origin, const std::string &host, bool tls,
    const std::string &local_address, unsigned local_port)
{
    // Origin and Host agreeing is not enough: a page loaded under a foreign name that resolves to
    // this address would send a matching pair.
    if (! NamesLocalEnd(host, tls, local_address, local_port)) return false;
    return Normalise(origin) == Normalise((tls ? "https://" : "http://") + host);
}
