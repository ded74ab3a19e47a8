// The decoder: writes a document tree into a value of the runtime type model by its type.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "configuration/document.h"
#include "types/format.h"
#include "types/thread_annotations.h"

namespace kelpwave::configuration {
namespace {

using types::Error;
using types::Kind;
using types::Type;
using types::Value;

// ---- record key tables ----

// The document key of one member reachable from a record, with the member indices that lead
// to it (through bases without a key of their own).
struct KeyedMember {
  // Compared byte for byte with a document's keys, so case counts. A member without an entry of
  // its own is listed under its declared name.
  std::string key;
  // One index for each record stepped through, outermost first: {2, 0} is the first member of the
  // base that stands third in the record. Decoder::Record replays it on values, KeyWalker on
  // types.
  std::vector<uint16_t> path;
};

// Filled once by BuildTable and not changed afterwards, so a reference to it can be read without a
// lock.
struct KeyTable {
  std::vector<KeyedMember> members;  // sorted by key

  const KeyedMember* Find(std::string_view key) const {
    // The binary search needs the order BuildTable leaves. It lands on the first key not less than
    // the wanted one, which may be a different, larger key, hence the equality test after it.
    auto it = std::lower_bound(members.begin(), members.end(), key,
                               [](const KeyedMember& m, std::string_view k) { return m.key < k; });
    return it != members.end() && it->key == key ? &*it : nullptr;
  }
};

// The name part of a key string entry: up to the first comma.
std::string NamePart(const std::string& v) {
  // "host,omitempty" gives "host"; ",omitempty" gives an empty name, which callers treat as no
  // name given.
  size_t comma = v.find(',');
  return comma == std::string::npos ? v : v.substr(0, comma);
}

// The member's own document key under `rule`; empty when it has none. `skip` tells "-".
std::string DocKey(const types::Member& m, KeyRule rule, bool* skip) {
  *skip = false;
  std::string v;
  // The format's own entry comes first. With an empty name, as in yaml:",flow", it falls through
  // to the json entry, whereas "-" settles the matter and json is not consulted.
  if (rule != KeyRule::Json && m.tag.Lookup(rule == KeyRule::Yaml ? "yaml" : "toml", &v)) {
    std::string name = NamePart(v);
    if (name == "-") {
      *skip = true;
      return {};
    }
    if (!name.empty()) return name;
  }
  if (m.tag.Lookup("json", &v)) {
    std::string name = NamePart(v);
    if (name == "-") {
      *skip = true;
      return {};
    }
    // May still be empty. BuildTable then uses the member's name or, for a base that is a record,
    // merges its members into the including record.
    return name;
  }
  return {};
}

// Collects the document keys of a record level by level: the record's own members first, then
// those of its keyless bases, then the bases of those. The result is sorted for KeyTable::Find and
// holds each key once.
std::unique_ptr<KeyTable> BuildTable(const Type* record, KeyRule rule) {
  auto table = std::make_unique<KeyTable>();
  struct Level {
    const Type* type;
    std::vector<uint16_t> prefix;
  };
  // Breadth first, so that a member nearer the record hides a base's member of the same key.
  std::vector<Level> level{{record, {}}};
  std::vector<KeyedMember> found;
  // Looks only at shallower levels, because the current level's members reach `found` after that
  // level is finished. Two members of equal key at one depth therefore both get in, and the step
  // after the sort chooses between them.
  auto seen = [&](const std::string& key) {
    return std::any_of(found.begin(), found.end(), [&](const KeyedMember& m) { return m.key == key; });
  };
  while (!level.empty()) {
    std::vector<Level> next;
    std::vector<KeyedMember> this_level;
    for (const Level& l : level) {
      auto members = l.type->members();
      for (size_t i = 0; i < members.size(); ++i) {
        const types::Member& m = members[i];
        if (!m.exported) continue;
        bool skip = false;
        std::string key = DocKey(m, rule, &skip);
        if (skip) continue;
        std::vector<uint16_t> path = l.prefix;
        // The index counts all of the type's members, including the ones skipped above, since the
        // path is later used directly on the record's full member list.
        path.push_back(static_cast<uint16_t>(i));
        // Only a keyless base of record kind is merged. A base with a key, or one of another kind
        // such as a pointer, is listed below as an ordinary member and read from an entry of its
        // own.
        if (m.base && key.empty() && m.type->kind() == Kind::Record) {
          next.push_back(Level{m.type, std::move(path)});
          continue;
        }
        if (key.empty()) key = m.name;
        if (!seen(key)) this_level.push_back(KeyedMember{std::move(key), std::move(path)});
      }
    }
    // Merging waits until the whole level is done. Adding members at once would make `seen` treat
    // a neighbour at the same depth as a nearer one.
    for (KeyedMember& m : this_level) found.push_back(std::move(m));
    level = std::move(next);
  }
  // The sort must be stable: among equal keys it keeps the order of discovery, which is what lets
  // the erase below keep the earlier member.
  std::stable_sort(found.begin(), found.end(),
                   [](const KeyedMember& a, const KeyedMember& b) { return a.key < b.key; });
  // Keep the first of equal keys (the earlier member at the same depth).
  found.erase(std::unique(found.begin(), found.end(),
                          [](const KeyedMember& a, const KeyedMember& b) { return a.key == b.key; }),
              found.end());
  table->members = std::move(found);
  return table;
}

// Descriptors live for the whole process, so their tables may too.
const KeyTable& TableFor(const Type* record, KeyRule rule) {
  static types::SharedMutex mu;
  // Allocated once and never freed, so references handed out stay usable even while static objects
  // are destroyed at exit. The rule is part of the key because one record can have different
  // document keys under JSON, YAML and TOML.
  static auto* tables = new std::map<std::pair<const Type*, KeyRule>, std::unique_ptr<KeyTable>>;
  auto key = std::make_pair(record, rule);
  {
    types::ReaderLock lock(mu);
    auto it = tables->find(key);
    if (it != tables->end()) return *it->second;
  }
  // Built without holding the lock, so other readers are not held up. Two threads may build the
  // same table at once; emplace then keeps the one already stored, and both callers return that
  // one.
  std::unique_ptr<KeyTable> built = BuildTable(record, rule);
  types::WriterLock lock(mu);
  auto [it, inserted] = tables->emplace(key, std::move(built));
  // The reference outlives the lock because entries are never erased or replaced, and the table
  // sits behind a unique_ptr, so later insertions do not move it.
  return *it->second;
}

// ---- the decoder ----

std::string_view Prefix(KeyRule rule) {
  switch (rule) {
    case KeyRule::Json: return "json";
    case KeyRule::Yaml: return "yaml";
    case KeyRule::Toml: return "toml";
  }
  return "json";
}

// How a node's value is shown in a message.
std::string Shown(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return n.flag ? "true" : "false";
    case Node::Kind::Int: return std::to_string(n.integer);
    case Node::Kind::Uint: return std::to_string(n.unsigned_);
    // An untyped scalar is shown as it was written; other readers leave the text empty, and the
    // number is formatted instead.
    case Node::Kind::Float: return n.text.empty() ? types::FormatFloat(n.real, 64) : n.text;
    case Node::Kind::String: {
      // Counted in bytes, to keep messages short: a text of 65 bytes appears as its first 64 in
      // quotes, followed by "..." outside them.
      constexpr size_t kShown = 64;
      if (n.text.size() <= kShown) return types::Quote(n.text);
      return types::Quote(n.text.substr(0, kShown)) + "...";
    }
    case Node::Kind::List: return "list";
    case Node::Kind::Map: return "mapping";
  }
  return "";
}

// Walks the document and the target together, recursing through Into, and stops at the first
// error. The path to the current node is kept in `path_`, so a message must be built where the
// failure happens, before the callers pop their segments.
class Decoder {
 public:
  explicit Decoder(KeyRule rule) : rule_(rule) {}

