#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <bit>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <cstring>
#include <random>

#include "types/bytes.h"
#include "types/format.h"
#include "types/reflect.h"
#include "web/exchange.h"

namespace kelpwave::web {

namespace {

// Beast keeps a field's length in 16 bits and throws beyond that.
constexpr size_t kFieldLimit = 65535 - 2;

using types::Load4;
using types::Load8;
using types::LoadShort;

bool Unsafe(uint64_t w) { return types::HasByte8(w, '\r') || types::HasByte8(w, '\n') || types::HasByte8(w, '\0'); }

// Eight bytes at a time, the last word overlapping the one before; a short value is one word.
bool Safe(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  if (n > kFieldLimit) return false;
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      if (Unsafe(Load8(p + i))) return false;
    }
    return n % 8 == 0 || !Unsafe(Load8(p + n - 8));
  }
  if (n >= 4) return !Unsafe(LoadShort(p, n));
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '\r' || p[i] == '\n' || p[i] == '\0') return false;
  }
  return true;
}

bool IsToken(std::string_view s) { return !s.empty() && s.size() <= kFieldLimit && types::AllTokenChars(s); }

std::string_view Trim(std::string_view s) { return types::TrimSpaceTab(s); }

// Header names compare without regard to case. Eight bytes at a time, as Safe reads them: a
// byte that differs in more than the case bit settles it. Names alike but for case bits (usually
// identical) are compared character by character only when some bit differs, since a case bit
// only counts between letters.
bool SameNameOfSize(const char* p, const char* q, size_t n) {
  constexpr uint64_t kCase = 0x2020202020202020ull;
  uint64_t differ = 0;
  auto alike = [&differ](uint64_t x) {
    differ |= x;
    return (x & ~kCase) == 0;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      if (!alike(Load8(p + i) ^ Load8(q + i))) return false;
    }
    if (n % 8 != 0 && !alike(Load8(p + n - 8) ^ Load8(q + n - 8))) return false;
  } else if (n >= 4) {
    if (!alike(LoadShort(p, n) ^ LoadShort(q, n))) return false;
  } else {
    for (size_t i = 0; i < n; ++i) {
      if (!alike(static_cast<unsigned char>(p[i] ^ q[i]))) return false;
    }
  }
  return differ == 0 || boost::beast::iequals({p, n}, {q, n});
}
// Most names differ in size: that much is settled inline.
inline bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && SameNameOfSize(a.data(), b.data(), a.size());
}

template <class Field>
std::string_view NameOf(const Field& f) {
  auto n = f.name_string();
  return {n.data(), n.size()};
}
template <class Field>
std::string_view ValueOf(const Field& f) {
  auto v = f.value();
  return {v.data(), v.size()};
}

// Lookups in a request's fields (or a reply's lines) walk their list, which the header limit
// keeps short, rather than Beast's tree of them: its case-blind ordering compares long names
// (all the Access-Control-* ones) character by character at every node. Fields of one name are
// kept together, in the order they came.
template <class Fields>
typename Fields::const_iterator Find(const Fields& f, std::string_view name) {
  auto it = f.begin();
  while (it != f.end() && !SameName(NameOf(*it), name)) ++it;
  return it;
}

template <class Fields>
std::vector<std::string_view> Values(const Fields& f, std::string_view name) {
  std::vector<std::string_view> out;
  for (auto it = Find(f, name); it != f.end() && SameName(NameOf(*it), name); ++it) out.push_back(ValueOf(*it));
  return out;
}

template <class Fields>
std::string_view First(const Fields& f, std::string_view name) {
  auto it = Find(f, name);
  return it == f.end() ? std::string_view() : ValueOf(*it);
}

