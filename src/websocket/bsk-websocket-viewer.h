// The viewer page that a ws or wss channel serves to a browser asking for
// "/" without an upgrade, so that a person needs nothing but the channel's
// address: its bytes (examples/viewer.html, built into the library) and the
// answer that carries them, with headers that let the page do no more than
// show the channel that served it.
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/span_body.hpp>

namespace bskws {

using ViewerRequest = boost::beast::http::request<boost::beast::http::empty_body>;
// The body refers to the page's bytes, which live as long as the library.
using ViewerResponse = boost::beast::http::response<boost::beast::http::span_body<const char>>;

// The page, byte for byte as examples/viewer.html was when the library was built.
std::string_view ViewerPage();

// True for a GET or HEAD of the path "/" (any query) that asks for no
// upgrade: a browser opening the channel's address.
bool AsksForViewer(const ViewerRequest &request);

// The Content-Security-Policy of the page: its own inline scripts and styles
// by their hashes, and no connection but a WebSocket to `host` (the
// request's Host header; left out when it is no plain host[:port]) over ws,
// or wss when `tls`. 'self' alone does not cover a WebSocket in every
// browser.
std::string ViewerPolicy(const std::string &host, bool tls);

// The answer to `request` (which AsksForViewer): 200 with the page (its
// headers alone for HEAD), never cached, never framed, closing the
// connection. `server` is the Server header.
ViewerResponse MakeViewerResponse(const ViewerRequest &request, bool tls,
    const std::string &server);

}  // namespace bskws