  Error Into(const Node& n, const Value& v) {
    if (!v.valid()) return Fail(n, "cannot decode into an invalid value");
    if (!v.CanSet()) return Fail(n, fmt::format("cannot write a value of type {}", v.type()->String()));
    const Type* t = v.type();
    // Handled before the switch so that null is accepted for every kind of target. A null list
    // item thus leaves its fresh element at zero, and a null entry for a number keeps the number
    // it had.
    if (n.kind == Node::Kind::Null) {
      if (t->kind() == Kind::Pointer || t->holds_any()) return Reset(v);
      return {};
    }
    switch (t->kind()) {
      case Kind::Pointer: {
        // A pointer that is already set keeps its pointee, so members the document does not name
        // survive. Only a null pointer gets a new value.
        Value e = v.Elem();
        if (!e.valid()) e = v.NewElem();
        if (!e.valid()) return Fail(n, fmt::format("cannot allocate the value of pointer type {}", t->String()));
        return Into(n, e);
      }
      case Kind::Interface:
        if (!t->holds_any()) return Mismatch(n, t);
        // The slot is replaced whole, not merged: a mapping from a later file discards what an
        // earlier file put there.
        return v.Set(ToAny(n));
      case Kind::Record: return Record(n, v);
      case Kind::List: {
        if (n.kind != Node::Kind::List) return Mismatch(n, t);
        // Shrinking to nothing first is what makes the elements fresh. With [{host: a, port: 1}]
        // in place and [{host: b}] decoded, resizing from 1 to 1 alone would leave port at 1.
        v.Resize(0);  // fresh zero elements
        v.Resize(n.children.size());
        for (size_t i = 0; i < n.children.size(); ++i) {
          path_.push_back({{}, i, true});
          Error err = Into(n.children[i], v.Index(i));
          path_.pop_back();
          if (err) return err;
        }
        return {};
      }
      case Kind::Array: {
        if (n.kind != Node::Kind::List) return Mismatch(n, t);
        size_t len = v.Len();
        // Checked before the loop, so a list that is too long leaves the array untouched.
        if (n.children.size() > len) {
          return Fail(n, fmt::format("cannot decode a list of {} values into {}", n.children.size(), t->String()));
        }
        // Runs over the array's length, not the list's. Two values into an array of three decode
        // items 0 and 1 and only reset item 2. The reset comes before decoding so that a record
        // element keeps no old members.
        for (size_t i = 0; i < len; ++i) {
          Value e = v.Index(i);
          if (Error err = Reset(e)) return err;
          if (i >= n.children.size()) continue;
          path_.push_back({{}, i, true});
          Error err = Into(n.children[i], e);
          path_.pop_back();
          if (err) return err;
        }
        return {};
      }
      case Kind::Map: return Map(n, v);
      case Kind::Bool:
        if (n.kind != Node::Kind::Bool) return Mismatch(n, t);
        v.SetBool(n.flag);
        return {};
      case Kind::Int:
      case Kind::Int8:
      case Kind::Int16:
      case Kind::Int32:
      case Kind::Int64: {
        // A Uint node lies above the int64 range, so it overflows every signed kind. An untyped
        // Float written in digits alone, such as 99999999999999999999, is an integer too large for
        // the integer kinds, so it is reported as an overflow and not as a mismatch.
        int64_t x = 0;
        if (n.kind == Node::Kind::Int) {
          x = n.integer;
        } else if (n.kind == Node::Kind::Uint || (n.kind == Node::Kind::Float && n.untyped && IsIntegral(n.text))) {
          return Overflow(n, t);
        } else {
          return Mismatch(n, t);
        }
        // The value fits 64 bits by now; this applies the target's own width, so 300 is refused
        // for Int8.
        if (!SignedFits(t->kind(), x)) return Overflow(n, t);
        v.SetInt(x);
        return {};
      }
      case Kind::Uint:
      case Kind::Uint8:
      case Kind::Uint16:
      case Kind::Uint32:
      case Kind::Uint64:
      case Kind::Uintptr: {
        uint64_t x = 0;
        if (n.kind == Node::Kind::Int) {
          // Must precede the cast, which would turn -1 into the largest uint64.
          if (n.integer < 0) return Overflow(n, t);
          x = static_cast<uint64_t>(n.integer);
        } else if (n.kind == Node::Kind::Uint) {
          x = n.unsigned_;
        } else if (n.kind == Node::Kind::Float && n.untyped && IsIntegral(n.text)) {
          return Overflow(n, t);
        } else {
          return Mismatch(n, t);
        }
        if (!UnsignedFits(t->kind(), x)) return Overflow(n, t);
        v.SetUint(x);
        return {};
      }
      case Kind::Float32:
      case Kind::Float64: {
        double x = 0;
        if (n.kind == Node::Kind::Int) {
          // Integers beyond 2^53 in size may be rounded: 9007199254740993 becomes
          // 9007199254740992.
          x = static_cast<double>(n.integer);
        } else if (n.kind == Node::Kind::Uint) {
          x = static_cast<double>(n.unsigned_);
        } else if (n.kind == Node::Kind::Float) {
          x = n.real;
        } else {
          return Mismatch(n, t);
        }
        // Only finite values can overflow here: 1e39 is refused for Float32, while infinities and
        // NaN pass through.
        if (t->kind() == Kind::Float32 && std::isfinite(x) && std::fabs(x) > std::numeric_limits<float>::max()) {
          return Overflow(n, t);
        }
        v.SetFloat(x);
        return {};
      }
      case Kind::String:
        // An untyped scalar gives its written text, not its parsed value, so 1.50 stays "1.50". An
        // untyped null never gets here, having been handled at the top of Into.
        if (n.kind == Node::Kind::String) {
          v.SetString(n.text);
        } else if (n.untyped && n.IsScalar()) {
          v.SetString(n.text);
        } else {
          return Mismatch(n, t);
        }
        return {};
      default: return Mismatch(n, t);
    }
  }