// Beast's field for a header name, as its string_to_field finds it, at a fraction of the cost
// (every header line a handler sets looks one up): a name is hashed eight bytes at a time with
// its letters folded, into a table made once from Beast's own names.
class FieldIndex {
 public:
  FieldIndex() {
    for (unsigned i = 1; i <= static_cast<unsigned>(internal::http::field::xref); ++i) {
      auto s = internal::http::to_string(static_cast<internal::http::field>(i));
      std::string_view name(s.data(), s.size());
      if (Find(name) != internal::http::field::unknown) continue;  // the first of a name wins, as in Beast
      names_[i] = name;
      longest_ = std::max(longest_, name.size());
      size_t slot = Hash(name);
      while (slots_[slot] != 0) slot = (slot + 1) & kMask;
      slots_[slot] = static_cast<uint16_t>(i);
    }
  }

  internal::http::field Find(std::string_view name) const {
    if (name.size() > longest_ || name.empty()) return internal::http::field::unknown;
    for (size_t slot = Hash(name);; slot = (slot + 1) & kMask) {
      uint16_t i = slots_[slot];
      if (i == 0) return internal::http::field::unknown;
      if (SameName(name, names_[i])) return static_cast<internal::http::field>(i);
    }
  }

  static const FieldIndex& Get() {
    static const FieldIndex index;
    return index;
  }

 private:
  static constexpr size_t kBits = 10;  // over twice as many slots as names
  static constexpr size_t kMask = (size_t{1} << kBits) - 1;
  static constexpr size_t kNames = static_cast<size_t>(internal::http::field::xref) + 1;

  // The top bits of a multiplicative hash over the words Safe and SameName read.
  static size_t Hash(std::string_view s) {
    constexpr uint64_t kFold = 0x2020202020202020ull, kMul = 0x9e3779b97f4a7c15ull;
    const char* p = s.data();
    size_t n = s.size();
    uint64_t h = n * kMul;
    auto mix = [&h](uint64_t w) { h = (h ^ (w | kFold)) * kMul; };
    if (n >= 8) {
      for (size_t i = 0; i + 8 <= n; i += 8) mix(Load8(p + i));
      if (n % 8 != 0) mix(Load8(p + n - 8));
    } else if (n >= 4) {
      mix(LoadShort(p, n));
    } else {
      for (size_t i = 0; i < n; ++i) mix(static_cast<unsigned char>(p[i]));
    }
    return static_cast<size_t>(h >> (64 - kBits));
  }

  std::array<uint16_t, kMask + 1> slots_{};
  std::array<std::string_view, kNames> names_{};
  size_t longest_ = 0;
};

// The field of a header name a handler passes, or false when the name is not a token. A name that
// matches one of Beast's is one.
bool FieldOf(std::string_view name, internal::http::field* f) {
  *f = FieldIndex::Get().Find(name);
  return *f != internal::http::field::unknown || IsToken(name);
}

}  // namespace

// ---- Args, Cookie ----

namespace {

// A keyed hash of a name (one multiply-fold per 16 bytes): without the seed, which is drawn
// once per process, a client cannot tell which names collide.
uint64_t Fold(uint64_t a, uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

uint64_t ArgSeed() {
  static const uint64_t seed = [] {
    std::random_device device;
    return (uint64_t{device()} << 32) ^ device();
  }();
  return seed;
}

// The bytes of a name's last piece of fewer than 16 (all of a short name) as two words.
void Tail(const char* p, size_t n, uint64_t* a, uint64_t* b) {
  if (n >= 8) {
    *a = Load8(p);
    *b = Load8(p + n - 8);
  } else if (n >= 4) {
    *a = Load4(p);
    *b = Load4(p + n - 4);
  } else if (n > 0) {
    *a = uint64_t{static_cast<unsigned char>(p[0])} << 16 | uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
         static_cast<unsigned char>(p[n - 1]);
  }
}

uint64_t NameHash(std::string_view name) {
  constexpr uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull, k2 = 0x8ebc6af09c88c6e3ull;
  const char* p = name.data();
  size_t n = name.size();
  uint64_t a = 0, b = 0;
  // A name of up to eight bytes, the usual one, takes one fold: its length is in the first half.
  if (n <= 8) {
    Tail(p, n, &a, &b);
    return Fold(a ^ k2 ^ n, b ^ ArgSeed() ^ k1);
  }
  uint64_t h = ArgSeed() ^ Fold(n ^ k0, k1);
  while (n >= 16) {
    h = Fold(Load8(p) ^ k1, Load8(p + 8) ^ h);
    p += 16;
    n -= 16;
  }
  Tail(p, n, &a, &b);
  return Fold(a ^ k2 ^ n, b ^ h);
}

}  // namespace

// Inlined: ParseArgs calls it for every piece.
[[gnu::always_inline]] inline size_t Args::Find(std::string_view name, uint64_t hash, size_t* slot) const {
  uint32_t mask = static_cast<uint32_t>(slots_.size() - 1);
  uint32_t tag = static_cast<uint32_t>(hash >> 32) & ~mask;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    uint32_t s = slots_[at];
    if (s == 0) {
      *slot = at;
      return kNone;
    }
    size_t i = (s & mask) - 1;
    if ((s & ~mask) == tag && NameOf(items_[i]) == name) {
      *slot = at;
      return i;
    }
  }
}

