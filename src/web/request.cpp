#include <fmt/format.h>

#include <array>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <cstring>

#include "types/format.h"
#include "types/reflect.h"
#include "web/exchange.h"

namespace kelpwave::web {

namespace {

// Beast keeps a field's length in 16 bits and throws beyond that.
constexpr size_t kFieldLimit = 65535 - 2;

bool Safe(std::string_view s) {
  if (s.size() > kFieldLimit) return false;
  size_t i = 0;
  for (; s.size() - i >= 8; i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (types::HasByte8(w, '\r') || types::HasByte8(w, '\n') || types::HasByte8(w, '\0')) return false;
  }
  for (; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n' || s[i] == '\0') return false;
  }
  return true;
}

// The characters of an HTTP token: visible ASCII except the separators.
constexpr std::array<bool, 256> kTokenChar = [] {
  std::array<bool, 256> t{};
  for (int c = 33; c < 127; ++c) t[c] = true;
  for (char c : std::string_view("()<>@,;:\\\"/[]?={}")) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

bool IsToken(std::string_view s) {
  if (s.empty() || s.size() > kFieldLimit) return false;
  for (unsigned char c : s) {
    if (!kTokenChar[c]) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Values(const internal::Fields& f, std::string_view name) {
  std::vector<std::string_view> out;
  auto range = f.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) out.emplace_back(it->value().data(), it->value().size());
  return out;
}

std::string_view First(const internal::Fields& f, std::string_view name) {
  auto it = f.find(name);
  if (it == f.end()) return {};
  return {it->value().data(), it->value().size()};
}

}  // namespace

// ---- Args, Cookie ----

const std::string* Args::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (k == name) return &v;
  }
  return nullptr;
}

void Args::Add(std::string name, std::string value) {
  if (!Has(name)) items_.emplace_back(std::move(name), std::move(value));
}

std::string Cookie::String() const {
  std::string s = Name + "=" + Value;
  if (!Path.empty()) s += "; Path=" + Path;
  if (!Domain.empty()) s += "; Domain=" + Domain;
  if (!Expires.empty()) s += "; Expires=" + Expires;
  if (MaxAge > 0) s += fmt::format("; Max-Age={}", MaxAge);
  if (MaxAge < 0) s += "; Max-Age=0";
  if (HttpOnly) s += "; HttpOnly";
  if (Secure) s += "; Secure";
  if (!SameSite.empty()) s += "; SameSite=" + SameSite;
  return s;
}

// ---- Response ----

int Response::Status() const { return static_cast<int>(x_->res.result_int()); }
void Response::SetStatus(int code) {
  if (code < 100 || code > 999) code = 500;
  x_->res.result(static_cast<unsigned>(code));
}

std::string_view Response::Header(std::string_view name) const { return First(x_->res, name); }
std::vector<std::string_view> Response::HeaderValues(std::string_view name) const { return Values(x_->res, name); }

bool Response::SetHeader(std::string_view name, std::string_view value) {
  if (!IsToken(name) || !Safe(value)) return false;
  x_->res.set(name, value);
  return true;
}

bool Response::SetContentType(std::string_view value) {
  if (!Safe(value)) return false;
  x_->res.set(internal::http::field::content_type, value);
  return true;
}

bool Response::AddHeader(std::string_view name, std::string_view value) {
  if (!IsToken(name) || !Safe(value)) return false;
  x_->res.insert(name, value);
  return true;
}

void Response::DelHeader(std::string_view name) { x_->res.erase(name); }

bool Response::SetCookie(const web::Cookie& cookie) {
  if (!IsToken(cookie.Name)) return false;
  std::string v = cookie.String();
  if (!Safe(v)) return false;
  x_->res.insert(internal::http::field::set_cookie, v);
  return true;
}

std::string_view Response::Body() const { return x_->res.body(); }
void Response::SetBody(std::string body) { x_->res.body() = std::move(body); }
void Response::Write(std::string_view data) { x_->res.body().append(data); }

void Response::Reset() {
  auto& r = x_->res;
  // Nothing set yet (the usual case for a 404): no fields to free and make again.
  if (r.result_int() == 200 && r.begin() == r.end() && r.body().empty()) return;
  x_->ResetResponse();
}

// ---- Request ----

std::string_view Request::Method() const {
  auto m = x_->req.method_string();
  return {m.data(), m.size()};
}
const std::string& Request::Path() const { return x_->path; }
std::string_view Request::RequestURI() const {
  auto t = x_->req.target();
  return {t.data(), t.size()};
}
std::string_view Request::RawQuery() const { return x_->raw_query; }
unsigned Request::Version() const { return x_->req.version(); }
std::string_view Request::Header(std::string_view name) const { return First(x_->req, name); }
std::vector<std::string_view> Request::HeaderValues(std::string_view name) const { return Values(x_->req, name); }
bool Request::HasHeader(std::string_view name) const { return x_->req.find(name) != x_->req.end(); }
std::string_view Request::Body() const { return x_->req.body(); }
const std::string& Request::RemoteAddr() const { return x_->remote; }

types::Result<const Args*> Request::QueryArgs() {
  if (!x_->query_done) {
    x_->query_done = true;
    if (!internal::ParseArgs(x_->raw_query, &x_->query)) x_->query_error = types::Error("invalid query string");
  }
  if (x_->query_error) return x_->query_error;
  return &x_->query;
}

types::Result<const Args*> Request::FormArgs() {
  if (!x_->form_done) {
    x_->form_done = true;
    std::string_view type = Header("Content-Type");
    constexpr std::string_view kForm = "application/x-www-form-urlencoded";
    bool is_form = type.size() >= kForm.size() && boost::beast::iequals(type.substr(0, kForm.size()), kForm);
    if (is_form && !internal::ParseArgs(x_->req.body(), &x_->form)) x_->form_error = types::Error("invalid form body");
  }
  if (x_->form_error) return x_->form_error;
  return &x_->form;
}

const std::string* Request::Cookie(std::string_view name) {
  if (!x_->cookies_done) {
    x_->cookies_done = true;
    for (std::string_view line : HeaderValues("Cookie")) {
      while (!line.empty()) {
        size_t semi = line.find(';');
        std::string_view part = Trim(line.substr(0, semi));
        line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
        size_t eq = part.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view n = Trim(part.substr(0, eq));
        std::string_view v = Trim(part.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        if (IsToken(n)) x_->cookies.Add(std::string(n), std::string(v));
      }
    }
  }
  return x_->cookies.Get(name);
}

web::Response& Request::Response() { return x_->response; }

const types::Type* Request::Reflect() {
  static const types::Type* t = types::Record<Request>("Request", "kelpwave/web").Build();
  return t;
}

namespace internal {

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// False on a broken escape, a blank or a control character.
bool PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c <= 0x20 || c == 0x7f) return false;
    if (c != '%') {
      out->push_back(static_cast<char>(c));
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = Hex(in[i + 1]), lo = Hex(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace

bool NormalizePath(std::string_view target, std::string* path, std::string_view* raw_query) {
  if (target == "*") {  // OPTIONS *
    *path = "*";
    *raw_query = {};
    return true;
  }
  // The query is everything after the first "?" (a fragment, which no client sends, is cut).
  size_t qmark = target.find('?');
  std::string_view before = target.substr(0, qmark);
  std::string_view query = qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);
  query = query.substr(0, query.find('#'));
  before = before.substr(0, before.find('#'));
  *raw_query = query;
  std::string_view encoded_path = before;
  std::string absolute;
  if (!before.empty() && before.front() != '/') {
    // Absolute form ("http://host/x"): the library checks it and finds the path. It is given
    // its own terminated copy: it reads up to a NUL.
    absolute.assign(before);
    auto parsed = boost::urls::parse_uri(boost::core::string_view(absolute.data(), absolute.size()));
    if (!parsed) return false;
    auto p = parsed->encoded_path();
    encoded_path = std::string_view(p.data(), p.size());
  }
  std::string decoded;
  if (!PercentDecode(encoded_path, &decoded)) return false;
  if (decoded.empty()) {
    *path = "/";
    return true;
  }
  if (decoded.front() != '/') {
    *path = std::move(decoded);
    return true;
  }
  // Nothing to collapse or resolve (the usual case): the decoded path is the answer.
  if (decoded.find("//") == std::string::npos && decoded.find("/.") == std::string::npos) {
    *path = std::move(decoded);
    return true;
  }
  std::string out;
  out.reserve(decoded.size());
  std::string_view rest(decoded);
  bool trailing = false;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the slash
    size_t next = rest.find('/');
    std::string_view seg = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    bool last = rest.empty();
    if (seg.empty() || seg == ".") {
      trailing = last;
      continue;
    }
    if (seg == "..") {
      // Drops the last segment written, if any.
      if (size_t cut = out.rfind('/'); cut != std::string::npos) out.resize(cut);
      trailing = last;
      continue;
    }
    out += '/';
    out += seg;
    trailing = false;
  }
  if (out.empty() || trailing) out += '/';
  *path = std::move(out);
  return true;
}

bool ParseArgs(std::string_view text, Args* out) {
  if (text.empty()) return true;
  // The library reads up to a NUL: give it a terminated copy.
  std::string copy(text);
  boost::core::string_view view(copy.data(), copy.size());
  if (!boost::urls::parse_query(view)) return false;
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  try {
    // From the text: the library ships no copy-with-options constructor.
    boost::urls::params_view params(view, opt);
    for (auto p : params) {
      if (p.key.empty() && !p.has_value) continue;
      out->Add(std::string(p.key), p.has_value ? std::string(p.value) : std::string());
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool Exchange::Start(RequestMessage&& message) {
  req = std::move(message);
  auto t = req.target();
  return NormalizePath({t.data(), t.size()}, &path, &raw_query);
}

}  // namespace internal
}  // namespace kelpwave::web