 private:
  struct Segment {
    std::string_view key;
    size_t index;
    bool is_index;
  };

  // Driven by the document's entries, not by the members, which is why unnamed members keep their
  // values. If a key occurs twice, both entries are decoded in turn onto the same member.
  Error Record(const Node& n, const Value& v) {
    if (n.kind != Node::Kind::Map) return Mismatch(n, v.type());
    const KeyTable& table = TableFor(v.type(), rule_);
    for (const Node& child : n.children) {
      const KeyedMember* m = table.Find(child.key);
      // Not an error; KeyWalker finds these same keys for UnknownKeys.
      if (m == nullptr) continue;
      Value member = v;
      // Each step goes from a record to one of its members in place. For a merged base's member
      // the earlier steps pass through the bases, yet the error path shows just the document key.
      for (uint16_t i : m->path) member = member.MemberAt(i);
      path_.push_back({child.key, 0, false});
      Error err = Into(child, member);
      path_.pop_back();
      if (err) return err;
    }
    return {};
  }

  // Each entry gets a new key and a new zero element, so an existing entry is replaced and not
  // merged: {x: 3} over a stored record {x: 1, y: 2} leaves y at zero. A null entry stores the
  // zero element.
  Error Map(const Node& n, const Value& v) {
    const Type* t = v.type();
    if (n.kind != Node::Kind::Map) return Mismatch(n, t);
    for (const Node& child : n.children) {
      types::Any key = types::Any::Zero(t->key());
      // Runs before the key joins `path_`: the message quotes the key itself, and its path is that
      // of the map.
      if (Error err = KeyFromText(child, child.key, key.Ref(), t->key())) return err;
      types::Any elem = types::Any::Zero(t->elem());
      path_.push_back({child.key, 0, false});
      Error err = Into(child, elem.Ref());
      path_.pop_back();
      if (err) return err;
      if (Error set = v.MapSet(key, elem)) return set;
    }
    return {};
  }