uint32_t Args::Entry(uint64_t hash, size_t i) const {
  uint32_t mask = static_cast<uint32_t>(slots_.size() - 1);
  return (static_cast<uint32_t>(hash >> 32) & ~mask) | static_cast<uint32_t>(i + 1);
}

void Args::Rehash(size_t slots) {
  slots_.assign(slots, 0);
  size_t mask = slots - 1;
  for (size_t i = 0; i < items_.size(); ++i) {
    uint64_t hash = NameHash(NameOf(items_[i]));
    size_t at = hash & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = Entry(hash, i);
  }
}

size_t Args::Index(std::string_view name) const {
  if (slots_.empty()) {
    for (size_t i = 0; i < items_.size(); ++i) {
      if (NameOf(items_[i]) == name) return i;
    }
    return kNone;
  }
  size_t slot;
  return Find(name, NameHash(name), &slot);
}

const std::string* Args::Get(std::string_view name) const {
  size_t i = Index(name);
  if (i == kNone) return nullptr;
  auto [at, fresh] = values_.try_emplace(static_cast<uint32_t>(i));
  if (fresh) at->second.assign(ValueOf(items_[i]));
  return &at->second;
}

const std::vector<std::pair<std::string, std::string>>& Args::Items() const {
  // Arguments are only ever appended: the list made before is extended.
  listed_.reserve(items_.size());
  for (size_t i = listed_.size(); i < items_.size(); ++i) listed_.emplace_back(NameOf(items_[i]), ValueOf(items_[i]));
  return listed_;
}

[[gnu::always_inline]] inline bool Args::Insert(const Item& item, uint64_t hash) {
  std::string_view name = NameOf(item);
  // A slot is 32 bits, of a table of at most 2^32 (see OffsetFits for the offsets).
  bool room = items_.size() < (size_t{1} << 31) - 1;
  if (slots_.empty()) {
    if (!room || Index(name) != kNone) return false;
    items_.push_back(item);
    // A quarter full at most while the list stays within the room made for it: a probe then
    // mostly ends at its first slot, which is worth more than the memory a fuller table saves.
    if (items_.size() > kScanned) Rehash(std::clamp<size_t>(std::bit_ceil(items_.capacity()) * 4, 64, size_t{1} << 32));
    return true;
  }
  size_t slot;
  if (!room || Find(name, hash, &slot) != kNone) return false;
  slots_[slot] = Entry(hash, items_.size());
  items_.push_back(item);
  if (items_.size() * 2 > slots_.size()) Rehash(slots_.size() * 2);
  return true;
}

void Args::MoreBytes(size_t n) {
  if (bytes_room_ - bytes_size_ >= n) return;
  size_t room = std::max(bytes_size_ + n, bytes_room_ * 2);
  auto bytes = std::make_unique_for_overwrite<char[]>(room);
  if (bytes_size_ > 0) std::memcpy(bytes.get(), bytes_.get(), bytes_size_);
  bytes_ = std::move(bytes);
  bytes_room_ = room;
}

