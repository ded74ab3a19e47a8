// The three readers: JSON (nlohmann-json, through its event interface), YAML (yaml-cpp, through
// its event interface) and TOML (toml++). Each turns its text into a Node tree. Events are used
// for JSON and YAML so that the tree is built in one pass, with the nesting bounded while the
// text is read rather than after a deep tree already exists.
#include <fmt/format.h>
#include <toml++/toml.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <streambuf>

#include "configuration/document.h"

namespace kelpwave::configuration {
namespace {

// Raised inside a reader's callbacks to stop it; caught at the reader's boundary.
struct Abort {
  std::string message;
};

// Builds a tree from a stream of value events, bounding depth and size.
class TreeBuilder {
 public:
  TreeBuilder(std::string_view format, size_t max_nodes) : format_(format), max_nodes_(max_nodes) {}

  // `keys_are_nodes`: in a mapping, keys arrive as scalar values (YAML) instead of through Key.
  void set_keys_are_nodes(bool v) { keys_are_nodes_ = v; }

  // A scalar or an empty container. Returns the placed node, or null when it was a key.
  Node* Add(Node n) {
    Count(1);
    if (stack_.empty()) {
      if (done_) Fail("more than one document value", n.line, n.column);
      root_ = std::move(n);
      done_ = true;
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.node->kind == Node::Kind::Map) {
      if (keys_are_nodes_ && f.expect_key) {
        if (!n.IsScalar()) Defer("a mapping key must be a scalar", n.line, n.column);
        f.pending_key = std::move(n.text);
        f.expect_key = false;
        return nullptr;
      }
      n.key = std::move(f.pending_key);
      f.pending_key.clear();
      f.expect_key = true;
    }
    f.node->children.push_back(std::move(n));
    return &f.node->children.back();
  }

  void Key(std::string key) {
    Frame& f = stack_.back();
    f.pending_key = std::move(key);
    f.expect_key = false;
  }

  void Begin(Node::Kind kind, int line, int column, uint64_t anchor = 0) {
    if (stack_.size() >= kMaxDepth) {
      throw Abort{fmt::format("{}: nesting deeper than {} levels{}", format_, kMaxDepth, Where(line, column))};
    }
    Node n;
    n.kind = kind;
    n.line = line;
    n.column = column;
    Node* placed = nullptr;
    if (keys_are_nodes_ && !stack_.empty() && stack_.back().node->kind == Node::Kind::Map && stack_.back().expect_key) {
      // A list or mapping used as a key: read it aside and report it once the reader has had
      // its say (its own syntax error comes first).
      Count(1);
      Defer("a mapping key must be a scalar", line, column);
      stack_.back().expect_key = false;
      stack_.back().pending_key.clear();
      placed = &scratch_.emplace_back(std::move(n));
    } else {
      placed = Add(std::move(n));
    }
    stack_.push_back(Frame{placed, true, {}, anchor});
  }

  // Ends the innermost container; returns it with the anchor it was opened with.
  std::pair<Node*, uint64_t> End() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return {f.node, f.anchor};
  }

  void Count(size_t n) {
    nodes_ += n;
    if (nodes_ > max_nodes_)
      throw Abort{fmt::format("{}: document expands to more than {} values", format_, max_nodes_)};
  }

  Node Take() { return std::move(root_); }
  // The first problem found that does not stop the reader, or empty.
  const std::string& deferred() const { return deferred_; }
  bool empty() const { return !done_; }

  std::string Where(int line, int column) const {
    return line > 0 ? fmt::format(" (line {}, column {})", line, column) : std::string();
  }
  void Defer(std::string_view what, int line, int column) {
    if (deferred_.empty()) deferred_ = fmt::format("{}: {}{}", format_, what, Where(line, column));
  }
  [[noreturn]] void Fail(std::string_view what, int line, int column) {
    throw Abort{fmt::format("{}: {}{}", format_, what, Where(line, column))};
  }

 private:
  struct Frame {
    Node* node;
    bool expect_key;
    std::string pending_key;
    uint64_t anchor;
  };
  std::string_view format_;
  size_t max_nodes_;
  size_t nodes_ = 0;
  bool keys_are_nodes_ = false;
  bool done_ = false;
  Node root_;
  std::vector<Frame> stack_;
  std::deque<Node> scratch_;  // keys that are not scalars
  std::string deferred_;
};

types::Error TooLarge(std::string_view format, size_t size) {
  return types::Error(
      fmt::format("{}: document of {} bytes exceeds the limit of {} bytes", format, size, kMaxInputBytes));
}

// ---- JSON ----

class JsonEvents {
 public:
  using json = nlohmann::json;
  explicit JsonEvents(TreeBuilder& b) : b_(b) {}

