// The loader on real files in a temporary directory and real environment variables.
#include "configuration/configuration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "configuration/document.h"
#include "configuration/internal.h"
#include "support/temp_dir.h"
#include "types/types.h"

namespace kelpwave::configuration {
namespace {

namespace fs = std::filesystem;
using types::Value;

// ---- records ----

struct Conn {
  std::string Network;
  std::string Address;
  // The braces start the duration at zero; without them a default-made record would hold an
  // indeterminate value. The loader reads a count of nanoseconds into it.
  std::chrono::nanoseconds KeepAlive{};
  // Describes the members to the loader. The description is built on the first call and kept in a
  // static, so later calls return the same pointer. The json entry of a tag is the key in a file,
  // while variable names are made from the member name given before it.
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<Conn>("Conn", "kelpwave/configtest")
                                      .Field<&Conn::Network>("Network", R"(json:"network")")
                                      .Field<&Conn::Address>("Address", R"(json:"address")")
                                      .Field<&Conn::KeepAlive>("KeepAlive", R"(json:"keepAlive")")
                                      .Build();
    return t;
  }
};

// The members of the base are read from files as if they were its own, so "address" sits directly
// in the server's section. In variable names the base adds a part of its own, as in
// ServerHandler_Conn_Address.
struct Server : Conn {
  std::string Name;
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<Server>("Server", "kelpwave/configtest")
                                      .Base<Conn>()
                                      .Field<&Server::Name>("Name", R"(json:"name")")
                                      .Build();
    return t;
  }
};

// Same shape as Server, but the anonymous tag drops the base's part from variable names:
// Anon_Address is read and Anon_Conn_Address is not.
struct AnonServer : Conn {
  std::string Name;
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<AnonServer>("AnonServer", "kelpwave/configtest")
                                      .Base<Conn>(R"(anonymous:"true")")
                                      .Field<&AnonServer::Name>("Name", R"(json:"name")")
                                      .Build();
    return t;
  }
};

struct Peer {
  std::string Host;
  int64_t Port = 0;
  static const types::Type* Reflect() {
    // types::Int() describes the 64-bit Port as a plain int, which is the type name that error
    // messages then show. BadDefault leaves it out and its message says int64.
    static const types::Type* t = types::Record<Peer>("Peer", "kelpwave/configtest")
                                      .Field<&Peer::Host>("Host", R"(json:"host")")
                                      .Field<&Peer::Port>("Port", R"(json:"port")", types::Int())
                                      .Build();
    return t;
  }
};

// Has a required member but is reached from App through a pointer. While that pointer is null the
// requirement is not checked, which is why the tests can load an App without a backup section.
struct Guarded {
  std::string Host;
  std::string Key;
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<Guarded>("Guarded", "kelpwave/configtest")
                                      .Field<&Guarded::Host>("Host", R"(json:"host")")
                                      .Field<&Guarded::Key>("Key", R"(json:"key" required:"true")")
                                      .Build();
    return t;
  }
};

// Holds one member for each shape the loader has to handle: scalars, a list, a map, records behind
// pointers, and lists of records and of pointers to records. Changing a tag here changes what many
// of the tests below expect.
struct App {
  int64_t Port = 0;
  std::string Listen;
  int64_t Workers = 0;
  std::string Mode;
  bool Debug = false;
  std::vector<std::string> Tags;
  std::map<std::string, int64_t> Limits;
  std::shared_ptr<Server> ServerHandler;
  std::shared_ptr<AnonServer> Anon;
  std::vector<Peer> Nodes;
  std::vector<std::shared_ptr<Peer>> PeerPtrs;
  std::shared_ptr<Guarded> Backup;
  // Counts as unexported, so the env, default and required entries of its tag have no effect. The
  // tests rely on it staying empty without an error.
  std::string secret;
  static const types::Type* Reflect() {
    // Mode is both defaulted and required: the default is filled in before the check, so an empty
    // file gives "prod" and no error. Listen has an env entry, which replaces the usual names and
    // takes no prefix.
    static const types::Type* t =
        types::Record<App>("App", "kelpwave/configtest")
            .Field<&App::Port>("Port", R"(json:"port")", types::Int())
            .Field<&App::Listen>("Listen", R"(json:"listen" env:"LISTEN")")
            .Field<&App::Workers>("Workers", R"(json:"workers" default:"10")", types::Int())
            .Field<&App::Mode>("Mode", R"(json:"mode" default:"prod" required:"true")")
            .Field<&App::Debug>("Debug", R"(json:"debug")")
            .Field<&App::Tags>("Tags", R"(json:"tags")")
            .Field<&App::Limits>("Limits", R"(json:"limits")")
            .Field<&App::ServerHandler>("ServerHandler", R"(json:"serverHandler")")
            .Field<&App::Anon>("Anon", R"(json:"anon")")
            .Field<&App::Nodes>("Nodes", R"(json:"nodes")")
            .Field<&App::PeerPtrs>("PeerPtrs", R"(json:"peerPtrs")")
            .Field<&App::Backup>("Backup", R"(json:"backup")")
            .Field<&App::secret>("secret", R"(json:"secret" env:"CFGTEST_SECRET" default:"d" required:"true")")
            .Build();
    return t;
  }
};