void Args::Add(std::string_view name, std::string_view value) {
  if (!OffsetFits(bytes_size_ + name.size() + value.size())) return;
  MoreBytes(name.size() + value.size());
  char* at = bytes_.get() + bytes_size_;
  if (!name.empty()) std::memcpy(at, name.data(), name.size());
  if (!value.empty()) std::memcpy(at + name.size(), value.data(), value.size());
  Item item{static_cast<uint32_t>(bytes_size_), static_cast<uint32_t>(name.size()),
            static_cast<uint32_t>(value.size())};
  if (Insert(item, slots_.empty() ? 0 : NameHash(name))) bytes_size_ += name.size() + value.size();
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

std::string_view Response::Header(std::string_view name) const { return First(x_->headers, name); }
std::vector<std::string_view> Response::HeaderValues(std::string_view name) const {
  return Values(x_->headers, name);
}

bool Response::SetHeader(std::string_view name, std::string_view value) {
  internal::http::field f;
  if (!FieldOf(name, &f) || !Safe(value)) return false;
  x_->headers.Set(f, name, value);
  return true;
}

bool Response::SetContentType(std::string_view value) {
  if (!Safe(value)) return false;
  x_->headers.Set(internal::http::field::content_type, "Content-Type", value);
  return true;
}

bool Response::AddHeader(std::string_view name, std::string_view value) {
  internal::http::field f;
  if (!FieldOf(name, &f) || !Safe(value)) return false;
  x_->headers.Add(f, name, value);
  return true;
}

void Response::DelHeader(std::string_view name) { x_->headers.Remove(name); }

bool Response::SetCookie(const web::Cookie& cookie) {
  if (!IsToken(cookie.Name)) return false;
  std::string v = cookie.String();
  if (!Safe(v)) return false;
  x_->headers.Add(internal::http::field::set_cookie, "Set-Cookie", v);
  return true;
}

std::string_view Response::Body() const { return x_->res.body(); }
void Response::SetBody(std::string body) { x_->res.body() = std::move(body); }
void Response::Write(std::string_view data) { x_->res.body().append(data); }

void Response::Reset() {
  auto& r = x_->res;
  // Nothing set yet (the usual case for a 404): nothing to free and make again.
  if (r.result_int() == 200 && x_->headers.empty() && r.body().empty()) return;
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
bool Request::HasHeader(std::string_view name) const { return Find(x_->req, name) != x_->req.end(); }
std::string_view Request::Body() const { return x_->req.body(); }
const std::string& Request::RemoteAddr() const {
  static const std::string kNone;
  return x_->remote ? *x_->remote : kNone;
}

std::string_view Request::ID() const { return x_->ID(); }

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
        if (IsToken(n)) x_->cookies.Add(n, v);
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

// What PercentDecode looks for in a path: blanks and control characters (refused), escapes,
// and slashes (a "//" or "/." may need resolving).
enum : uint8_t { kPlainChar, kRefused, kEscape, kSlash };
constexpr std::array<uint8_t, 256> kPathChar = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c <= 0x20; ++c) t[c] = kRefused;
  t[0x7f] = kRefused;
  t['%'] = kEscape;
  t['/'] = kSlash;
  return t;
}();

// Whether a decoded path holds a "//" or a "/.".
bool NeedsResolving(std::string_view path) {
  for (size_t at = path.find('/'); at != std::string_view::npos && at + 1 < path.size(); at = path.find('/', at + 1)) {
    if (path[at + 1] == '/' || path[at + 1] == '.') return true;
  }
  return false;
}

