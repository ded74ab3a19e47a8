// The engine's request parser: Beast's, with the head rules that Beast leaves lenient applied to
// each header field as it is parsed. A request that another server in front of or behind the
// gateway might read differently is refused rather than read one way:
//   - a field continued on the next line (obs-fold: a line that begins with a blank or a tab),
//     in any field: Beast would join the lines (and honour a folded "chunked");
//   - a Host that is not a host with an optional port (RFC 3986: a bracketed IP literal, or a
//     name of unreserved characters, %HH escapes and sub-delimiters; then ":" and digits). An
//     empty Host is a valid one;
//   - a request framed as chunked (chunked its last coding) whose Transfer-Encoding also names
//     another coding, which is not understood ("gzip, chunked"): the parse fails at the end of
//     the head and not_implemented() tells the session to answer 501. (A Transfer-Encoding
//     whose last coding is not chunked leaves the body's length unknown: the session refuses
//     that with 400, whatever the codings.)
// A field that breaks a rule fails the parse with http::error::bad_value, which the session
// answers like any other malformed request.
//
// Internal to the engine. Thread safety: a parser is used by one thread at a time, as Beast's.
#pragma once

#include <boost/beast/http.hpp>
#include <string_view>

namespace kelpwave::web::internal {

namespace strict {

// Whether the field whose name ends at `name_end` (on its ":", in the buffer being parsed) goes
// on in an obs-fold. Reads the raw head up to the first line end after the name and the byte
// after that line end, which Beast has already looked at.
bool Folded(const char* name_end);
// Whether `value` is a valid Host: empty, or a host and an optional port.
bool ValidHost(std::string_view value);
// Whether every coding a Transfer-Encoding value lists is chunked (empty elements are skipped).
bool OnlyChunked(std::string_view value);

}  // namespace strict

template <class Body, class Allocator>
class StrictParser : public boost::beast::http::request_parser<Body, Allocator> {
  using Base = boost::beast::http::request_parser<Body, Allocator>;

 public:
  using Base::Base;

  // The parse failed on a Transfer-Encoding with a coding that is not understood.
  bool not_implemented() const { return not_implemented_; }

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    namespace http = boost::beast::http;
    const std::string_view v(value.data(), value.size());
    if (strict::Folded(name_string.data() + name_string.size())) {
      ec = http::error::bad_value;
      return;
    }
    if (name == http::field::host && !strict::ValidHost(v)) {
      ec = http::error::bad_value;
      return;
    }
    if (name == http::field::transfer_encoding && !strict::OnlyChunked(v)) unknown_coding_ = true;
    this->get().insert(name, name_string, value);
  }
  void on_header_impl(boost::beast::error_code& ec) override {
    ec = {};
    if (unknown_coding_ && this->chunked()) {
      not_implemented_ = true;
      ec = boost::beast::http::error::bad_transfer_encoding;
    }
  }

  bool unknown_coding_ = false;  // a Transfer-Encoding names another coding than chunked
  bool not_implemented_ = false;
};

}  // namespace kelpwave::web::internal