// Token is required and has no default, so "{}" must fail. The default of List is text that is
// read as YAML, giving two elements.
struct Strict {
  std::string Token;
  std::string Other;
  std::vector<std::string> List;
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<Strict>("Strict", "kelpwave/configtest")
                                      .Field<&Strict::Token>("Token", R"(json:"token" required:"true")")
                                      .Field<&Strict::Other>("Other", R"(json:"other" required:"True")")
                                      .Field<&Strict::List>("List", R"(json:"list" default:"[a, b]")")
                                      .Build();
    return t;
  }
};

// The default cannot be read as a number. That shows up as an error of Load, when the unset member
// is to be filled, and not when the description is built.
struct BadDefault {
  int64_t Count = 0;
  static const types::Type* Reflect() {
    static const types::Type* t = types::Record<BadDefault>("BadDefault", "kelpwave/configtest")
                                      .Field<&BadDefault::Count>("Count", R"(json:"count" default:"many")")
                                      .Build();
    return t;
  }
};

// ---- fixtures ----

// Sets and unsets variables, restoring every one it touched.
class Env {
 public:
  // Restores from the newest entry to the oldest, so that a variable touched twice ends with its
  // first value. With A unset, Set A=1 and Set A=2 save (A, none) and (A, "1"); going backwards
  // sets A to "1" and then unsets it.
  ~Env() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  // The old value has to be saved before it is overwritten, or there is nothing left to restore.
  void Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void Save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    // Copies the text, since the pointer from getenv may not outlive a later setenv. No value is
    // kept apart from an empty one, because a variable that was unset must be unset again and not
    // set to "".
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // Entries in the order of the changes, with a name repeated for each change. The destructor
  // depends on that order.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Gives each test its own directory with two places to look in: "work", which becomes the working
// directory, and "conf", which a test can set as the configuration directory.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "work");
    fs::create_directory(dir_ / "conf");
    old_cwd_ = fs::current_path();
    fs::current_path(dir_ / "work");
    // A prefix set outside the tests would change the variable names they expect.
    env_.Unset("CONFIG_ENV_PREFIX");
  }
  // Leaves the temporary directory before the members are destroyed, so the process is not
  // standing in it when it goes.
  void TearDown() override { fs::current_path(old_cwd_); }

  std::string Write(const fs::path& relative, const std::string& content) {
    fs::path p = dir_ / relative;
    fs::create_directories(p.parent_path());
    // The unnamed stream is closed at the end of this statement, so the whole content is in the
    // file before the path is returned. Binary mode writes the bytes unchanged.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string Work() const { return (dir_ / "work").string(); }
  std::string Conf() const { return (dir_ / "conf").string(); }

  test_support::TempDir tmp_{"kw-config"};
  // Initialized from tmp_, so it has to stay declared after it. Destruction runs the other way:
  // env_ restores the variables first and the directory goes last.
  fs::path dir_{tmp_.path()};
  fs::path old_cwd_;
  Env env_;
};

// ---- paths ----

TEST_F(LoaderTest, ABSPathify) {
  env_.Set("HOME", "/home/u");
  env_.Set("CFGTEST_DIR", "/srv/cfg");
  env_.Unset("CFGTEST_UNSET");
  struct Case {
    std::string in;
    std::string out;
  };
  // A leading $HOME is replaced as text even when more letters follow, so "$HOMEDIR/x" gives
  // "/home/uDIR/x". Any other variable name runs up to the first slash, and an unset one expands
  // to nothing. The result is cleaned as text: "/a//b/./c/../d/" becomes "/a/b/d" although none of
  // those directories exist, and ".." at the root stays at the root.
  for (const Case& c : std::vector<Case>{
           {"$HOME/conf", "/home/u/conf"},
           {"$HOMEDIR/x", "/home/uDIR/x"},
           {"$HOME", "/home/u"},
           {"$CFGTEST_DIR/app.json", "/srv/cfg/app.json"},
           {"$CFGTEST_UNSET/app", "/app"},
           {"$CFGTEST_DIR", "/srv/cfg"},  // no "/": the whole rest names the variable
           {"/a//b/./c/../d/", "/a/b/d"},
           {"/../../x", "/x"},
           {"/", "/"},
           {"conf/../x", Work() + "/x"},
           {"./a/./b/", Work() + "/a/b"},
           {"", Work()},
           {"../conf", Conf()},
       }) {
    auto [path, err] = ABSPathify(c.in);
    ASSERT_FALSE(err) << c.in;
    EXPECT_EQ(path, c.out) << c.in;
  }
  env_.Unset("HOME");
  EXPECT_EQ(ABSPathify("$HOME/conf").value, "/conf");
}