  // Whether all of [b, e), and nothing less, reads as one number of type N.
  template <class N>
  static bool ReadsWhollyAs(const char* b, const char* e, N& x) {
    // from_chars skips no blanks, accepts no leading "+" and ignores the locale. It stops quietly
    // at the first character it cannot use, so "80x" would pass as 80 without the check that p
    // reached the end.
    auto [p, ec] = std::from_chars(b, e, x);
    return b != e && ec == std::errc() && p == e;
  }

  // A mapping key is text in every format; read it as the map's key type.
  Error KeyFromText(const Node& n, const std::string& text, const Value& key, const Type* t) {
    auto bad = [&] {
      return Fail(n, fmt::format("cannot use the key {} as a key of type {}", types::Quote(text), t->String()));
    };
    const char* b = text.data();
    const char* e = b + text.size();
    switch (t->kind()) {
      case Kind::String: key.SetString(text); return {};
      case Kind::Bool:
        if (text == "true")
          key.SetBool(true);
        else if (text == "false")
          key.SetBool(false);
        else
          return bad();
        return {};
      case Kind::Int:
      case Kind::Int8:
      case Kind::Int16:
      case Kind::Int32:
      case Kind::Int64: {
        int64_t x = 0;
        if (!ReadsWhollyAs(b, e, x) || !SignedFits(t->kind(), x)) return bad();
        key.SetInt(x);
        return {};
      }
      case Kind::Uint:
      case Kind::Uint8:
      case Kind::Uint16:
      case Kind::Uint32:
      case Kind::Uint64:
      case Kind::Uintptr: {
        uint64_t x = 0;
        if (!ReadsWhollyAs(b, e, x) || !UnsignedFits(t->kind(), x)) return bad();
        key.SetUint(x);
        return {};
      }
      case Kind::Float32:
      case Kind::Float64: {
        double x = 0;
        if (!ReadsWhollyAs(b, e, x)) return bad();
        key.SetFloat(x);
        return {};
      }
      default:
        // With no key type to guide the reading, the key stays text: 1 becomes the string "1", not
        // an integer.
        if (t->holds_any()) return key.Set(types::Any(text));
        return bad();
    }
  }

