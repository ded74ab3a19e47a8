// Configuration documents: one small tree that the JSON, YAML and TOML readers all produce,
// and the one decoder that writes such a tree into a value of the runtime type model.
//
// Reading and decoding are two steps so that every format shares the decoding rules, and so
// that other modules that receive JSON text (request arguments, for example) decode it exactly
// as configuration files are decoded:
//
//   auto [doc, err] = configuration::ParseJSON(text);
//   if (!err) err = configuration::Decode(doc, target, configuration::KeyRule::Json);
//
// Decoding rules, by the kind of the target:
//   record     a mapping; each entry fills the member whose document key it names (see
//              KeyRule); entries that name no member are ignored, members the document does
//              not name keep their values. The members of a base without a document key of its
//              own are read from the same mapping, as if they were the record's own; a
//              record's own member hides a base's member with the same key.
//   list       a sequence; the list is replaced by as many fresh elements.
//   array      a sequence of at most the array's length; the rest is reset to zero.
//   map        a mapping; its entries are added to the map (an equal key is replaced). Keys
//              are read as the map's key type: text, an integer, a float or a flag.
//   pointer    what it points to is decoded; a null pointer first gets a new zero value.
//   any        the document's own value: absent for null, a bool, an int (a uint64 above the
//              int range), a float64, a string, a []interface {} or a map[string]interface {}.
//   scalars    flags take true/false; integers take integers within their range (durations
//              are integer nanoseconds); floats take any number; strings take text. A YAML plain
//              scalar is untyped: a string target takes it exactly as written ("8080", "true").
// A null leaves the target unchanged, except that a pointer becomes null and an any absent.
// Members that are not exported are never written. Every mismatch is an error naming the
// member path and, where the reader knows it, the line and column.
//
// Limits, so that no input can exhaust the stack or the memory: nesting deeper than kMaxDepth
// and input longer than kMaxInputBytes are rejected by every reader; YAML aliases may not
// expand the tree far beyond the size of the text.
//
// Thread safety: every function here is pure and may be called from any thread at once; the
// decoder keeps a process-wide, internally locked cache of record key tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.h"
#include "types/value.h"

namespace kelpwave::configuration {

inline constexpr size_t kMaxDepth = 256;
inline constexpr size_t kMaxInputBytes = size_t{16} << 20;

// One value of a document.
struct Node {
  enum class Kind : uint8_t { Null, Bool, Int, Uint, Float, String, List, Map };

  Kind kind = Kind::Null;
  // A YAML plain scalar: its kind was guessed from its text, and `text` holds it as written, so
  // that a string target can take it unchanged.
  bool untyped = false;
  bool flag = false;           // Bool
  int64_t integer = 0;         // Int
  uint64_t unsigned_ = 0;      // Uint: integers above the int64 range
  double real = 0;             // Float
  std::string text;            // String; the written text of an untyped scalar
  std::string key;             // the entry's key when this node is a value in a Map
  std::vector<Node> children;  // List items, or Map entries in document order
  // 1-based; 0 when the reader does not tell.
  int line = 0;
  int column = 0;

  bool IsScalar() const noexcept { return kind != Kind::List && kind != Kind::Map; }
};

// "null", "bool", "int", "float", "string", "list", "mapping": how messages name a node's kind.
std::string_view NodeKindName(Node::Kind k) noexcept;

// Which key string entry names a member in a document. Json: the `json` entry (the part before
// any comma; "-" leaves the member out), else the member's name. Yaml and Toml: the `yaml` (or
// `toml`) entry when present, else as for Json. The rule also gives the messages their prefix
// ("json: ", "yaml: ", "toml: ").
enum class KeyRule : uint8_t { Json, Yaml, Toml };

// The readers. Errors are the reader's own message with its position; a document beyond the
// limits above is an error too. They never throw.
types::Result<Node> ParseJSON(std::string_view text);
types::Result<Node> ParseYAML(std::string_view text);
types::Result<Node> ParseTOML(std::string_view text);

// Writes `doc` into `target` by the target's type (rules at the top). On error the parts
// written before it stay written.
types::Error Decode(const Node& doc, types::Value target, KeyRule rule);

// A key of a document that Decode passes over because no member reads it (a misspelt
// setting, one of another version): where it is, as a path from the top with dots between keys
// and [i] for list items ("serverHandler.readTimout", "nodes[1].hots"), and its position.
struct UnknownKey {
  std::string path;
  int line = 0;
  int column = 0;
};
// Every such key of `doc` for a target of type `type`, in document order. The entries of maps
// are data, not keys, and are not reported (their values are looked into); nothing is
// reported below a node that Decode would refuse, nor below an any-value.
std::vector<UnknownKey> UnknownKeys(const Node& doc, const types::Type* type, KeyRule rule);

}  // namespace kelpwave::configuration