TEST_F(LoaderTest, ABSPathifyWithoutWorkingDirectory) {
  fs::create_directory(dir_ / "gone");
  fs::current_path(dir_ / "gone");
  // The process now stands in a directory that is gone, so asking for the working directory fails.
  // A relative path needs it and gives an error; an absolute one still works.
  fs::remove(dir_ / "gone");
  auto [path, err] = ABSPathify("x.json");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("getwd"), std::string::npos) << err.message();
  EXPECT_EQ(ABSPathify("/abs/x.json").value, "/abs/x.json");

  internal::config c;
  ASSERT_FALSE(c.SetConfigPath("/keep"));
  EXPECT_TRUE(c.SetConfigPath("rel"));
  // A path that cannot be made absolute leaves the earlier setting as it was.
  EXPECT_EQ(c.configPath, "/keep");
}

TEST_F(LoaderTest, ExistsOnlyForRegularFiles) {
  std::string file = Write("work/a.json", "{}");
  fs::create_symlink(file, dir_ / "work/link.json");
  // Links are followed, so the answer depends on the target: the link to a regular file exists,
  // the one to nowhere does not.
  fs::create_symlink(dir_ / "nowhere", dir_ / "work/dangling.json");
  ASSERT_EQ(::mkfifo((dir_ / "work/fifo.json").c_str(), 0600), 0);
  EXPECT_TRUE(Exists(file));
  EXPECT_TRUE(Exists((dir_ / "work/link.json").string()));
  EXPECT_FALSE(Exists((dir_ / "work/dangling.json").string()));
  EXPECT_FALSE(Exists(Work()));
  EXPECT_FALSE(Exists((dir_ / "work/fifo.json").string()));
  EXPECT_FALSE(Exists("/dev/null"));
  EXPECT_FALSE(Exists((dir_ / "work/missing.json").string()));
}

TEST_F(LoaderTest, SetConfigPath) {
  internal::config c;
  ASSERT_FALSE(c.SetConfigPath("../conf/"));
  EXPECT_EQ(c.configPath, Conf());
  // An empty path is accepted without an error and changes nothing, and an empty prefix below is
  // ignored in the same way.
  ASSERT_FALSE(c.SetConfigPath(""));
  EXPECT_EQ(c.configPath, Conf());
  // The path is only cleaned, not looked up: ".." removes "exist" and leaves "/does/not", a
  // directory that need not exist.
  ASSERT_FALSE(c.SetConfigPath("/does/not/exist/.."));
  EXPECT_EQ(c.configPath, "/does/not");
  c.SetEnvPrefix("APP");
  c.SetEnvPrefix("");
  EXPECT_EQ(c.envPrefix, "APP");
}

TEST_F(LoaderTest, CandidateFilesInTwoPasses) {
  Write("work/both.json", "{}");
  Write("conf/both.json", "{}");
  Write("work/here.json", "{}");
  Write("conf/there.json", "{}");
  Write("conf/etc/abs.json", "{}");
  std::string here = Work() + "/here.json", there = Conf() + "/there.json";
  struct Case {
    std::string config_path;
    std::vector<std::string> names;
    std::vector<std::string> files;
  };
  // All names are first tried on their own, relative to the working directory, and then all again
  // joined to the configuration directory. So {"there.json", "here.json"} gives here before there,
  // against the order of the names. A file found by both passes is listed twice. As later files
  // win, the configuration directory overrides the working directory.
  for (const Case& c : std::vector<Case>{
           {Conf(), {"both.json"}, {Work() + "/both.json", Conf() + "/both.json"}},
           {Conf(), {"there.json", "here.json"}, {here, there}},
           {Conf(), {"missing.json"}, {}},
           {Conf(), {"/etc/abs.json"}, {Conf() + "/etc/abs.json"}},  // an absolute name is joined too
           {Conf(), {here}, {here}},
           {Work(), {"here.json"}, {here, here}},  // the directory is the working directory
           {"", {"here.json"}, {here, here}},      // no directory: the name on its own, twice
           {"", {"there.json"}, {}},
           {Conf(), {"../conf/there.json", "$CFGTEST_UNSET/x.json"}, {there, there}},
       }) {
    EXPECT_EQ(internal::getConfigFiles(c.config_path, c.names), c.files)
        << c.config_path << " " << types::FormatList(c.names);
  }
}

// ---- files ----

TEST_F(LoaderTest, NoConfigFiles) {
  auto loader = New();
  App app;
  // No file at all is an error, and the message lists the names as they were given, not the paths
  // that were tried.
  EXPECT_EQ(LoadInto(*loader, app, {"missing.json"}).message(), "Config: have no config files in [[missing.json]]");
  EXPECT_EQ(LoadInto(*loader, app, {"a.json", "b.yaml"}).message(),
            "Config: have no config files in [[a.json b.yaml]]");
  // Neither a directory nor a named pipe is a candidate (a pipe would block the read).
  fs::create_directory(dir_ / "work/config.json");
  ASSERT_EQ(::mkfifo((dir_ / "work/pipe.json").c_str(), 0600), 0);
  EXPECT_EQ(LoadInto(*loader, app, {"config.json", "pipe.json"}).message(),
            "Config: have no config files in [[config.json pipe.json]]");
}

