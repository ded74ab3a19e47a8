// A one-request HTTP/1.1 client for tests: a fresh connection to "host:port" or to a unix
// socket path, the request written (with a body when one is given), the reply read whole.
// Every read is bounded (10 s).
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelpwave::test_support {

using Reply = boost::beast::http::response<boost::beast::http::string_body>;
using RequestHeaders = std::vector<std::pair<std::string, std::string>>;

namespace detail {

template <class Socket>
Reply Exchange(Socket& sock, const std::string& addr, const std::string& method, const std::string& target,
               const RequestHeaders& headers, const std::string& body) {
  namespace http = boost::beast::http;
  Reply reply;
  timeval tv{10, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, addr[0] == '/' ? "localhost" : addr);
  for (const auto& [k, v] : headers) req.insert(k, v);
  if (!body.empty()) {
    req.body() = body;
    req.prepare_payload();
  }
  boost::system::error_code ec;
  http::write(sock, req, ec);
  boost::beast::flat_buffer buf;
  if (!ec) http::read(sock, buf, reply, ec);
  if (ec) ADD_FAILURE() << method << " " << target << ": " << ec.message();
  return reply;
}

}  // namespace detail

// The reply to one request; a failure of the test (and an empty reply) when the exchange fails.
inline Reply Fetch(const std::string& addr, const std::string& method, const std::string& target,
                   const RequestHeaders& headers = {}, const std::string& body = {}) {
  namespace asio = boost::asio;
  asio::io_context io;
  boost::system::error_code ec;
  if (!addr.empty() && addr[0] == '/') {
    asio::local::stream_protocol::socket sock(io);
    sock.connect(asio::local::stream_protocol::endpoint(addr), ec);
    if (ec) {
      ADD_FAILURE() << "connect " << addr << ": " << ec.message();
      return {};
    }
    return detail::Exchange(sock, addr, method, target, headers, body);
  }
  asio::ip::tcp::socket sock(io);
  size_t colon = addr.rfind(':');
  sock.connect(asio::ip::tcp::endpoint(asio::ip::make_address(addr.substr(0, colon)),
                                       static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))),
               ec);
  if (ec) {
    ADD_FAILURE() << "connect " << addr << ": " << ec.message();
    return {};
  }
  return detail::Exchange(sock, addr, method, target, headers, body);
}

// Whether a unix socket at `path` accepts a connection within `limit`.
inline bool AwaitUnixSocket(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  namespace asio = boost::asio;
  auto until = std::chrono::steady_clock::now() + limit;
  asio::io_context io;
  while (std::chrono::steady_clock::now() < until) {
    asio::local::stream_protocol::socket sock(io);
    boost::system::error_code ec;
    sock.connect(asio::local::stream_protocol::endpoint(path), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace kelpwave::test_support
