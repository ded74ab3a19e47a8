// The loader: candidate files, decoding by extension, and the environment pass.
#include "configuration/configuration.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "configuration/document.h"
#include "configuration/internal.h"
#include "types/bytes.h"
#include "types/format.h"

namespace kelpwave::configuration {

using types::Error;
using types::Kind;
using types::Value;

namespace internal {
namespace {

// An unset variable and one set to the empty string give the same result, so callers cannot tell
// them apart.
std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// $HOME's value, empty when unset.
std::string userHomeDir() { return Getenv("HOME"); }

types::Result<std::string> WorkingDirectory() {
  std::string buf(256, '\0');
  while (true) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    // ERANGE means the buffer is too short: it doubles from 256 bytes, and the last attempt is
    // made with 2 MiB. Any other error ends the loop at once.
    if (errno != ERANGE || buf.size() > (size_t{1} << 20)) {
      return Error(fmt::format("getwd: {}", std::strerror(errno)));
    }
    buf.resize(buf.size() * 2);
  }
}

std::string Upper(std::string_view s) { return types::AsciiUpper(s); }

// Environment values and tag defaults both come through here, so a variable can hold a whole list
// or mapping in YAML, not just a scalar.
Error DecodeYAML(std::string_view text, const Value& member) {
  auto [doc, err] = ParseYAML(text);
  if (err) return err;
  return Decode(doc, member, KeyRule::Yaml);
}

// The variables that stand for a member whose prefixes and name make `own` and whose tag names
// `env`, in the order they are consulted.
std::vector<std::string> VariablesOf(const std::string& own, const std::string& env) {
  // An `env` tag replaces the derived names and ignores the prefix. Without one,
  // "APP_Token_Audience" is consulted before "APP_TOKEN_AUDIENCE".
  if (!env.empty()) return {env};
  return {own, Upper(own)};
}

// Calls visit(member, description, variables) for each exported, settable member of `record`
// and then goes into the records it holds (through pointers and in lists), in order; `joined` is
// the prefix list with a "_" after each element. The first error ends the walk.
template <class Visit>
Error EachMember(const Value& record, const std::string& joined, Visit& visit) {
  // With `joined` as "APP_", member Token gets the name "APP_Token", and its own member Audience,
  // one level down, "APP_Token_Audience".
  for (size_t i = 0; i < record.NumMembers(); ++i) {
    const types::Member& m = record.MemberInfo(i);
    Value member = record.MemberAt(i);
    // Skipping a member here also skips everything below it.
    if (!m.exported || !member.CanSet()) continue;
    std::string own = joined + m.name;
    if (Error err = visit(member, m, VariablesOf(own, m.tag.Get("env")))) return err;

    // Looked at only after the visit, so a pointer or list that the visitor has just filled from a
    // variable is entered in the same pass.
    Value inner = member;
    while (inner.kind() == Kind::Pointer) inner = inner.Elem();  // invalid once a pointer is null
    if (!inner.valid()) continue;
    // getPrefixForStruct: an anonymous base adds nothing to its members' names.
    std::string prefix = m.base && m.tag.Get("anonymous") == "true" ? joined : own + "_";
    if (inner.kind() == Kind::Record) {
      if (Error err = EachMember(inner, prefix, visit)) return err;
    } else if (inner.kind() == Kind::List) {
      // Elements are named by position, such as "APP_Servers_0_Host" for a list member Servers.
      // Only elements already in the list are visited; a variable with an index does not add one.
      for (size_t j = 0; j < inner.Len(); ++j) {
        Value element = inner.Index(j);
        if (element.kind() == Kind::Pointer) element = element.Elem();
        if (!element.valid() || element.kind() != Kind::Record) continue;
        if (Error err = EachMember(element, prefix + std::to_string(j) + "_", visit)) return err;
      }
    }
  }
  return {};
}

// The pass over one record: each member takes the first of its variables that is set, else its
// default; a required member that stays zero is an error.
Error Walk(const Value& record, const std::string& joined) {
  auto visit = [](Value& member, const types::Member& m, const std::vector<std::string>& variables) -> Error {
    // The first variable with a non-empty value wins. If its text cannot be decoded, the pass
    // fails rather than trying the next name.
    for (const std::string& name : variables) {
      std::string value = Getenv(name);
      if (value.empty()) continue;
      if (Error err = DecodeYAML(value, member)) return err;
      break;
    }
    // Tested after the variables, on the value itself: a zero that a file or variable set
    // explicitly is treated like a missing one and gets the default.
    if (member.IsZero()) {
      std::string def = m.tag.Get("default");
      // A default is taken before `required` is looked at, so a member with both tags does not
      // fail as missing.
      if (!def.empty()) return DecodeYAML(def, member);
      if (m.tag.Get("required") == "true") return Error(fmt::format("Field[{}] is required", m.name));
    }
    return {};
  };
  return EachMember(record, joined, visit);
}

// The names Walk consults over `record`, in the same order, without reading the environment.
void Names(const Value& record, const std::string& joined, std::vector<std::string>& out) {
  // Sharing EachMember with Walk keeps the names and their order the same. Nothing is decoded
  // here, so members below a pointer that is null at the time of the call are not listed.
  auto visit = [&out](Value&, const types::Member&, const std::vector<std::string>& variables) -> Error {
    out.insert(out.end(), variables.begin(), variables.end());
    return {};
  };
  // Nothing here fails.
  (void)EachMember(record, joined, visit);
}

// The text is parsed completely before Decode runs, so a syntax error leaves the target untouched.
Error DecodeWith(types::Result<Node> (*parse)(std::string_view), KeyRule rule, const Value& target,
                 std::string_view bytes) {
  auto [doc, err] = parse(bytes);
  if (err) return err;
  return Decode(doc, target, rule);
}

}  // namespace

// Works on the text alone, without asking the file system, so symbolic links are not resolved.
// "/a/./b//../c" becomes "/a/c", a ".." at the root is dropped, and the result has no trailing
// slash unless it is "/" itself.
std::string CleanAbsolute(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    // Steps over the slash; after the last part this is size() + 1, which ends the loop.
    i = j + 1;
  }
  if (parts.empty()) return "/";
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out;
}