TEST_F(LoaderTest, FormatByExtension) {
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // empty: Port becomes 42
  };
  // The extension is compared with its case, so ".JSON" is as unknown as ".conf" and the parsers
  // are tried in turn. A known extension reports its own parser's error, an unknown one a general
  // message. Positions count from 1: the text in bad.json has 11 characters, so the error is at
  // column 12, and the x in type.yaml is at column 7.
  for (const Case& c : std::vector<Case>{
           {"a.json", R"({"port": 42})", ""},
           {"a.yaml", "port: 42\n", ""},
           {"a.yml", "port: 42\n", ""},
           {"a.toml", "port = 42\n", ""},
           {"settings.conf", R"({"port": 42})", ""},  // TOML fails, JSON succeeds
           {"settings.JSON", R"({"port": 42})", ""},
           {"upper.JSON", "port = 42\n", ""},  // not JSON: TOML is tried first and succeeds
           {"noext", "port: 42\n", ""},        // only YAML reads it
           {".hidden", "port: 42\n", ""},
           {"bad.json", R"({"port": 42)", "[json.exception.parse_error.101] parse error at line 1, column 12"},
           {"bad.JSON", R"({"port": 42)", "failed to decode config"},
           {"bad.conf", "port: [", "failed to decode config"},
           {"bad.yaml", "port: [", "yaml-cpp: error at line 1"},
           {"bad.toml", "port = ", "toml: "},
           {"type.json", R"({"port": "x"})", R"(json: cannot decode string "x" into int at port)"},
           {"type.yaml", "port: x\n", R"(yaml: cannot decode value "x" into int at port (line 1, column 7))"},
       }) {
    Write("work/" + c.name, c.content);
    auto loader = New();
    App app;
    types::Error err = LoadInto(*loader, app, {c.name});
    if (c.error.empty()) {
      ASSERT_FALSE(err) << c.name << ": " << err.message();
      EXPECT_EQ(app.Port, 42) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      // Compares only the start of the message, so the table need not repeat the rest of a
      // parser's wording.
      EXPECT_EQ(err.message().substr(0, c.error.size()), c.error) << c.name << ": " << err.message();
    }
  }
}

