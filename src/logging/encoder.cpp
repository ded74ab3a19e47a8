// Entry encoders: JSON objects and the tab-separated console form.
#include <cmath>
#include <cstring>
#include <ctime>

#include "logging/internal.h"
#include "types/types.h"

namespace kelpwave::logging::internal {
namespace {

void Append(Buffer& out, std::string_view s) { out.append(s.data(), s.data() + s.size()); }

template <class I>
void AppendInt(Buffer& out, I v) {
  fmt::format_int text(v);
  out.append(text.data(), text.data() + text.size());
}

// Whether any of the 8 bytes in `w` is a control character, a quote, a backslash or not ASCII:
// the bytes a JSON string cannot take as they are.
inline bool NeedsEscape8(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto has_zero = [&](uint64_t x) { return ((x - kOnes) & ~x & kHigh) != 0; };
  bool control = ((w - 0x20 * kOnes) & ~w & kHigh) != 0;
  return control || (w & kHigh) != 0 || has_zero(w ^ (0x22 * kOnes)) || has_zero(w ^ (0x5C * kOnes));
}

// Writes the fraction of v / 10^prec, without trailing zeros, before `end` and leaves the
// integer part in v.
char* FracBefore(char* end, uint64_t& v, int prec) {
  bool print = false;
  char* w = end;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return w;
}

char* IntBefore(char* end, uint64_t v) {
  char* w = end;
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

void AppendFloat(Buffer& out, double v, bool json) {
  if (std::isnan(v)) {
    Append(out, json ? "\"NaN\"" : "NaN");
  } else if (std::isinf(v)) {
    Append(out, v > 0 ? (json ? "\"+Inf\"" : "+Inf") : (json ? "\"-Inf\"" : "-Inf"));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

std::string EncodedKey(const std::string& key) {
  if (key.empty()) return {};
  Buffer b;
  AppendJsonString(b, key);
  b.push_back(':');
  return fmt::to_string(b);
}

constexpr std::string_view kUpper[7] = {"DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL"};
constexpr int kColor[7] = {35, 34, 33, 31, 31, 31, 31};  // magenta, blue, yellow, red

int Index(Level l) { return static_cast<int>(l) + 1; }

}  // namespace

void AppendJsonString(Buffer& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0, run = 0;
  out.push_back('"');
  auto flush = [&] {
    if (i > run) out.append(s.data() + run, s.data() + i);
  };
  while (i < n) {
    // Plain text goes eight bytes at a time; a shorter rest is padded with plain letters.
    {
      uint64_t w = 0x4141414141414141ull;
      size_t take = n - i < 8 ? n - i : 8;
      std::memcpy(&w, p + i, take);
      if (!NeedsEscape8(w)) {
        i += take;
        continue;
      }
    }
    unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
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
        out.append(esc, esc + 6);
      }
    }
    run = ++i;
  }
  flush();
  out.push_back('"');
}

std::string FormatDuration(int64_t nanos) {
  char buf[32];
  char* end = buf + sizeof buf;
  char* w = end;
  bool neg = nanos < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(nanos) : static_cast<uint64_t>(nanos);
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

Encoder::Encoder(const EncoderConfig& c, bool console, const std::map<std::string, types::Any>& initial_fields)
    : console_(console),
      message_key_(EncodedKey(c.MessageKey)),
      level_key_(EncodedKey(c.LevelKey)),
      time_key_(EncodedKey(c.TimeKey)),
      name_key_(EncodedKey(c.NameKey)),
      caller_key_(EncodedKey(c.CallerKey)),
      stack_key_(EncodedKey(c.StacktraceKey)),
      line_ending_(c.LineEnding.empty() ? "\n" : c.LineEnding),
      full_caller_(c.CallerEncoder == "full") {
  for (int i = 0; i < 7; ++i) {
    std::string text(kUpper[i]);
    if (c.LevelEncoder != "capital" && c.LevelEncoder != "capitalColor") {
      for (char& ch : text) ch = static_cast<char>(ch - 'A' + 'a');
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
    time_form_ = TimeForm::Seconds;
  }
  if (c.DurationEncoder == "string") {
    duration_form_ = DurationForm::String;
  } else if (c.DurationEncoder == "nanos") {
    duration_form_ = DurationForm::Nanos;
  } else {
    duration_form_ = DurationForm::Seconds;
  }
  // std::map keeps the keys in ascending order.
  Buffer b;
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
    int64_t second = INT64_MIN;
    char date[32];
    size_t date_len = 0;
    char zone[8];
    size_t zone_len = 0;
  };
  thread_local Cache cache;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns >= 0 ? ns / 1'000'000'000 : -((-ns + 999'999'999) / 1'000'000'000);
  int64_t ms = (ns - sec * 1'000'000'000) / 1'000'000;
  if (sec != cache.second) {
    std::time_t tt = static_cast<std::time_t>(sec);
    std::tm tm{};
    localtime_r(&tt, &tm);
    cache.date_len = std::strftime(cache.date, sizeof cache.date, "%Y-%m-%dT%H:%M:%S", &tm);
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
  out.append(cache.date, cache.date + cache.date_len);
  char frac[4] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                  static_cast<char>('0' + ms % 10)};
  out.append(frac, frac + 4);
  out.append(cache.zone, cache.zone + cache.zone_len);
}

void Encoder::AppendTime(Buffer& out, Clock::time_point t, bool json) const {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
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

std::string_view Encoder::CallerFile(const std::source_location& where) const {
  std::string_view file = where.file_name();
  if (!full_caller_) {
    // Call sites repeat: the short form of the last file name is kept.
    thread_local const char* last_name = nullptr;
    thread_local std::string_view last_short;
    if (where.file_name() == last_name) return last_short;
    // The last directory and the file name.
    size_t slash = file.rfind('/');
    if (slash != std::string_view::npos && slash > 0) {
      size_t dir = file.rfind('/', slash - 1);
      if (dir != std::string_view::npos) file.remove_prefix(dir + 1);
    }
    last_name = where.file_name();
    last_short = file;
  }
  return file;
}

void Encoder::AppendCaller(Buffer& out, const std::source_location& where, bool json) const {
  std::string_view file = CallerFile(where);
  if (json) {
    // ":" and the digits need no escaping: the quoted file name is left open for them.
    AppendJsonString(out, file);
    out.resize(out.size() - 1);
  } else {
    Append(out, file);
  }
  out.push_back(':');
  AppendInt(out, where.line());
  if (json) out.push_back('"');
}

void Encoder::AppendDuration(Buffer& out, int64_t nanos) const {
  switch (duration_form_) {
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
  out.push_back('{');
  bool first = true;
  auto key = [&](const std::string& k) {
    if (!first) out.push_back(',');
    first = false;
    Append(out, k);
  };
  if (!level_key_.empty()) {
    key(level_key_);
    Append(out, level_json_[Index(e.level)]);
  }
  if (!time_key_.empty()) {
    key(time_key_);
    AppendTime(out, e.time, true);
  }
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
  first = AppendFields(out, e.fields, first);
  if (!stack_key_.empty() && !e.stack.empty()) {
    key(stack_key_);
    AppendJsonString(out, e.stack);
  }
  out.push_back('}');
  Append(out, line_ending_);
}

void Encoder::EncodeConsole(const Entry& e, Buffer& out) const {
  bool first = true;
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
    Append(out, e.message);
  }
  if (!initial_.empty() || !e.fields.empty()) {
    sep();
    out.push_back('{');
    AppendFields(out, e.fields, true);
    out.push_back('}');
  }
  if (!stack_key_.empty() && !e.stack.empty()) {
    out.push_back('\n');
    Append(out, e.stack);
  }
  Append(out, line_ending_);
}

}  // namespace kelpwave::logging::internal