// Names that cannot be resolved or are not regular files are left out silently. The order matters,
// as load decodes the files one after another into the same target: those under configPath come
// last. With an empty configPath each file found is listed twice.
std::vector<std::string> getConfigFiles(const std::string& configPath, const std::vector<std::string>& names) {
  std::vector<std::string> files;
  auto consider = [&](std::string_view name) {
    auto [path, err] = ABSPathify(name);
    if (!err && Exists(path)) files.push_back(std::move(path));
  };
  for (const std::string& name : names) consider(name);
  // An absolute name is also put below configPath: "/etc/x.json" with "/conf" becomes
  // "/conf/etc/x.json".
  for (const std::string& name : names) consider(configPath.empty() ? name : configPath + "/" + name);
  return files;
}

// The dot is part of the result, and only the last path component counts: "conf.d/app" has no
// extension, "app.tar.json" has ".json". The result is a view into `path` and must not outlive it.
std::string_view Extension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

types::Result<std::string> ReadFile(const std::string& path) {
  // Non-blocking, so that a pipe put in the file's place between the check and the open
  // cannot hold the loader; only a regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  // Closes the descriptor on every return below, including the error ones.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the very one that is
  // read.
  if (::fstat(fd, &st) != 0) return Error(fmt::format("stat {}: {}", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("Config: {} is not a regular file", path));
  auto too_large = [&] { return Error(fmt::format("Config: {} is larger than {} bytes", path, kMaxInputBytes)); };
  if (static_cast<uint64_t>(st.st_size) > kMaxInputBytes) return too_large();
  std::string data;
  // The extra byte lets the end of the file show without growing the buffer: for 100 bytes the
  // first read can fill 100 of 101, and the next one returns 0.
  data.resize(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  while (true) {
    if (used == data.size()) {
      if (data.size() > kMaxInputBytes) return too_large();  // the file grew while being read
      // One byte past the limit is enough to prove the file too large, so the buffer never grows
      // beyond that.
      data.resize(std::min(data.size() * 2, kMaxInputBytes + 1));
    }
    ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; the same read is simply repeated.
      if (errno == EINTR) continue;
      return Error(fmt::format("read {}: {}", path, std::strerror(errno)));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > kMaxInputBytes) return too_large();
  data.resize(used);
  return data;
}

// A known extension fixes the format, and its error reaches the caller. The comparison is
// case-sensitive, so ".JSON" goes through the trials below like any unknown extension.
Error unmarshalData(Value target, std::string_view extension, std::string_view bytes) {
  if (extension == ".json") return DecodeWith(ParseJSON, KeyRule::Json, target, bytes);
  if (extension == ".yaml" || extension == ".yml") return DecodeWith(ParseYAML, KeyRule::Yaml, target, bytes);
  if (extension == ".toml") return DecodeWith(ParseTOML, KeyRule::Toml, target, bytes);
  // An Error converts to true on failure, so the negation means this format worked. The errors of
  // the single trials are dropped. YAML comes last because it accepts practically all JSON text,
  // which would then be decoded by the YAML key rule.
  if (!DecodeWith(ParseTOML, KeyRule::Toml, target, bytes)) return {};
  if (!DecodeWith(ParseJSON, KeyRule::Json, target, bytes)) return {};
  if (!DecodeWith(ParseYAML, KeyRule::Yaml, target, bytes)) return {};
  return Error("failed to decode config");
}

// A prefix set on the loader wins over CONFIG_ENV_PREFIX.
std::string getENVPrefix(const std::string& envPrefix) {
  if (!envPrefix.empty()) return envPrefix;
  return Getenv("CONFIG_ENV_PREFIX");
}

Error unmarshalTags(Value target, const std::vector<std::string>& prefixes) {
  Value record = target;
  if (record.kind() == Kind::Pointer) record = record.Elem();
  if (!record.valid() || record.kind() != Kind::Record) return Error("invalid config, should be struct");
  // The names start with every prefix followed by "_"; an empty list adds nothing.
  std::string joined;
  // {"APP"} gives "APP_". A list holding one empty prefix is not an empty list: it gives "_", so
  // names then start with an underscore.
  for (const std::string& p : prefixes) joined += p + "_";
  try {
    return Walk(record, joined);
  } catch (const std::exception& e) {
    return Error(std::string("Config: ") + e.what());
  }
}

// Turns exceptions, running out of memory among them, into an Error; the work is done in load.
Error config::Load(Value target, const std::vector<std::string>& names) {
  try {
    return load(target, names);
  } catch (const std::exception& e) {
    return Error(std::string("Config: ") + e.what());
  }
}

// The environment pass must follow the last file: that way variables override files, and defaults
// fill only what no file set. On a failure the target keeps what earlier files wrote.
Error config::load(Value target, const std::vector<std::string>& names) {
  std::vector<std::string> files = getConfigFiles(configPath, names);
  // A single file found is enough; missing ones are not reported. With none, loading fails even if
  // variables could supply every setting.
  if (files.empty()) return Error("Config: have no config files in [" + types::FormatList(names) + "]");
  for (const std::string& file : files) {
    auto [bytes, err] = ReadFile(file);
    if (err) return err;
    if (Error decode = unmarshalData(target, Extension(file), bytes)) return decode;
  }
  return unmarshalTags(target, {getENVPrefix(envPrefix)});
}

// Unlike Load, this only decodes the text: no variables, defaults or `required` checks are
// applied.
Error config::LoadReader(Value target, std::string_view extension, std::istream& reader) {
  try {
    return loadReader(target, extension, reader);
  } catch (const std::exception& e) {
    return Error(std::string("Config: ") + e.what());
  }
}

Error config::loadReader(Value target, std::string_view extension, std::istream& reader) {
  // Straight from the stream's buffer, so that bytes already delivered are kept when the
  // source fails (an exception inside istream::read loses the count of its last chunk).
  std::string data;
  // A stream already in a failed state is treated as empty input, which still goes to the decoder.
  std::streambuf* source = reader ? reader.rdbuf() : nullptr;
  try {
    while (source != nullptr) {
      std::streamsize available = source->in_avail();
      if (available < 0) break;
      // Zero means nothing is known to be buffered. sgetc makes the source refill its buffer
      // without consuming a character, and the loop then asks again.
      if (available == 0) {
        if (std::char_traits<char>::eq_int_type(source->sgetc(), std::char_traits<char>::eof())) break;
        continue;
      }
      // Cannot underflow: the check below returns as soon as data exceeds the limit, so there is
      // room for at least one byte here.
      size_t take = std::min(static_cast<size_t>(available), kMaxInputBytes + 1 - data.size());
      size_t old = data.size();
      data.resize(old + take);
      std::streamsize got = source->sgetn(data.data() + old, static_cast<std::streamsize>(take));
      // sgetn may deliver less than asked for; the unused tail is cut off so that it does not
      // reach the decoder.
      data.resize(old + static_cast<size_t>(std::max<std::streamsize>(got, 0)));
      if (data.size() > kMaxInputBytes) {
        return Error(fmt::format("Config: input is larger than {} bytes", kMaxInputBytes));
      }
    }
  } catch (...) {
    // A failing source ends the input; what was read so far is decoded.
  }
  return unmarshalData(target, extension, data);
}

std::vector<UnknownSetting> config::UnknownSettings(const types::Type* type, const std::vector<std::string>& names) {
  std::vector<UnknownSetting> out;
  try {
    std::vector<std::string> seen;
    for (const std::string& file : getConfigFiles(configPath, names)) {
      // getConfigFiles can list a path twice, and its unknown keys should be reported once.
      if (std::find(seen.begin(), seen.end(), file) != seen.end()) continue;
      seen.push_back(file);
      auto [bytes, err] = ReadFile(file);
      // This is a best-effort report: files that cannot be read or parsed are passed over, and
      // load is where such errors surface.
      if (err) continue;
      std::string_view ext = Extension(file);
      types::Result<Node> doc;
      KeyRule rule = KeyRule::Json;
      if (ext == ".json") {
        doc = ParseJSON(bytes);
      } else if (ext == ".yaml" || ext == ".yml") {
        doc = ParseYAML(bytes);
        rule = KeyRule::Yaml;
      } else if (ext == ".toml") {
        doc = ParseTOML(bytes);
        rule = KeyRule::Toml;
      } else {
        // As unmarshalData tries them.
        std::pair<types::Result<Node> (*)(std::string_view), KeyRule> formats[] = {
            {ParseTOML, KeyRule::Toml}, {ParseJSON, KeyRule::Json}, {ParseYAML, KeyRule::Yaml}};
        // Parsing alone decides here, as there is no target to decode into. If all three fail,
        // `doc` holds the last failure and the file is skipped below.
        for (auto [parse, r] : formats) {
          doc = parse(bytes);
          rule = r;
          if (doc.ok()) break;
        }
      }
      if (!doc.ok()) continue;
      for (UnknownKey& k : UnknownKeys(doc.value, type, rule)) {
        out.push_back(UnknownSetting{file, std::move(k.path), k.line, k.column});
      }
    }
  } catch (const std::exception&) {
    // Out of memory: what was found so far.
  }
  return out;
}

// A target that is not a record, or is a null pointer, gives an empty list, where unmarshalTags
// returns an error.
std::vector<std::string> config::VariableNames(Value target) {
  std::vector<std::string> out;
  Value record = target;
  if (record.kind() == Kind::Pointer) record = record.Elem();
  if (!record.valid() || record.kind() != Kind::Record) return out;
  std::string prefix = getENVPrefix(envPrefix);
  try {
    // Must build the prefix just as unmarshalTags does, or the names listed would differ from
    // those consulted.
    Names(record, prefix + "_", out);
  } catch (const std::exception&) {
    // Out of memory: what was found so far.
  }
  return out;
}

// The path is made absolute now, so a later change of working directory does not move it. An empty
// path or a failure keeps the previous setting.
Error config::SetConfigPath(const std::string& path) {
  if (path.empty()) return {};
  auto [resolved, err] = ABSPathify(path);
  if (err) return err;
  configPath = std::move(resolved);
  return {};
}

// An empty prefix is ignored, so one that has been set can be replaced but not cleared.
void config::SetEnvPrefix(const std::string& prefix) {
  if (!prefix.empty()) envPrefix = prefix;
}

}  // namespace internal

namespace {
// The free functions below share this one loader, so SetConfigPath has to come before the Load it
// should affect. Access to it is not locked here.
internal::config& ProcessLoader() {
  static auto* loader = new internal::config;  // lives as long as the process
  return *loader;
}
}  // namespace

// Each call gives a separate loader with its own path and prefix, unaffected by the free
// SetConfigPath.
std::unique_ptr<Configuration> New() { return std::make_unique<internal::config>(); }

Error SetConfigPath(const std::string& path) { return ProcessLoader().SetConfigPath(path); }
Error Load(Value target, const std::vector<std::string>& names) { return ProcessLoader().Load(target, names); }
std::vector<UnknownSetting> UnknownSettings(const types::Type* type, const std::vector<std::string>& names) {
  return ProcessLoader().UnknownSettings(type, names);
}
std::vector<std::string> VariableNames(Value target) { return ProcessLoader().VariableNames(target); }

// Only a variable at the very start is expanded. For "$DATA/conf" the slash is at 5, so the name
// is the 4 characters "DATA" and "/conf" is kept. If the result is still relative, it is taken
// against the working directory.
types::Result<std::string> ABSPathify(std::string_view path) {
  std::string p(path);
  if (p.starts_with("$HOME")) p = internal::userHomeDir() + p.substr(5);
  if (p.starts_with("$")) {
    size_t slash = p.find('/');
    std::string name = p.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? std::string() : p.substr(slash);
    p = internal::Getenv(name) + rest;
  }
  if (p.starts_with("/")) return internal::CleanAbsolute(p);
  auto [cwd, err] = internal::WorkingDirectory();
  if (err) return err;
  return internal::CleanAbsolute(cwd + "/" + p);
}

// stat follows symbolic links, so a link to a regular file counts; directories and pipes do not,
// nor does a path that cannot be examined.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace kelpwave::configuration