  bool null() { return Scalar(Node{}); }
  bool boolean(bool v) {
    Node n;
    n.kind = Node::Kind::Bool;
    n.flag = v;
    return Scalar(std::move(n));
  }
  bool number_integer(json::number_integer_t v) {
    Node n;
    n.kind = Node::Kind::Int;
    n.integer = v;
    return Scalar(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Node n;
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      n.kind = Node::Kind::Int;
      n.integer = static_cast<int64_t>(v);
    } else {
      n.kind = Node::Kind::Uint;
      n.unsigned_ = v;
    }
    return Scalar(std::move(n));
  }
  bool number_float(json::number_float_t v, const std::string& text) {
    Node n;
    n.kind = Node::Kind::Float;
    n.real = v;
    n.text = text;
    return Scalar(std::move(n));
  }
  bool string(std::string& v) {
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(v);
    return Scalar(std::move(n));
  }
  bool binary(json::binary_t&) { return Fail("binary values are not supported"); }
  bool start_object(size_t) { return Open(Node::Kind::Map); }
  bool key(std::string& k) {
    b_.Key(std::move(k));
    return true;
  }
  bool end_object() {
    b_.End();
    return true;
  }
  bool start_array(size_t) { return Open(Node::Kind::List); }
  bool end_array() {
    b_.End();
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool Scalar(Node n) {
    try {
      b_.Add(std::move(n));
      return true;
    } catch (const Abort& a) {
      return Fail(a.message);
    }
  }
  bool Open(Node::Kind k) {
    try {
      b_.Begin(k, 0, 0);
      return true;
    } catch (const Abort& a) {
      return Fail(a.message);
    }
  }
  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  TreeBuilder& b_;
  std::string error_;
};

// ---- YAML ----

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

// Guesses the kind of a plain scalar as YAML 1.2's core schema does.
Node ResolvePlain(const std::string& text) {
  Node n;
  n.untyped = true;
  n.text = text;
  if (IsOneOf(text, {"", "~", "null", "Null", "NULL"})) return n;
  if (IsOneOf(text, {"true", "True", "TRUE"})) {
    n.kind = Node::Kind::Bool;
    n.flag = true;
    return n;
  }
  if (IsOneOf(text, {"false", "False", "FALSE"})) {
    n.kind = Node::Kind::Bool;
    return n;
  }
  std::string_view s = text;
  // Integers: decimal with an optional sign, 0o octal, 0x hexadecimal.
  {
    int base = 10;
    std::string_view digits = s;
    bool negative = false;
    if (digits.starts_with("0x")) {
      base = 16;
      digits.remove_prefix(2);
    } else if (digits.starts_with("0o")) {
      base = 8;
      digits.remove_prefix(2);
    } else if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    bool all = !digits.empty();
    for (char c : digits) {
      bool ok =
          base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= (base == 8 ? '7' : '9'));
      if (!ok) {
        all = false;
        break;
      }
    }
    if (all) {
      uint64_t u = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
      if (ec == std::errc() && end == digits.data() + digits.size()) {
        constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        if (!negative && u <= kMax) {
          n.kind = Node::Kind::Int;
          n.integer = static_cast<int64_t>(u);
          return n;
        }
        if (negative && u <= kMax + 1) {
          n.kind = Node::Kind::Int;
          n.integer = u == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u);
          return n;
        }
        if (!negative) {
          n.kind = Node::Kind::Uint;
          n.unsigned_ = u;
          return n;
        }
      }
      if (base == 10) {  // too large for any integer: a float, so that the decoder reports the range
        n.kind = Node::Kind::Float;
        n.real = std::strtod(text.c_str(), nullptr);
        return n;
      }
    }
  }
  // Floats.
  {
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      negative = body[0] == '-';
      body.remove_prefix(1);
    }
    if (IsOneOf(body, {".inf", ".Inf", ".INF"})) {
      n.kind = Node::Kind::Float;
      n.real = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      return n;
    }
    if (IsOneOf(s, {".nan", ".NaN", ".NAN"})) {
      n.kind = Node::Kind::Float;
      n.real = std::numeric_limits<double>::quiet_NaN();
      return n;
    }
    // [0-9]+(\.[0-9]*)? or \.[0-9]+, then an optional exponent.
    size_t i = 0;
    size_t int_digits = 0, frac_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++frac_digits;
    }
    bool ok = int_digits > 0 || frac_digits > 0;
    if (ok && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      size_t exp_digits = 0;
      while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
      ok = exp_digits > 0;
    }
    if (ok && i == body.size()) {
      n.kind = Node::Kind::Float;
      n.real = std::strtod(text.c_str(), nullptr);
      return n;
    }
  }
  n.kind = Node::Kind::String;
  return n;
}

