#include "bsk-websocket-viewer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "bsk-websocket-origin.h"

extern const unsigned char bsk_viewer_page[];
extern const size_t bsk_viewer_page_size;

namespace bskws {

namespace http = boost::beast::http;

namespace {

// "'sha256-...'" of `text`, as a policy names an inline element it allows.
std::string HashSource(std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&encoded[0]), digest,
        static_cast<int>(length));
    encoded.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return "'sha256-" + encoded + "'";
}

// The hash sources of every inline <tag> element of the page, a space
// before each. Taken from the bytes that are served, so that the policy
// cannot disagree with the page whatever is edited in it.
std::string InlineSources(std::string_view page, const std::string &tag)
{
    const std::string open = "<" + tag;
    const std::string close = "</" + tag + ">";
    std::string sources;
    size_t at = 0;
    while ((at = page.find(open, at)) != std::string_view::npos) {
        const size_t after = at + open.size();
        const size_t start = page.find('>', after);
        if (start == std::string_view::npos) break;
        // "<scripts" or "<styles" is not the element.
        if (page[after] != '>' && ! std::isspace(static_cast<unsigned char>(page[after]))) {
            at = after;
            continue;
        }
        const size_t end = page.find(close, start);
        if (end == std::string_view::npos) break;
        sources += " " + HashSource(page.substr(start + 1, end - start - 1));
        at = end + close.size();
    }
    return sources;
}

// A Host header that is a plain host[:port], and so cannot carry another
// directive into the policy.
bool PlainHost(const std::string &host)
{
    const bool plain = std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
               c == '[' || c == ']';
    });
    return plain && ! host.empty() && bskWebSocketOriginValid("http://" + host);
}

}  // namespace

std::string_view ViewerPage()
{
    return {reinterpret_cast<const char *>(bsk_viewer_page), bsk_viewer_page_size};
}

bool AsksForViewer(const ViewerRequest &request)
{
    if (request.method() != http::verb::get && request.method() != http::verb::head) return false;
    if (boost::beast::websocket::is_upgrade(request)) return false;
    const std::string_view target(request.target().data(), request.target().size());
    return target.substr(0, target.find('?')) == "/";
}

std::string ViewerPolicy(const std::string &host, bool tls)
{
    // Computed once: the page does not change while the library is loaded.
    static const std::string scripts = InlineSources(ViewerPage(), "script");
    static const std::string styles = InlineSources(ViewerPage(), "style");
    std::string connect = "'self'";
    if (PlainHost(host)) connect += (tls ? " wss://" : " ws://") + host;
    return "default-src 'none'; script-src" + scripts + "; style-src" + styles + "; connect-src " +
           connect + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

ViewerResponse MakeViewerResponse(const ViewerRequest &request, bool tls, const std::string &server)
{
    ViewerResponse response(http::status::ok, request.version());
    response.set(http::field::server, server);
    response.set(http::field::content_type, "text/html; charset=utf-8");
    auto host = request.find(http::field::host);
    response.set("Content-Security-Policy",
        ViewerPolicy(host != request.end() ? std::string(host->value()) : std::string(), tls));
    response.set("X-Content-Type-Options", "nosniff");
    response.set(http::field::cache_control, "no-store");
    response.set("Referrer-Policy", "no-referrer");
    response.set(http::field::x_frame_options, "DENY");
    response.keep_alive(false);
    const std::string_view page = ViewerPage();
    if (request.method() == http::verb::head) {
        response.content_length(page.size());
        return response;
    }
    response.body() = http::span_body<const char>::value_type(page.data(), page.size());
    response.prepare_payload();
    return response;
}

}  // namespace bskws