// Decodes a path into `out`; false on a broken escape, a blank or a control character. One pass
// checks the text and, when it has no escape (the usual path), tells `resolve` and copies it
// whole.
bool PercentDecode(std::string_view in, std::string* out, bool* resolve) {
  bool escaped = false, slash_pair = false;
  for (size_t i = 0; i < in.size(); ++i) {
    switch (kPathChar[static_cast<unsigned char>(in[i])]) {
      case kRefused: return false;
      case kEscape: escaped = true; break;
      case kSlash: slash_pair |= i + 1 < in.size() && (in[i + 1] == '/' || in[i + 1] == '.'); break;
      default: break;
    }
  }
  if (!escaped) {
    out->assign(in);
    *resolve = slash_pair;
    return true;
  }
  out->resize(in.size());  // decoding only shortens
  char* w = out->data();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      *w++ = in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = Hex(in[i + 1]), lo = Hex(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *w++ = static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  out->resize(static_cast<size_t>(w - out->data()));
  *resolve = NeedsResolving(*out);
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
    // its own terminated copy: it reads up to a NUL. A relative path without a scheme
    // ("webapp/x") stays the path, so that routing answers it as a path without its "/".
    absolute.assign(before);
    boost::core::string_view text(absolute.data(), absolute.size());
    if (auto parsed = boost::urls::parse_uri(text)) {
      auto p = parsed->encoded_path();
      encoded_path = std::string_view(p.data(), p.size());
    } else if (!boost::urls::parse_relative_ref(text)) {
      return false;
    }
  }
  // Decoded straight into the path, whose room the caller may keep from request to request.
  std::string& decoded = *path;
  bool resolve = false;
  if (!PercentDecode(encoded_path, &decoded, &resolve)) return false;
  if (decoded.empty()) {
    decoded = "/";
    return true;
  }
  // A path that does not begin with "/" is kept as decoded; so is one with nothing to collapse
  // or resolve (the usual case).
  if (decoded.front() != '/' || !resolve) return true;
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

namespace {

// What ends a run of bytes that stand for themselves: "&" ends a piece, the first "=" in it ends
// the name, "+" and "%" are decoded.
enum : uint8_t { kEndsName = 1, kEndsValue = 2 };
constexpr std::array<uint8_t, 256> kArgStop = [] {
  std::array<uint8_t, 256> t{};
  for (char c : std::string_view("&+%")) t[static_cast<unsigned char>(c)] = kEndsName | kEndsValue;
  t['='] = kEndsName;
  return t;
}();

// Decodes a text from `at` to `end` into `out`, which has room for all of it (decoding only
// shortens), one piece after the other.
struct ArgDecoder {
  const char* at;
  const char* end;
  char* out;

  // Copies the bytes that stand for themselves up to the end or a byte of `Stop`; whether such a
  // byte is next.
  template <uint8_t Stop>
  bool CopyPlain() {
    auto plain = [](char c) { return (kArgStop[static_cast<unsigned char>(c)] & Stop) == 0; };
    // Two bytes a round while two remain: a round of one byte is so short that its speed
    // depends on where the compiler happens to place it (within one fetch block of the
    // processor or across two).
    while (end - at >= 2 && plain(at[0]) && plain(at[1])) {
      std::memcpy(out, at, 2);
      at += 2;
      out += 2;
    }
    while (at < end && plain(*at)) *out++ = *at++;
    return at < end;
  }

  // Decodes the "+" or "%XX" next; false at a "%" that is not followed by two hex digits.
  bool DecodeOne() {
    if (*at == '+') {
      *out++ = ' ';
      ++at;
      return true;
    }
    int hi = end - at > 2 ? Hex(at[1]) : -1;
    int lo = hi < 0 ? -1 : Hex(at[2]);
    if (lo < 0) return false;
    *out++ = static_cast<char>(hi * 16 + lo);
    at += 3;
    return true;
  }
};

}  // namespace

// Every byte but "&", "=", "+" and "%" stands for itself, as clients send them: a form body
// from a command line may hold raw blanks, quotes or a JSON text, and refusing those would
// refuse requests that can be read without doubt. Only a broken escape makes the text unreadable.
bool ParseArgs(std::string_view text, Args* out) {
  // Room for every piece at once: growing the list would move each argument about twice. A
  // piece that is kept takes at least two bytes of the text (one and its "&"), so a text of
  // mostly "&" makes room (and an index) for no more pieces than it can hold. A decoded text is
  // never longer than its encoding, so the bytes are written straight into room for all of it.
  if (text.size() > 4096) {
    size_t pieces = static_cast<size_t>(std::count(text.begin(), text.end(), '&')) + 1;
    out->Reserve(std::min(pieces, text.size() / 2 + 1));
  }
  out->MoreBytes(text.size());
  char* const base = out->bytes_.get();
  // Once the index is kept, a name's slot is most likely not in the cache (the table for many
  // names is larger than a core's). A piece's slot is therefore fetched as soon as the piece is
  // decoded, and probed only kAhead pieces later, so that the fetches overlap with the decoding.
  // Pieces are still kept or dropped strictly in order, so that the first occurrence wins; a
  // dropped one leaves its bytes unused in the buffer, as later pieces follow them already.
  constexpr size_t kAhead = 8;
  struct Pending {
    Args::Item item;
    uint64_t hash;
  };
  std::array<Pending, kAhead> pending;
  size_t first = 0, waiting = 0;
  auto settle = [&](size_t n) {
    for (; n > 0; --n, --waiting, first = (first + 1) % kAhead) out->Insert(pending[first].item, pending[first].hash);
  };
  ArgDecoder d{text.data(), text.data() + text.size(), base + out->bytes_size_};
  bool ok = true;
  while (d.at < d.end) {
    if (*d.at == '&') {
      ++d.at;
      continue;
    }
    char* const name = d.out;
    const char* const piece = d.at;
    bool name_as_sent = true;
    while (ok && d.CopyPlain<kEndsName>() && *d.at != '&' && *d.at != '=') {
      name_as_sent = false;
      ok = d.DecodeOne();
    }
    char* const name_end = d.out;
    if (ok && d.at < d.end && *d.at == '=') {
      ++d.at;
      while (ok && d.CopyPlain<kEndsValue>() && *d.at != '&') ok = d.DecodeOne();
    }
    if (!ok) {
      d.out = name;
      break;
    }
    if (!Args::OffsetFits(static_cast<size_t>(d.out - base))) {
      d.out = name;
      continue;
    }
    Args::Item item{static_cast<uint32_t>(name - base), static_cast<uint32_t>(name_end - name),
                    static_cast<uint32_t>(d.out - name_end)};
    if (out->slots_.empty()) {
      // A few arguments are searched in turn: nothing to fetch, nothing waits.
      if (!out->Insert(item, 0)) d.out = name;
      continue;
    }
    // A name as sent is hashed where it was read: its bytes were just written one at a time,
    // and reading them back as words would wait for those writes to land.
    uint64_t hash = NameHash({name_as_sent ? piece : name, item.name_size});
    __builtin_prefetch(out->SlotOf(hash));
    if (waiting == kAhead) settle(1);
    pending[(first + waiting) % kAhead] = {item, hash};
    ++waiting;
  }
  settle(waiting);
  out->bytes_size_ = static_cast<size_t>(d.out - base);
  return ok;
}

// ---- ReplyHeaders ----

ReplyHeaders::Line::Line(http::field field, std::string_view name, std::string_view value)
    : field_(field), name_size_(static_cast<uint16_t>(name.size())), value_size_(static_cast<uint16_t>(value.size())) {
  char* p = reinterpret_cast<char*>(this + 1);
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = ':';
  *p++ = ' ';
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
  p += value.size();
  *p++ = '\r';
  *p = '\n';
}

const ReplyHeaders::Line* ReplyHeaders::Find(std::string_view name) const {
  auto it = web::Find(*this, name);
  return it == end() ? nullptr : &*it;
}

ReplyHeaders::Line* ReplyHeaders::New(http::field field, std::string_view name, std::string_view value) {
  value = Trim(value);
  size_t bytes = sizeof(Line) + name.size() + value.size() + 4;
  void* room = arena_ ? arena_->Allocate(bytes, alignof(Line)) : ::operator new(bytes, std::align_val_t(alignof(Line)));
  return ::new (room) Line(field, name, value);
}

void ReplyHeaders::Add(http::field field, std::string_view name, std::string_view value) {
  Line* line = New(field, name, value);
  Line* last = nullptr;
  Line* last_of_name = nullptr;
  for (Line* l = head_; l; l = l->next_) {
    if (SameName(l->name_string(), name)) last_of_name = l;
    last = l;
  }
  if (Line* before = last_of_name ? last_of_name : last) {
    line->next_ = before->next_;
    before->next_ = line;
  } else {
    head_ = line;
  }
}

namespace {
void Free(FieldArena* arena, ReplyHeaders::Line* line, size_t bytes) noexcept {
  line->~Line();
  if (arena) return arena->Deallocate(line, bytes, alignof(ReplyHeaders::Line));
  ::operator delete(line, bytes, std::align_val_t(alignof(ReplyHeaders::Line)));
}
}  // namespace

void ReplyHeaders::Remove(std::string_view name) {
  for (Line** at = &head_; *at;) {
    Line* l = *at;
    if (!SameName(l->name_string(), name)) {
      at = &l->next_;
      continue;
    }
    *at = l->next_;
    Free(arena_, l, l->bytes());
  }
}

void ReplyHeaders::Set(http::field field, std::string_view name, std::string_view value) {
  // In one pass: the lines of the name go, and the new one is put at the end.
  Line** at = &head_;
  while (Line* l = *at) {
    if (SameName(l->name_string(), name)) {
      *at = l->next_;
      Free(arena_, l, l->bytes());
    } else {
      at = &l->next_;
    }
  }
  *at = New(field, name, value);
}

void ReplyHeaders::Clear() noexcept {
  while (Line* l = head_) {
    head_ = l->next_;
    Free(arena_, l, l->bytes());
  }
}

IdSource::IdSource() {
  // A generator whose state is all zero would stay there; getrandom does not fail for so few
  // bytes once the system's pool is ready, and the time and the object's address make the
  // state differ even if it did.
  if (getrandom(s_, sizeof s_, 0) != static_cast<ssize_t>(sizeof s_)) {
    s_[0] = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    s_[1] = reinterpret_cast<uintptr_t>(this);
    s_[2] = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    s_[3] = 0x9e3779b97f4a7c15u;
  }
}

uint64_t IdSource::Draw() {
  auto rotl = [](uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
  uint64_t result = rotl(s_[1] * 5, 7) * 9;
  uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

void IdSource::Next(char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int half = 0; half < 2; ++half) {
    uint64_t v = Draw();
    for (int i = 0; i < 16; ++i, v >>= 4) *out++ = kHex[v & 15];
  }
}

std::string_view Exchange::ID() {
  if (!id_.empty()) return id_;
  auto given = req["X-Request-Id"];
  bool usable = !given.empty() && given.size() <= 128 &&
                std::all_of(given.begin(), given.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
  if (usable) {
    id_ = std::string_view(given.data(), given.size());
  } else {
    if (ids == nullptr) return {};
    ids->Next(id_room_);
    id_ = std::string_view(id_room_, IdSource::kDigits);
  }
  return id_;
}

bool Exchange::Start(RequestMessage&& message) {
  req = std::move(message);
  auto t = req.target();
  return NormalizePath({t.data(), t.size()}, &path, &raw_query);
}

bool Exchange::StartHead(RequestMessage::header_type&& head) {
  req.base() = std::move(head);
  head_done = true;
  auto t = req.target();
  return NormalizePath({t.data(), t.size()}, &path, &raw_query);
}

void Exchange::TakeBody(RequestMessage&& rest) {
  req.body() = std::move(rest.body());
  for (const auto& f : rest) req.insert(f.name(), f.name_string(), f.value());
}

}  // namespace internal
}  // namespace kelpwave::web