  // Back to the zero value; an interface slot becomes absent.
  static Error Reset(const Value& v) {
    if (v.type()->holds_any()) return v.Set(types::Any());
    return v.Set(types::Any::Zero(v.type()));
  }

  // Builds a value from the document alone, with no target type to check against, so it cannot
  // fail with a mismatch. Lists and mappings are converted recursively.
  static types::Any ToAny(const Node& n) {
    switch (n.kind) {
      case Node::Kind::Null: return {};
      case Node::Kind::Bool: return types::Any(n.flag);
      case Node::Kind::Int: return types::Any(types::Int(), n.integer);
      case Node::Kind::Uint: return types::Any(n.unsigned_);
      case Node::Kind::Float: return types::Any(n.real);
      case Node::Kind::String: return types::Any(n.text);
      case Node::Kind::List: {
        std::vector<types::Any> items;
        items.reserve(n.children.size());
        for (const Node& c : n.children) items.push_back(ToAny(c));
        return types::Any(std::move(items));
      }
      case Node::Kind::Map: {
        std::map<std::string, types::Any> entries;
        // The last of several equal keys wins, which matches how Record lets a later entry
        // overwrite an earlier one.
        for (const Node& c : n.children) entries.insert_or_assign(c.key, ToAny(c));
        return types::Any(std::move(entries));
      }
    }
    return {};
  }

  // An optional sign and then at least one digit, nothing else: "+12" passes, while "1.0", "1e30"
  // and "-" do not. It separates integers that were too large from real fractions.
  static bool IsIntegral(std::string_view text) {
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  }

  // Int and Int64 take the default branch, as any int64_t fits them.
  static bool SignedFits(Kind k, int64_t x) {
    switch (k) {
      case Kind::Int8: return x >= INT8_MIN && x <= INT8_MAX;
      case Kind::Int16: return x >= INT16_MIN && x <= INT16_MAX;
      case Kind::Int32: return x >= INT32_MIN && x <= INT32_MAX;
      default: return true;
    }
  }
  static bool UnsignedFits(Kind k, uint64_t x) {
    switch (k) {
      case Kind::Uint8: return x <= UINT8_MAX;
      case Kind::Uint16: return x <= UINT16_MAX;
      case Kind::Uint32: return x <= UINT32_MAX;
      default: return true;
    }
  }

  std::string Where(const Node& n) const {
    std::string where;
    if (!path_.empty()) {
      where = " at ";
      bool first = true;
      for (const Segment& s : path_) {
        if (s.is_index) {
          where += fmt::format("[{}]", s.index);
        } else {
          // A dot goes before a key unless it opens the path; an index attaches directly to what
          // precedes it.
          if (!first) where += '.';
          where += s.key;
        }
        first = false;
      }
    }
    if (n.line > 0) where += fmt::format(" (line {}, column {})", n.line, n.column);
    return where;
  }