size_t CountNodes(const Node& n) {
  size_t c = 1;
  for (const Node& child : n.children) c += CountNodes(child);
  return c;
}

class YamlEvents : public YAML::EventHandler {
 public:
  explicit YamlEvents(TreeBuilder& b) : b_(b) { b_.set_keys_are_nodes(true); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Node n;
    n.untyped = true;
    Place(std::move(n), mark, anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) b_.Fail("unknown alias", mark.line + 1, mark.column + 1);
    b_.Count(it->second.second - 1);  // Add counts the top node
    Node copy = it->second.first;
    b_.Add(std::move(copy));
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node n;
    if (tag == "!" || tag == "tag:yaml.org,2002:str") {
      n.kind = Node::Kind::String;
      n.text = value;
    } else {
      n = ResolvePlain(value);
    }
    Place(std::move(n), mark, anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    b_.Begin(Node::Kind::List, mark.line + 1, mark.column + 1, anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    b_.Begin(Node::Kind::Map, mark.line + 1, mark.column + 1, anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  void Place(Node n, const YAML::Mark& mark, YAML::anchor_t anchor) {
    n.line = mark.line + 1;
    n.column = mark.column + 1;
    if (anchor == 0) {
      b_.Add(std::move(n));
      return;
    }
    Node* placed = b_.Add(n);
    Remember(anchor, placed != nullptr ? *placed : n);
  }
  void Close() {
    auto [node, anchor] = b_.End();
    if (anchor != 0) Remember(anchor, *node);
  }
  void Remember(YAML::anchor_t anchor, const Node& n) {
    // Copies count against the same budget, so that nested anchors cannot make the reader
    // copy far more than the text holds.
    size_t count = CountNodes(n);
    b_.Count(count);
    Node copy = n;
    copy.key.clear();
    anchors_[anchor] = {std::move(copy), count};
  }

  TreeBuilder& b_;
  std::map<YAML::anchor_t, std::pair<Node, size_t>> anchors_;
};

// A read-only stream over bytes the caller owns.
struct ViewBuf : std::streambuf {
  ViewBuf(const char* data, size_t size) {
    char* p = const_cast<char*>(data);
    setg(p, p, p + size);
  }
};

// ---- TOML ----

types::Error TomlConvert(const toml::node& in, Node& out, size_t depth) {
  const toml::source_region& src = in.source();
  out.line = static_cast<int>(src.begin.line);
  out.column = static_cast<int>(src.begin.column);
  if (depth > kMaxDepth) {
    return types::Error(
        fmt::format("toml: nesting deeper than {} levels (line {}, column {})", kMaxDepth, out.line, out.column));
  }
  switch (in.type()) {
    case toml::node_type::table: {
      out.kind = Node::Kind::Map;
      const toml::table& t = *in.as_table();
      out.children.reserve(t.size());
      for (const auto& [k, v] : t) {
        Node& child = out.children.emplace_back();
        child.key = std::string(k.str());
        if (types::Error err = TomlConvert(v, child, depth + 1)) return err;
      }
      return {};
    }
    case toml::node_type::array: {
      out.kind = Node::Kind::List;
      const toml::array& a = *in.as_array();
      out.children.reserve(a.size());
      for (const toml::node& v : a) {
        if (types::Error err = TomlConvert(v, out.children.emplace_back(), depth + 1)) return err;
      }
      return {};
    }
    case toml::node_type::string:
      out.kind = Node::Kind::String;
      out.text = in.as_string()->get();
      return {};
    case toml::node_type::integer:
      out.kind = Node::Kind::Int;
      out.integer = in.as_integer()->get();
      return {};
    case toml::node_type::floating_point:
      out.kind = Node::Kind::Float;
      out.real = in.as_floating_point()->get();
      return {};
    case toml::node_type::boolean:
      out.kind = Node::Kind::Bool;
      out.flag = in.as_boolean()->get();
      return {};
    default: {  // dates and times: their TOML text
      std::ostringstream s;
      in.visit([&](const auto& v) { s << v; });
      out.kind = Node::Kind::String;
      out.text = s.str();
      return {};
    }
  }
}

// toml++ builds its tables recursively and frees them recursively, with no bound on how many
// parts a dotted key may have. Refuse such text before the library sees it: no key (a run of
// bare-key characters, quoted parts, blanks and dots) may hold more than kMaxDepth dots, and
// brackets and braces outside strings may not nest deeper than kMaxDepth. This may refuse text
// the library would refuse too, never a document of sensible depth.
bool TomlTooDeep(std::string_view text) {
  size_t dots = 0, depth = 0;
  auto bare = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == ' ' || c == '\t';
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"' || c == '\'') {
      bool multi = text.substr(i, 3) == std::string_view(c == '"' ? "\"\"\"" : "'''");
      if (multi) {
        size_t end = text.find(text.substr(i, 3), i + 3);
        if (end == std::string_view::npos) return false;  // the library reports the open string
        i = end + 2;
        dots = 0;
        continue;
      }
      for (++i; i < text.size() && text[i] != c && text[i] != '\n'; ++i) {
        if (c == '"' && text[i] == '\\') ++i;
      }
      continue;  // a quoted part of a key keeps the run going
    }
    switch (c) {
      case '#':
        while (i < text.size() && text[i] != '\n') ++i;
        dots = 0;
        break;
      case '.':
        if (++dots > kMaxDepth) return true;
        break;
      case '[':
      case '{':
        dots = 0;
        if (++depth > kMaxDepth) return true;
        break;
      case ']':
      case '}':
        dots = 0;
        if (depth > 0) --depth;
        break;
      default:
        if (!bare(c)) dots = 0;
        break;
    }
  }
  return false;
}

}  // namespace

std::string_view NodeKindName(Node::Kind k) noexcept {
  switch (k) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return "bool";
    case Node::Kind::Int:
    case Node::Kind::Uint: return "int";
    case Node::Kind::Float: return "float";
    case Node::Kind::String: return "string";
    case Node::Kind::List: return "list";
    case Node::Kind::Map: return "mapping";
  }
  return "null";
}

