// Entry encoders: JSON objects and the tab-separated console form.
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>

#include "logging/internal.h"
#include "types/bytes.h"
#include "types/types.h"

namespace kelpwave::logging::internal {
namespace {

// fmt::format_int writes the digits into storage inside `text`, so the view handed to Append is
// good only while `text` is in scope.
template <class I>
void AppendInt(Buffer& out, I v) {
  fmt::format_int text(v);
  Append(out, std::string_view(text.data(), text.size()));
}

// Has to agree with NeedsEscape8 byte for byte, since AppendJsonString skips text by either test.
// DEL (0x7f) counts as plain because JSON allows it raw; bytes from 0x80 up do not, because they
// must first be decoded as UTF-8.
inline bool Plain(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\' && c < 0x80; }

// Whether any of the 8 bytes in `w` is a control character, a quote, a backslash or not ASCII:
// the bytes a JSON string cannot take as they are.
inline bool NeedsEscape8(uint64_t w) {
  return types::HasByteBelow8(w, 0x20) || types::HasHighByte8(w) || types::HasByte8(w, '"') || types::HasByte8(w, '\\');
}

// Whether any of the 8 bytes in `w` is a control character (below 0x20, or DEL).
inline bool HasControl8(uint64_t w) { return types::HasByteBelow8(w, 0x20) || types::HasByte8(w, 0x7f); }

// A console message with its control characters escaped, so that text from outside (a request
// path, say) cannot end the entry and forge one that looks like the logger's own: \n, \r, \t,
// and \u00XX for the others. Everything else, UTF-8 included, is written as it is.
void AppendConsoleText(Buffer& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // `i` scans ahead while `run` marks the start of text not yet copied. With "ab\ncdefghij", the
  // scan stops at i = 2, copies "ab", writes the escape and sets run = 3; the remaining eight
  // bytes pass as one word and are copied after the loop.
  size_t i = 0, run = 0;
  while (i < s.size()) {
    if (i + 8 <= s.size()) {
      if (!HasControl8(types::Load8(s.data() + i))) {
        i += 8;
        continue;
      }
    }
    // The unsigned cast matters: as a signed char, a UTF-8 byte from 0x80 up would be negative and
    // be taken for a control character.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != 0x7f) {
      ++i;
      continue;
    }
    if (i > run) Append(out, s.substr(run, i - run));
    switch (c) {
      case '\n': Append(out, "\\n"); break;
      case '\r': Append(out, "\\r"); break;
      case '\t': Append(out, "\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        Append(out, std::string_view(esc, 6));
      }
    }
    run = ++i;
  }
  if (run < s.size()) Append(out, s.substr(run));
}

// Writes the fraction of v / 10^prec, without trailing zeros, before `end` and leaves the
// integer part in v.
char* FracBefore(char* end, uint64_t& v, int prec) {
  // Digits come off the low end, so `print` stays false through the trailing zeros and keeps every
  // later digit, zeros included. For v = 1500000 and prec = 6, five zeros are dropped, '5' and '.'
  // are written and v is left at 1, which gives ".5".
  bool print = false;
  char* w = end;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  // The point is written only if some digit was, so a whole number gets no fraction at all.
  if (print) *--w = '.';
  return w;
}

// Writes v in decimal, ending just before `end`, and returns the new start, so that calls can be
// chained from right to left.
char* IntBefore(char* end, uint64_t v) {
  char* w = end;
  // The loop below writes nothing for zero, which is needed as a digit in texts such as "1m0s".
  if (v == 0) {
    *--w = '0';
    return w;
  }
  while (v > 0) {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// JSON has no literal for NaN or the infinities, so there they become quoted strings; the
// console's own columns take them bare.
void AppendFloat(Buffer& out, double v, bool json) {
  if (std::isnan(v)) {
    Append(out, json ? "\"NaN\"" : "NaN");
  } else if (std::isinf(v)) {
    Append(out, v > 0 ? (json ? "\"+Inf\"" : "+Inf") : (json ? "\"-Inf\"" : "-Inf"));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// An empty key gives an empty string, which the encoder tests for later to leave that part of an
// entry out. Otherwise the quotes, escapes and colon are made once: level becomes "level": with
// its quotes.
std::string EncodedKey(const std::string& key) {
  if (key.empty()) return {};
  Buffer b;
  AppendJsonString(b, key);
  b.push_back(':');
  return fmt::to_string(b);
}

constexpr std::string_view kUpper[7] = {"DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL"};
constexpr int kColor[7] = {35, 34, 33, 31, 31, 31, 31};  // magenta, blue, yellow, red

// Moves level -1 to slot 0, so the tables of seven cover levels -1 to 5. There is no range check
// here, and the order of kUpper and kColor has to follow the levels' values.
int Index(Level l) { return static_cast<int>(l) + 1; }

// Ids start at 1, so the 0 in an unused caller slot matches no encoder. Relaxed order is enough
// because the number only has to be unique and publishes no other data.
uint64_t NextEncoderId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void AppendJsonString(Buffer& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0, run = 0;
  // Most texts need no escape at all: find the first byte that does, eight at a time, and copy
  // everything before it in one go.
  while (n - i >= 8) {
    // Leaves the offending word to the byte loop below, which moves `i` to the exact byte.
    if (NeedsEscape8(types::Load8(s.data() + i))) break;
    i += 8;
  }
  while (i < n && Plain(p[i])) ++i;
  // Nothing needs escaping: the room for text and both quotes is taken in one step. The n > 0 test
  // keeps memcpy away from the null pointer that an empty view may hold.
  if (i == n) {
    char* w = Extend(out, n + 2);
    w[0] = '"';
    if (n > 0) std::memcpy(w + 1, s.data(), n);
    w[n + 1] = '"';
    return;
  }
  // `i` stays where the first scan stopped and `run` is still 0, so the plain beginning is copied
  // by the first flush rather than scanned again.
  out.push_back('"');
  auto flush = [&] {
    if (i > run) Append(out, s.substr(run, i - run));
  };
  while (i < n) {
    // Plain text goes eight bytes at a time.
    if (n - i >= 8) {
      if (!NeedsEscape8(types::Load8(s.data() + i))) {
        i += 8;
        continue;
      }
    }
    unsigned char c = p[i];
    if (Plain(c)) {
      ++i;
      continue;
    }
    // A valid UTF-8 sequence is stepped over whole and stays in the pending run, so it is copied
    // unchanged. When decoding fails, one byte is replaced by the escape for U+FFFD and decoding
    // starts again at the next byte, so a bad byte does not swallow the good text after it.
    if (c >= 0x80) {
      char32_t rune;
      if (size_t len = types::DecodeRune(s, i, &rune)) {
        i += len;
        continue;
      }
      flush();
      Append(out, "\\ufffd");
      run = ++i;
      continue;
    }
    flush();
    switch (c) {
      case '"': Append(out, "\\\""); break;
      case '\\': Append(out, "\\\\"); break;
      case '\n': Append(out, "\\n"); break;
      case '\r': Append(out, "\\r"); break;
      case '\t': Append(out, "\\t"); break;
      case '\b': Append(out, "\\b"); break;
      case '\f': Append(out, "\\f"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        Append(out, std::string_view(esc, 6));
      }
    }
    run = ++i;
  }
  flush();
  out.push_back('"');
}

// Builds the text from right to left at the end of the buffer: unit, fraction, integer part, then
// any larger units and the sign. 1500 gives 1.5 with the microsecond unit and 90'000'000'000 gives
// "1m30s". The longest result, for INT64_MIN, is the 25 characters of "-2562047h47m16.854775808s",
// which fit in 32.
std::string FormatDuration(int64_t nanos) {
  char buf[32];
  char* end = buf + sizeof buf;
  char* w = end;
  bool neg = nanos < 0;
  // Negating in unsigned arithmetic is defined for INT64_MIN too, whose magnitude 2^63 does not
  // fit in an int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(nanos) : static_cast<uint64_t>(nanos);
  // Below one second a single unit is used, and `prec` is the number of decimal digits between
  // nanoseconds and that unit. Unit letters are stored last byte first because `w` moves
  // backwards.
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1'000) {
      prec = 0;
      *--w = 's';
      *--w = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      *--w = 's';
      *--w = '\xB5';  // the micro sign, U+00B5, in UTF-8
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 's';
      *--w = 'm';
    }
    w = FracBefore(w, u, prec);
    w = IntBefore(w, u);
  } else {
    *--w = 's';
    // FracBefore leaves whole seconds in `u`, which are then split by 60 twice. For 3661.5 s that
    // is ".5" with u = 3661, then 1 second, 1 minute and 1 hour: "1h1m1.5s". Hours are not split
    // into days.
    w = FracBefore(w, u, 9);
    w = IntBefore(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = IntBefore(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = IntBefore(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

// Does once whatever does not depend on the entry: keys are escaped, level names are rendered and
// the encoder names become enums, so that encoding an entry mostly appends ready text.
Encoder::Encoder(const EncoderConfig& c, bool console, const std::map<std::string, types::Any>& initial_fields)
    : console_(console),
      message_key_(EncodedKey(c.MessageKey)),
      level_key_(EncodedKey(c.LevelKey)),
      time_key_(EncodedKey(c.TimeKey)),
      name_key_(EncodedKey(c.NameKey)),
      caller_key_(EncodedKey(c.CallerKey)),
      stack_key_(EncodedKey(c.StacktraceKey)),
      line_ending_(c.LineEnding.empty() ? "\n" : c.LineEnding),
      full_caller_(c.CallerEncoder == "full"),
      id_(NextEncoderId()) {
  for (int i = 0; i < 7; ++i) {
    std::string text(kUpper[i]);
    if (c.LevelEncoder != "capital" && c.LevelEncoder != "capitalColor") {
      text = types::AsciiLower(text);
    }
    if (c.LevelEncoder == "capitalColor" || c.LevelEncoder == "color") {
      text = fmt::format("\x1b[{}m{}\x1b[0m", kColor[i], text);
    }
    level_console_[i] = text;
    Buffer b;
    AppendJsonString(b, text);
    level_json_[i] = fmt::to_string(b);
  }
  if (c.TimeEncoder == "iso8601" || c.TimeEncoder == "ISO8601") {
    time_form_ = TimeForm::Iso8601;
  } else if (c.TimeEncoder == "millis") {
    time_form_ = TimeForm::Millis;
  } else if (c.TimeEncoder == "nanos") {
    time_form_ = TimeForm::Nanos;
  } else {
    // Any name not matched above, an empty one included, ends up as seconds; durations below do
    // the same.
    time_form_ = TimeForm::Seconds;
  }
  if (c.DurationEncoder == "string") {
    duration_form_ = DurationForm::String;
  } else if (c.DurationEncoder == "nanos") {
    duration_form_ = DurationForm::Nanos;
  } else {
    duration_form_ = DurationForm::Seconds;
  }
  // What every JSON entry of a level begins with, up to the time's value.
  for (int i = 0; i < 7; ++i) {
    std::string& head = json_head_[i];
    head = "{";
    if (!level_key_.empty()) head += level_key_ + level_json_[i];
    // The head's size tells whether a level was written, since it is 1 with only the brace in it.
    // With both keys set a head looks like {"level":"info","time": and the time's value has to
    // follow directly.
    if (!time_key_.empty()) head += (head.size() > 1 ? "," : "") + time_key_;
  }
  // True when the head is only "{", in which case the first key after it must not get a comma.
  json_bare_ = level_key_.empty() && time_key_.empty();
  json_tail_ = "}" + line_ending_;
  // std::map keeps the keys in ascending order.
  Buffer b;
  // These fields are rendered here for good. AppendValue reads duration_form_, so this has to come
  // after that member is set.
  for (const auto& [key, value] : initial_fields) {
    if (b.size() > 0) b.push_back(',');
    AppendJsonString(b, key);
    b.push_back(':');
    AppendValue(b, value.Ref(), 0);
  }
  initial_ = fmt::to_string(b);
}

void Encoder::Encode(const Entry& e, Buffer& out) const {
  if (console_) {
    EncodeConsole(e, out);
  } else {
    EncodeJson(e, out);
  }
}

void Encoder::AppendIso8601(Buffer& out, Clock::time_point t) {
  // localtime_r is costly; the text up to the seconds changes once a second.
  struct Cache {
    // No real second equals this start value, so a thread's first call fills the cache.
    int64_t second = INT64_MIN;
    char date[32];
    size_t date_len = 0;
    char zone[8];
    size_t zone_len = 0;
  };
  thread_local Cache cache;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Rounds down rather than towards zero, so the milliseconds stay within 0 to 999 before 1970
  // too. For ns = -1 this gives sec = -1 and ms = 999, where plain division would give second 0
  // and a negative remainder.
  int64_t sec = ns >= 0 ? ns / 1'000'000'000 : -((-ns + 999'999'999) / 1'000'000'000);
  int64_t ms = (ns - sec * 1'000'000'000) / 1'000'000;
  if (sec != cache.second) {
    std::time_t tt = static_cast<std::time_t>(sec);
    std::tm tm{};
    localtime_r(&tt, &tm);
    cache.date_len = std::strftime(cache.date, sizeof cache.date, "%Y-%m-%dT%H:%M:%S", &tm);
    // Seconds east of UTC. 19800 becomes "+0530" (19800 / 3600 = 5, then 1800 / 60 = 30) and
    // -12600 becomes "-0330"; exactly zero is written as "Z".
    long off = tm.tm_gmtoff;
    if (off == 0) {
      cache.zone[0] = 'Z';
      cache.zone_len = 1;
    } else {
      char sign = off < 0 ? '-' : '+';
      long a = off < 0 ? -off : off;
      cache.zone_len = static_cast<size_t>(
          std::snprintf(cache.zone, sizeof cache.zone, "%c%02ld%02ld", sign, a / 3600, (a % 3600) / 60));
    }
    cache.second = sec;
  }
  // The 4 is for the point and three digits of milliseconds, which are written on every call
  // because the cache stops at the second.
  char* w = Extend(out, cache.date_len + 4 + cache.zone_len);
  std::memcpy(w, cache.date, cache.date_len);
  w += cache.date_len;
  w[0] = '.';
  w[1] = static_cast<char>('0' + ms / 100);
  w[2] = static_cast<char>('0' + ms / 10 % 10);
  w[3] = static_cast<char>('0' + ms % 10);
  std::memcpy(w + 4, cache.zone, cache.zone_len);
}

void Encoder::AppendTime(Buffer& out, Clock::time_point t, bool json) const {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Only the ISO form is text and needs quotes in JSON. Millis and Seconds keep their fraction but
  // go through a double, whose 53 bits cannot hold a present-day nanosecond count exactly; Nanos
  // writes the integer unrounded.
  switch (time_form_) {
    case TimeForm::Iso8601:
      if (json) out.push_back('"');
      AppendIso8601(out, t);
      if (json) out.push_back('"');
      break;
    case TimeForm::Millis: AppendFloat(out, static_cast<double>(ns) / 1e6, json); break;
    case TimeForm::Nanos: AppendInt(out, ns); break;
    case TimeForm::Seconds: AppendFloat(out, static_cast<double>(ns) / 1e9, json); break;
  }
}

// The short form turns "/src/limits/table.cpp" into "limits/table.cpp". A path with fewer than two
// slashes is returned whole. The result is a view into the location's own file name, not a copy.
std::string_view Encoder::CallerFile(const std::source_location& where) const {
  std::string_view file = where.file_name();
  if (!full_caller_) {
    // The last directory and the file name.
    size_t slash = file.rfind('/');
    // With the only slash at position 0, slash - 1 would wrap around to npos and the second search
    // would cover the whole path again.
    if (slash != std::string_view::npos && slash > 0) {
      size_t dir = file.rfind('/', slash - 1);
      if (dir != std::string_view::npos) file.remove_prefix(dir + 1);
    }
  }
  return file;
}

void Encoder::AppendCaller(Buffer& out, const std::source_location& where, bool json) const {
  // A call site writes the same text every time: each thread keeps the last texts it made, in
  // a few slots chosen by the call site. The encoder's id keeps encoders with another caller
  // form (or a later encoder at a reused address) from taking each other's texts.
  struct Slot {
    uint64_t encoder = 0;
    const char* file = nullptr;
    uint_least32_t line = 0;
    bool json = false;
    std::string text;
  };
  thread_local Slot slots[16];
  const char* name = where.file_name();
  // Mixes the file name's address with the line number, so that neighbouring lines of one file
  // spread over the slots; the index is four bits from the upper half.
  auto site = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(name) >> 3) ^ (where.line() * 0x9E3779B1u);
  Slot& slot = slots[(site >> 16) & 15];
  // Everything the text depends on is compared, because different call sites may share a slot; the
  // later one then simply replaces the earlier. File names are compared by address, so equal names
  // at two addresses cost only a rebuild.
  if (slot.encoder != id_ || slot.file != name || slot.line != where.line() || slot.json != json) {
    Buffer b;
    std::string_view file = CallerFile(where);
    if (json) {
      // ":" and the digits need no escaping: the quoted file name is left open for them.
      AppendJsonString(b, file);
      // Drops the closing quote, which is put back after the line number: "limits/table.cpp"
      // becomes "limits/table.cpp:42" inside one pair of quotes.
      b.resize(b.size() - 1);
    } else {
      Append(b, file);
    }
    b.push_back(':');
    AppendInt(b, where.line());
    if (json) b.push_back('"');
    slot.text.assign(b.data(), b.size());
    slot.encoder = id_;
    slot.file = name;
    slot.line = where.line();
    slot.json = json;
  }
  Append(out, slot.text);
}

void Encoder::AppendDuration(Buffer& out, int64_t nanos) const {
  switch (duration_form_) {
    // Quoted in console entries as well, since fields are written as JSON in both forms.
    case DurationForm::String: AppendJsonString(out, FormatDuration(nanos)); break;
    case DurationForm::Nanos: AppendInt(out, nanos); break;
    case DurationForm::Seconds: AppendFloat(out, static_cast<double>(nanos) / 1e9, true); break;
  }
}

void Encoder::AppendField(Buffer& out, const Field& f) const {
  AppendJsonString(out, f.key);
  out.push_back(':');
  switch (f.kind) {
    case Field::Kind::None: Append(out, "null"); break;
    case Field::Kind::String: AppendJsonString(out, f.text); break;
    case Field::Kind::Int: AppendInt(out, f.number.i); break;
    case Field::Kind::Uint: AppendInt(out, f.number.u); break;
    case Field::Kind::Float: AppendFloat(out, f.number.f, true); break;
    case Field::Kind::Bool: Append(out, f.number.b ? "true" : "false"); break;
    case Field::Kind::Duration: AppendDuration(out, f.number.i); break;
    case Field::Kind::Any: AppendValue(out, f.any.Ref(), 0); break;
  }
}

void Encoder::AppendValue(Buffer& out, const types::Value& v, int depth) const {
  using types::Kind;
  // Deeply nested values are cut short rather than risking the stack.
  if (!v.valid() || depth > 32) {
    Append(out, "null");
    return;
  }
  const types::Type* t = v.type();
  switch (t->kind()) {
    case Kind::Bool: Append(out, v.Bool() ? "true" : "false"); return;
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
      // A duration is an integer by kind, so only the type's identity tells it from a plain number
      // and sends it through the configured duration form.
      if (t == types::Duration()) {
        AppendDuration(out, v.Int());
      } else {
        AppendInt(out, v.Int());
      }
      return;
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
    case Kind::Uintptr: AppendInt(out, v.Uint()); return;
    case Kind::Float32:
    case Kind::Float64: AppendFloat(out, v.Float(), true); return;
    case Kind::String: AppendJsonString(out, v.Str()); return;
    case Kind::Interface:
      // An interface that can hold anything is written as the value inside it. Otherwise only an
      // error that is set has a text, its message; an error that is ok, or any other interface,
      // becomes null.
      if (t->holds_any()) {
        AppendValue(out, v.Elem(), depth + 1);
      } else if (const auto* err = v.As<types::Error>(); err && !err->ok()) {
        AppendJsonString(out, err->message());
      } else {
        Append(out, "null");
      }
      return;
    case Kind::Pointer: AppendValue(out, v.Elem(), depth + 1); return;
    case Kind::List:
    case Kind::Array:
      out.push_back('[');
      for (size_t i = 0; i < v.Len(); ++i) {
        if (i) out.push_back(',');
        AppendValue(out, v.Index(i), depth + 1);
      }
      out.push_back(']');
      return;
    case Kind::Map: {
      out.push_back('{');
      bool first = true;
      v.MapRange([&](types::Value k, types::Value e) {
        if (!first) out.push_back(',');
        first = false;
        // JSON allows only strings as object keys, so keys of other kinds are formatted as text
        // first and then quoted.
        if (k.kind() == Kind::String) {
          AppendJsonString(out, k.Str());
        } else {
          AppendJsonString(out, types::FormatValue(k.Get()));
        }
        out.push_back(':');
        AppendValue(out, e, depth + 1);
      });
      out.push_back('}');
      return;
    }
    case Kind::Record: {
      out.push_back('{');
      bool first = true;
      // Bases are written as objects of their own under their type's name.
      for (size_t i = 0; i < v.NumMembers(); ++i) {
        const types::Member& m = v.MemberInfo(i);
        // Skipped before the comma is considered, so that a hidden member leaves no stray
        // separator.
        if (!m.exported) continue;
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, m.name);
        out.push_back(':');
        AppendValue(out, v.MemberAt(i), depth + 1);
      }
      out.push_back('}');
      return;
    }
    default: AppendJsonString(out, types::FormatValue(v.Get())); return;
  }
}

// `first` says whether the object is still empty at this point. It is returned updated, so that
// the caller knows whether a key written afterwards needs a comma. The initial fields already
// contain the commas between them and need at most one in front.
bool Encoder::AppendFields(Buffer& out, std::span<const Field> fields, bool first) const {
  if (!initial_.empty()) {
    if (!first) out.push_back(',');
    Append(out, initial_);
    first = false;
  }
  for (const Field& f : fields) {
    if (!first) out.push_back(',');
    first = false;
    AppendField(out, f);
  }
  return first;
}

void Encoder::EncodeJson(const Entry& e, Buffer& out) const {
  // The head ends with the time's key when there is one, so the time's value has to be the very
  // next thing written.
  Append(out, json_head_[Index(e.level)]);
  if (!time_key_.empty()) AppendTime(out, e.time, true);
  bool first = json_bare_;
  auto key = [&](const std::string& k) {
    if (!first) out.push_back(',');
    first = false;
    Append(out, k);
  };
  if (!name_key_.empty() && !e.name.empty()) {
    key(name_key_);
    AppendJsonString(out, e.name);
  }
  if (!caller_key_.empty() && e.caller) {
    key(caller_key_);
    AppendCaller(out, *e.caller, true);
  }
  if (!message_key_.empty()) {
    key(message_key_);
    AppendJsonString(out, e.message);
  }
  // The stack's key comes after the fields and depends on the returned flag for its comma.
  first = AppendFields(out, e.fields, first);
  if (!stack_key_.empty() && !e.stack.empty()) {
    key(stack_key_);
    AppendJsonString(out, e.stack);
  }
  Append(out, json_tail_);
}

void Encoder::EncodeConsole(const Entry& e, Buffer& out) const {
  bool first = true;
  // Puts the tab before a column rather than after it, so that parts left out leave neither an
  // empty column nor a tab at the end.
  auto sep = [&] {
    if (!first) out.push_back('\t');
    first = false;
  };
  if (!time_key_.empty()) {
    sep();
    AppendTime(out, e.time, false);
  }
  if (!level_key_.empty()) {
    sep();
    Append(out, level_console_[Index(e.level)]);
  }
  if (!name_key_.empty() && !e.name.empty()) {
    sep();
    Append(out, e.name);
  }
  if (!caller_key_.empty() && e.caller) {
    sep();
    AppendCaller(out, *e.caller, false);
  }
  if (!message_key_.empty()) {
    sep();
    AppendConsoleText(out, e.message);
  }
  if (!initial_.empty() || !e.fields.empty()) {
    sep();
    out.push_back('{');
    // Passes true because the brace has just been opened. A caller that got false here would
    // produce a leading comma.
    AppendFields(out, e.fields, true);
    out.push_back('}');
  }
  if (!stack_key_.empty() && !e.stack.empty()) {
    // The stack starts on a line of its own and keeps its real line breaks, unlike the message, so
    // one console entry can span several lines.
    out.push_back('\n');
    Append(out, e.stack);
  }
  Append(out, line_ending_);
}

}  // namespace kelpwave::logging::internal