  Error Fail(const Node& n, std::string_view what) const {
    return Error(fmt::format("{}: {}{}", Prefix(rule_), what, Where(n)));
  }
  Error Mismatch(const Node& n, const Type* t) const {
    // An untyped scalar is called just "value", because its kind was only guessed from its text
    // and naming it could mislead the reader of the message.
    std::string_view kind = n.untyped && n.kind != Node::Kind::Null ? "value" : NodeKindName(n.kind);
    // Lists and mappings are named by kind only, without their contents.
    if (!n.IsScalar()) return Fail(n, fmt::format("cannot decode {} into {}", kind, t->String()));
    std::string shown = n.untyped ? types::Quote(n.text) : Shown(n);
    return Fail(n, fmt::format("cannot decode {} {} into {}", kind, shown, t->String()));
  }
  Error Overflow(const Node& n, const Type* t) const {
    // The written text matters for an untyped number: one too large for the integer kinds is held
    // as a double, whose digits may differ from those in the file.
    return Fail(n, fmt::format("number {} overflows {}", n.untyped ? n.text : Shown(n), t->String()));
  }

  KeyRule rule_;
  // Each segment's key is a view into the document's nodes, so the document must outlive the
  // decoding. Pushes and pops are paired around each nested Into.
  std::vector<Segment> path_;
};

// The keys that Decoder::Record passes over, found by walking the types as it walks the values.
class KeyWalker {
 public:
  KeyWalker(KeyRule rule, std::vector<UnknownKey>& out) : rule_(rule), out_(out) {}

  void Walk(const Node& n, const Type* t) {
    while (t != nullptr && t->kind() == Kind::Pointer) t = t->elem();
    // Decode reads nothing below a null, so there is nothing to report. The recursion follows the
    // document downwards, so a type that refers to itself does not keep it going.
    if (t == nullptr || n.kind == Node::Kind::Null) return;
    switch (t->kind()) {
      case Kind::Record: {
        if (n.kind != Node::Kind::Map) return;
        const KeyTable& table = TableFor(t, rule_);
        for (const Node& child : n.children) {
          // Remembers the length so that the path can be cut back after the child, which leaves it
          // as it was for the next sibling.
          const size_t at = path_.size();
          if (!path_.empty()) path_ += '.';
          path_ += child.key;
          if (const KeyedMember* m = table.Find(child.key)) {
            const Type* member = t;
            // Follows the same indices as Decoder::Record but over types alone. No value is
            // needed, so keys below a pointer that would be null are examined too.
            for (uint16_t i : m->path) member = member->members()[i].type;
            Walk(child, member);
          } else {
            // Reports the entry once and does not descend: an unknown mapping gives one result,
            // not one for each key inside it.
            out_.push_back(UnknownKey{path_, child.line, child.column});
          }
          path_.resize(at);
        }
        return;
      }
      case Kind::List:
      case Kind::Array: {
        if (n.kind != Node::Kind::List) return;
        for (size_t i = 0; i < n.children.size(); ++i) {
          const size_t at = path_.size();
          path_ += fmt::format("[{}]", i);
          Walk(n.children[i], t->elem());
          path_.resize(at);
        }
        return;
      }
      case Kind::Map: {
        // The keys are data; the values may be records with keys of their own.
        if (n.kind != Node::Kind::Map) return;
        for (const Node& child : n.children) {
          const size_t at = path_.size();
          if (!path_.empty()) path_ += '.';
          path_ += child.key;
          Walk(child, t->elem());
          path_.resize(at);
        }
        return;
      }
      // Scalars and interfaces have no members whose keys could be checked.
      default: return;
    }
  }

 private:
  KeyRule rule_;
  // Refers to the caller's vector, so the keys found so far survive if the walk throws.
  std::vector<UnknownKey>& out_;
  std::string path_;
};

}  // namespace

std::vector<UnknownKey> UnknownKeys(const Node& doc, const types::Type* type, KeyRule rule) {
  // Declared outside the try block so that the partial result can still be returned.
  std::vector<UnknownKey> out;
  try {
    KeyWalker(rule, out).Walk(doc, type);
  } catch (const std::exception&) {
    // Out of memory: what was found so far.
  }
  return out;
}

Error Decode(const Node& doc, Value target, KeyRule rule) {
  try {
    // A new Decoder for each call starts with an empty path. One abandoned by an exception may
    // still hold segments, but it is discarded with the call.
    return Decoder(rule).Into(doc, target);
  } catch (const std::exception& e) {
    return Error(fmt::format("{}: {}", Prefix(rule), e.what()));
  }
}

}  // namespace kelpwave::configuration