TEST_F(LoaderTest, FilesLayerAndStopAtTheFirstError) {
  Write("work/a.json",
        R"({"port": 1, "mode": "a", "tags": ["x"], "limits": {"k": 1}, "serverHandler": {"name": "s"}})");
  Write("conf/b.yaml", "mode: b\nlimits: {j: 2}\nserverHandler: {address: ':1'}\n");
  Write("work/broken.json", "{");
  Write("work/c.json", R"({"port": 3})");
  auto loader = New();
  ASSERT_FALSE(loader->SetConfigPath(Conf()));
  App app;
  // The second file changes only what it names: the mode is replaced, the map gains "j" beside
  // "k", and the server gets an address while keeping its name.
  ASSERT_FALSE(LoadInto(*loader, app, {"a.json", "b.yaml"}));
  EXPECT_EQ(app.Port, 1);
  EXPECT_EQ(app.Mode, "b");
  EXPECT_EQ(app.Tags, std::vector<std::string>{"x"});
  EXPECT_EQ(app.Limits, (std::map<std::string, int64_t>{{"k", 1}, {"j", 2}}));
  ASSERT_TRUE(app.ServerHandler);
  EXPECT_EQ(app.ServerHandler->Name, "s");
  EXPECT_EQ(app.ServerHandler->Address, ":1");

  App partial;
  // The failure in the middle ends the load, so c.json is not applied and the port stays 1 instead
  // of becoming 3.
  types::Error err = LoadInto(*loader, partial, {"a.json", "broken.json", "c.json"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("parse error"), std::string::npos);
  EXPECT_EQ(partial.Port, 1);     // the file before the failure stays decoded
  EXPECT_EQ(partial.Workers, 0);  // no environment pass, no defaults
}

TEST_F(LoaderTest, SameFileInBothPassesGivesTheSameRecord) {
  Write("work/config.json", R"({"port": 5, "tags": ["a", "b"], "nodes": [{"host": "h"}]})");
  auto loader = New();
  // Makes both passes find the one file, which is then decoded twice into the same record. Lists
  // must be replaced and not appended to, or the two tags would become four.
  ASSERT_FALSE(loader->SetConfigPath("."));
  App app;
  ASSERT_FALSE(LoadInto(*loader, app, {"config.json"}));
  EXPECT_EQ(app.Port, 5);
  EXPECT_EQ(app.Tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(app.Nodes.size(), 1u);
  EXPECT_EQ(app.Nodes[0].Host, "h");
}

// The settings nothing reads, file by file in Load's order: a file found in both passes once,
// a file that does not parse passed over (Load reports it), the format by the extension.
TEST_F(LoaderTest, UnknownSettingsOfEachFileLoadWouldRead) {
  std::string work = Write("work/app.json", R"({"port": 1, "prot": 2, "serverHandler": {"adress": "x", "name": "n"}})");
  std::string conf = Write("conf/app.json", R"({"nodes": [{"host": "h"}, {"hots": "h"}]})");
  Write("conf/other.yaml", "port: 1\nworkerz: 2\n");
  Write("work/broken.json", "{");
  auto loader = New();
  ASSERT_FALSE(loader->SetConfigPath(Conf()));
  std::vector<std::string> found;
  // The key is the full path to the setting, with dots for sections and an index for list
  // elements, as in nodes[1].hots. A line is added only when the format gives one, here for the
  // YAML file.
  for (const UnknownSetting& s :
       loader->UnknownSettings(types::TypeOf<App>(), {"app.json", "other.yaml", "broken.json"})) {
    found.push_back(s.file + " " + s.key + (s.line > 0 ? " line " + std::to_string(s.line) : ""));
  }
  EXPECT_EQ(found, (std::vector<std::string>{work + " prot", work + " serverHandler.adress", conf + " nodes[1].hots",
                                             Conf() + "/other.yaml workerz line 2"}));
  // The configuration directory is the working directory: the one file once.
  ASSERT_FALSE(loader->SetConfigPath("."));
  // Two is the count of unknown keys in work/app.json, "prot" and "serverHandler.adress".
  // Reporting the file once per pass would give four.
  EXPECT_EQ(loader->UnknownSettings(types::TypeOf<App>(), {"app.json"}).size(), 2u);
  EXPECT_TRUE(loader->UnknownSettings(types::TypeOf<App>(), {"missing.json"}).empty());
}

// The variables the environment pass consults, as it walks the record Load left: both
// spellings under the prefix, an env entry alone, base and list element names, nothing below a
// null pointer or for an unexported member. Each one named is indeed read by a Load.
TEST_F(LoaderTest, VariableNamesAreThoseTheEnvironmentPassConsults) {
  // The lengths matter: two nodes give names for the indexes 0 and 1 and none for 2, and the null
  // in peerPtrs ends the walk at that element.
  Write("work/config.json", R"({"serverHandler": {"name": "s"}, "nodes": [{}, {}], "peerPtrs": [{}, null]})");
  auto loader = New();
  loader->SetEnvPrefix("APP");
  App app;
  ASSERT_FALSE(LoadInto(*loader, app, {"config.json"}));
  std::vector<std::string> names = loader->VariableNames(Value::Of(app));
  auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  // APP_Anon and APP_Backup are listed although both pointers are null, because one variable can
  // supply the whole record. The names below them are missing until the record exists.
  for (const char* n :
       {"APP_Port", "APP_PORT", "LISTEN", "APP_ServerHandler_Conn_Network", "APP_SERVERHANDLER_CONN_NETWORK",
        "APP_ServerHandler_Name", "APP_Nodes_1_Host", "APP_PeerPtrs_0_Port", "APP_Anon", "APP_Backup"}) {
    EXPECT_TRUE(has(n)) << n;
  }
  for (const char* n : {"APP_Listen", "APP_Anon_Network", "APP_Backup_Host", "APP_Nodes_2_Host", "APP_PeerPtrs_1_Port",
                        "APP_secret", "CFGTEST_SECRET", "_Port"}) {
    EXPECT_FALSE(has(n)) << n;
  }
  // One name is set as written and one in upper case, to show with a second load that both listed
  // spellings are really read.
  env_.Set("APP_Nodes_1_Host", "from-env");
  env_.Set("APP_SERVERHANDLER_CONN_NETWORK", "unix");
  App again;
  ASSERT_FALSE(LoadInto(*loader, again, {"config.json"}));
  EXPECT_EQ(again.Nodes[1].Host, "from-env");
  EXPECT_EQ(again.ServerHandler->Network, "unix");
}

TEST_F(LoaderTest, OversizedFileIsRefused) {
  std::string path = Write("work/big.json", "");
  // Extends the empty file to one byte over the limit without writing 16 MiB of content.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMaxInputBytes) + 1), 0);
  auto loader = New();
  App app;
  types::Error err = LoadInto(*loader, app, {"big.json"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Config: " + path + " is larger than 16777216 bytes");
  // A pipe handed to the reader directly is refused without blocking.
  ASSERT_EQ(::mkfifo((dir_ / "work/pipe").c_str(), 0600), 0);
  // Calls the reader itself because the search for candidate files drops a pipe before it would be
  // read.
  auto [data, read_err] = internal::ReadFile((dir_ / "work/pipe").string());
  ASSERT_TRUE(read_err);
  EXPECT_NE(read_err.message().find("is not a regular file"), std::string::npos);
}

TEST_F(LoaderTest, TargetMustBeARecord) {
  Write("work/n.json", "5");
  auto loader = New();
  int64_t n = 0;
  EXPECT_EQ(loader->Load(Value::Of(n), {"n.json"}).message(), "invalid config, should be struct");
  EXPECT_EQ(n, 5);  // the file was decoded before the environment pass refused the target
  // An empty Value has no record behind it and gets the same refusal as the number above.
  EXPECT_EQ(internal::unmarshalTags(Value(), {""}).message(), "invalid config, should be struct");

  // A pointer target gets a record and the environment pass follows it.
  Write("work/p.json", R"({"port": 9})");
  // Starts as a null pointer, and Load creates the record. The 10 in Workers shows that the
  // defaults were applied to it too.
  std::shared_ptr<App> app;
  ASSERT_FALSE(loader->Load(Value::Of(app), {"p.json"}));
  ASSERT_TRUE(app);
  EXPECT_EQ(app->Port, 9);
  EXPECT_EQ(app->Workers, 10);
}

// ---- environment ----

struct EnvCase {
  std::string name;
  // May include CONFIG_ENV_PREFIX itself, which is how a case picks a prefix without calling
  // SetEnvPrefix.
  std::map<std::string, std::string> vars;
  std::string loader_prefix;  // SetEnvPrefix
  std::function<void(const App&)> check;
};

TEST_F(LoaderTest, EnvironmentPass) {
  // The empty objects are there to create records the pass can walk into: "anon" becomes a pointer
  // that is set, and the lists get their lengths. "backup" is left out so that it stays null.
  Write("work/config.json", R"({"port": 1, "listen": "file", "serverHandler": {"name": "s"}, "anon": {},
                              "nodes": [{}, {}, {}], "peerPtrs": [{}, null]})");
  const std::vector<EnvCase> cases = {
      {"no prefix", {{"_Port", "5"}}, "", [](const App& a) { EXPECT_EQ(a.Port, 5); }},
      {"no prefix, upper case", {{"_PORT", "6"}}, "", [](const App& a) { EXPECT_EQ(a.Port, 6); }},
      {"prefix from the variable, exact case first",
       {{"CONFIG_ENV_PREFIX", "APP"}, {"APP_Port", "7"}, {"APP_PORT", "8"}, {"_Port", "9"}},
       "",
       [](const App& a) { EXPECT_EQ(a.Port, 7); }},
      {"the loader's prefix wins",
       {{"CONFIG_ENV_PREFIX", "APP"}, {"APP_PORT", "8"}, {"MY_PORT", "9"}},
       "MY",
       [](const App& a) { EXPECT_EQ(a.Port, 9); }},
      {"an empty value is not a value",
       {{"_Port", ""}, {"_PORT", "4"}},
       "",
       [](const App& a) { EXPECT_EQ(a.Port, 4); }},
      {"env entry is the only name",
       {{"_Listen", "x"}, {"_LISTEN", "y"}},
       "",
       [](const App& a) { EXPECT_EQ(a.Listen, "file"); }},
      {"env entry", {{"LISTEN", ":8080"}, {"_Listen", "x"}}, "", [](const App& a) { EXPECT_EQ(a.Listen, ":8080"); }},
      {"YAML values",
       {{"_Tags", "[a, b]"}, {"_Limits", "{x: 1, y: 2}"}, {"_DEBUG", "true"}, {"_Mode", "plain text"}},
       "",
       [](const App& a) {
         // Values are read as YAML, so lists and maps use the bracket forms, while "plain text" is
         // a plain scalar and needs no quotes.
         EXPECT_EQ(a.Tags, (std::vector<std::string>{"a", "b"}));
         EXPECT_EQ(a.Limits, (std::map<std::string, int64_t>{{"x", 1}, {"y", 2}}));
         EXPECT_TRUE(a.Debug);
         EXPECT_EQ(a.Mode, "plain text");
       }},
      {"through a pointer and a base",
       {{"CONFIG_ENV_PREFIX", "APP"},
        {"APP_ServerHandler_Name", "n"},
        {"APP_ServerHandler_Conn_Address", "a:1"},
        {"APP_SERVERHANDLER_CONN_KEEPALIVE", "30000000000"},
        {"APP_ServerHandler_Address", "wrong"}},
       "",
       [](const App& a) {
         EXPECT_EQ(a.ServerHandler->Name, "n");
         // APP_ServerHandler_Address is set to "wrong" and ignored, since the name lacks the part
         // of the base, Conn.
         EXPECT_EQ(a.ServerHandler->Address, "a:1");
         EXPECT_EQ(a.ServerHandler->KeepAlive, std::chrono::seconds(30));
       }},
      {"anonymous base",
       {{"APP_Anon_Address", "b:2"}, {"APP_Anon_Conn_Network", "wrong"}},
       "APP",
       [](const App& a) {
         // The other way round from the case above: here the name with Conn in it is the one that
         // is ignored.
         EXPECT_EQ(a.Anon->Address, "b:2");
         EXPECT_EQ(a.Anon->Network, "");
       }},
      {"list elements by index",
       {{"APP_Nodes_1_Host", "h1"},
        {"APP_NODES_1_HOST", "other"},
        {"APP_NODES_2_PORT", "3"},
        {"APP_PeerPtrs_0_Host", "p"}},
       "APP",
       [](const App& a) {
         EXPECT_EQ(a.Nodes[0].Host, "");
         // Both spellings are set for this element and the exact one wins. Indexes start at 0, so
         // the first node is untouched.
         EXPECT_EQ(a.Nodes[1].Host, "h1");
         EXPECT_EQ(a.Nodes[2].Port, 3);
         EXPECT_EQ(a.PeerPtrs[0]->Host, "p");
         EXPECT_FALSE(a.PeerPtrs[1]);
       }},
      {"a null pointer is not descended",
       {{"APP_Backup_Host", "h"}, {"APP_BACKUP_KEY", "k"}},
       "APP",
       [](const App& a) { EXPECT_FALSE(a.Backup); }},
      {"a whole record from one variable",
       {{"APP_BACKUP", "{host: h, key: k}"}, {"APP_SERVERHANDLER", "{address: 'x:1'}"}},
       "APP",
       [](const App& a) {
         // Stops only this lambda when it fails, which is enough to keep the lines below from
         // following a null pointer.
         ASSERT_TRUE(a.Backup);
         EXPECT_EQ(a.Backup->Host, "h");
         EXPECT_EQ(a.Backup->Key, "k");
         EXPECT_EQ(a.ServerHandler->Address, "x:1");
         EXPECT_EQ(a.ServerHandler->Name, "s");  // merged into the file's record
       }},
      {"unexported members are skipped",
       {{"CFGTEST_SECRET", "s"}, {"_secret", "s"}},
       "",
       [](const App& a) { EXPECT_EQ(a.secret, ""); }},
      {"environment over file over default",
       {{"_WORKERS", "4"}},
       "",
       [](const App& a) {
         // The default of 10 applies only to a member that is still zero after the file and the
         // environment, so 4 stays. Mode is set by neither and gets its default.
         EXPECT_EQ(a.Workers, 4);
         EXPECT_EQ(a.Mode, "prod");
       }},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one case. Its destructor puts the variables back, so a prefix or value does not
    // leak into the next case.
    Env env;
    for (const auto& [k, v] : c.vars) env.Set(k, v);
    auto loader = New();
    // An empty prefix is ignored, so those cases fall back to CONFIG_ENV_PREFIX, or to names that
    // start with an underscore.
    loader->SetEnvPrefix(c.loader_prefix);
    App app;
    types::Error err = LoadInto(*loader, app, {"config.json"});
    ASSERT_FALSE(err) << err.message();
    c.check(app);
  }
}

TEST_F(LoaderTest, DefaultsAndRequired) {
  struct Case {
    std::string json;
    std::string error;
    int64_t workers;
    std::string mode;
  };
  // A zero or an empty string written in the file cannot be told from a missing key, so workers 0
  // comes out as 10.
  for (const Case& c : std::vector<Case>{
           {"{}", "", 10, "prod"},
           {R"({"workers": 0, "mode": ""})", "", 10, "prod"},  // zero counts as unset
           {R"({"workers": 3, "mode": "dev"})", "", 3, "dev"},
       }) {
    Write("work/d.json", c.json);
    auto loader = New();
    App app;
    ASSERT_FALSE(LoadInto(*loader, app, {"d.json"})) << c.json;
    EXPECT_EQ(app.Workers, c.workers) << c.json;
    EXPECT_EQ(app.Mode, c.mode) << c.json;
    EXPECT_EQ(app.secret, "");  // unexported: no default
  }

  struct StrictCase {
    std::string json;
    std::string error;
    std::vector<std::string> list;
  };
  for (const StrictCase& c : std::vector<StrictCase>{
           {"{}", "Field[Token] is required", {}},
           {R"({"token": ""})", "Field[Token] is required", {}},
           {R"({"token": "t"})", "", {"a", "b"}},              // "True" is not "true": Other may stay empty
           {R"({"token": "t", "list": []})", "", {"a", "b"}},  // an empty list counts as unset
           {R"({"token": "t", "list": ["c"]})", "", {"c"}},
       }) {
    Write("work/s.json", c.json);
    auto loader = New();
    Strict s;
    types::Error err = LoadInto(*loader, s, {"s.json"});
    // The message is empty on success, so this line checks both kinds of case. The list is
    // compared only when the load went through, as the failing cases do not state one.
    EXPECT_EQ(err.message(), c.error) << c.json;
    if (c.error.empty()) {
      EXPECT_EQ(s.List, c.list) << c.json;
    }
  }

  Write("work/b.json", "{}");
  auto loader = New();
  BadDefault b;
  types::Error err = LoadInto(*loader, b, {"b.json"});
  ASSERT_TRUE(err);
  // The position refers to the text of the default itself, not to b.json, which is an empty
  // object.
  EXPECT_EQ(err.message(), R"(yaml: cannot decode value "many" into int64 (line 1, column 1))");
}

TEST_F(LoaderTest, BadEnvironmentValues) {
  Write("work/config.json", R"({"port": 1})");
  struct Case {
    std::string var;
    std::string value;
    std::string error;
  };
  // "a: b" is a mapping in YAML, so it does not fit a string member. The long number has 20
  // digits, while the largest 64-bit signed value has 19. The explicit length of 3 takes exactly
  // those bytes, and 300 open brackets go past the nesting limit of 256.
  for (const Case& c : std::vector<Case>{
           {"_PORT", "[unclosed", "yaml-cpp: error at line 1"},
           {"_PORT", "abc", R"(yaml: cannot decode value "abc" into int (line 1, column 1))"},
           {"_PORT", "99999999999999999999", "yaml: number 99999999999999999999 overflows int"},
           {"_Tags", "{a: 1}", "yaml: cannot decode mapping into []string"},
           {"_Mode", "a: b", "yaml: cannot decode mapping into string"},
           {"_Tags", std::string("\x01\xff[", 3), "yaml"},
           {"_Tags", std::string(300, '[') + std::string(300, ']'), "yaml: nesting deeper than 256"},
       }) {
    Env env;
    env.Set(c.var, c.value);
    auto loader = New();
    App app;
    types::Error err = LoadInto(*loader, app, {"config.json"});
    ASSERT_TRUE(err) << c.var << "=" << c.value;
    EXPECT_EQ(err.message().substr(0, c.error.size()), c.error) << err.message();
    EXPECT_EQ(app.Port, 1);  // written by the file before the pass failed
  }
}

// ---- LoadReader and the process-wide loader ----

// Yields `text`, then fails.
class FailingBuf : public std::streambuf {
 public:
  // The text must not be empty, because the first read hands out its first character without
  // checking.
  explicit FailingBuf(std::string text) : text_(std::move(text)) {}

 protected:
  // The first call offers the whole text at once and returns its first character without consuming
  // it. The stream asks again when the text is used up, and that second call throws, as a device
  // lost in the middle of a read might.
  int_type underflow() override {
    if (served_) throw std::runtime_error("device gone");
    served_ = true;
    setg(text_.data(), text_.data(), text_.data() + text_.size());
    return traits_type::to_int_type(text_[0]);
  }

 private:
  std::string text_;
  bool served_ = false;
};

TEST_F(LoaderTest, LoadReaderMakesNoEnvironmentPass) {
  env_.Set("_PORT", "7");
  env_.Set("_Token", "from-env");
  auto loader = New();
  App app;
  std::istringstream yaml("port: 3\n");
  // The variable _PORT holds 7, so the 3 shows that the environment was not consulted.
  ASSERT_FALSE(loader->LoadReader(Value::Of(app), ".yaml", yaml));
  EXPECT_EQ(app.Port, 3);
  EXPECT_EQ(app.Workers, 0);  // no default either

  Strict s;
  std::istringstream empty("");
  EXPECT_FALSE(loader->LoadReader(Value::Of(s), ".yaml", empty));  // required may stay unset
  EXPECT_EQ(s.Token, "");

  std::istringstream conf(R"({"port": 4})");
  // An extension that is not known goes through the same trial of parsers as a file does. The
  // record is reused, so 4 replaces the 3 from before.
  ASSERT_FALSE(loader->LoadReader(Value::Of(app), ".conf", conf));
  EXPECT_EQ(app.Port, 4);

  // Declared before the stream, which only points to it and must not outlive it.
  FailingBuf buf("port: 11\n");
  std::istream failing(&buf);
  // The failure of the stream is not reported: what was read before it is decoded, and the load
  // succeeds.
  ASSERT_FALSE(loader->LoadReader(Value::Of(app), ".yml", failing));
  EXPECT_EQ(app.Port, 11);

  // One byte over the limit is refused for its size. A stream has no path, so the message says
  // "input" instead.
  std::istringstream huge(std::string(kMaxInputBytes + 1, ' '));
  types::Error err = loader->LoadReader(Value::Of(app), ".json", huge);
  EXPECT_EQ(err.message(), "Config: input is larger than 16777216 bytes");
}

TEST_F(LoaderTest, ProcessWideLoader) {
  Write("conf/config.json", R"({"port": 21, "serverHandler": {"name": "g"}})");
  env_.Set("CONFIG_ENV_PREFIX", "KWTEST");
  env_.Set("KWTEST_SERVERHANDLER_NAME", "from-env");
  // Changes the loader shared by the whole process, and the setting stays after this test. The
  // other tests use loaders from New() and do not see it; a later test of the shared loader has to
  // set its own path.
  ASSERT_FALSE(SetConfigPath(Conf()));
  App app;
  // The working directory has no config.json, so the file can only be found through the
  // configuration directory. The prefix comes from CONFIG_ENV_PREFIX, as none was set on the
  // loader.
  ASSERT_FALSE(Load(Value::Of(app), {"config.json"}));
  EXPECT_EQ(app.Port, 21);
  EXPECT_EQ(app.ServerHandler->Name, "from-env");
  EXPECT_EQ(app.Workers, 10);
}

}  // namespace
}  // namespace kelpwave::configuration