types::Result<Node> ParseJSON(std::string_view text) {
  if (text.size() > kMaxInputBytes) return TooLarge("json", text.size());
  try {
    TreeBuilder builder("json", std::numeric_limits<size_t>::max());
    JsonEvents events(builder);
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &events);
    if (!ok) return types::Error(events.error().empty() ? std::string("json: invalid document") : events.error());
    return builder.Take();
  } catch (const std::exception& e) {
    return types::Error(std::string("json: ") + e.what());
  } catch (...) {
    return types::Error("json: invalid document");
  }
}

types::Result<Node> ParseYAML(std::string_view text) {
  if (text.size() > kMaxInputBytes) return TooLarge("yaml", text.size());
  try {
    // Aliases may repeat a node, but not make the tree much larger than the text itself.
    TreeBuilder builder("yaml", 2 * text.size() + 4096);
    YamlEvents events(builder);
    ViewBuf buf(text.data(), text.size());
    std::istream in(&buf);
    YAML::Parser parser(in);
    parser.HandleNextDocument(events);
    if (!builder.deferred().empty()) return types::Error(builder.deferred());
    if (builder.empty()) return Node{};
    return builder.Take();
  } catch (const Abort& a) {
    return types::Error(a.message);
  } catch (const std::exception& e) {
    return types::Error(e.what());
  } catch (...) {
    return types::Error("yaml: invalid document");
  }
}

types::Result<Node> ParseTOML(std::string_view text) {
  if (text.size() > kMaxInputBytes) return TooLarge("toml", text.size());
  if (TomlTooDeep(text)) return types::Error(fmt::format("toml: nesting deeper than {} levels", kMaxDepth));
  try {
    toml::table table = toml::parse(text);
    Node root;
    if (types::Error err = TomlConvert(table, root, 0)) return err;
    root.line = root.column = 0;
    return root;
  } catch (const toml::parse_error& e) {
    const toml::source_position& at = e.source().begin;
    return types::Error(fmt::format("toml: {} (line {}, column {})", e.description(), at.line, at.column));
  } catch (const std::exception& e) {
    return types::Error(std::string("toml: ") + e.what());
  } catch (...) {
    return types::Error("toml: invalid document");
  }
}

}  // namespace kelpwave::configuration
