/*
 * Command lines go through ParseOptions as tables of arguments and are compared with the expected
 * values, leftover arguments or diagnostic. A parse that succeeds leaves stop false and fills
 * values and rest; one that ends early sets stop, exit status 2 and a diagnostic that ends with
 * the usage text. Because the refusal tests build their expected text from Usage, that text is
 * pinned literally in one test of its own. The program name is passed in separately, so the
 * argument vectors hold no argv[0].
 */
#include "main/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelpwave::main {
namespace {

// An expected outcome: the initializers below fill it in this order, and "./" as config_dir stands
// for the default left in place.
struct Accepted {
  std::vector<std::string> args;
  std::string config_dir;
  std::string log_config;
  std::vector<std::string> rest;
};

TEST(ParseOptions, AcceptedCommandLines) {
  // A value starts after the first equals sign, so "-log-config=a=b" gives "a=b", and
  // "-config-dir=" replaces the default "./" with an empty string. "--" ends the options and is
  // dropped from rest, while a lone "-" counts as a non-option and stays in it.
  const std::vector<Accepted> cases = {
      {{}, "./", "", {}},
      {{"-config-dir", "/etc/kw"}, "/etc/kw", "", {}},
      {{"--config-dir", "/etc/kw"}, "/etc/kw", "", {}},
      {{"-config-dir=/etc/kw"}, "/etc/kw", "", {}},
      {{"--log-config=log.json", "-config-dir", "conf"}, "conf", "log.json", {}},
      {{"-log-config=a=b"}, "./", "a=b", {}},
      {{"-config-dir="}, "", "", {}},
      // The next argument is the value even when it looks like an option.
      {{"-config-dir", "-log-config"}, "-log-config", "", {}},
      {{"-config-dir", "a", "-config-dir", "b"}, "b", "", {}},
      // Parsing stops at the first non-option; what follows is not read.
      {{"serve", "-config-dir", "x"}, "./", "", {"serve", "-config-dir", "x"}},
      {{"-log-config", "l", "extra", "-nope"}, "./", "l", {"extra", "-nope"}},
      {{"-", "-config-dir", "x"}, "./", "", {"-", "-config-dir", "x"}},
      {{"--", "-config-dir", "x"}, "./", "", {"-config-dir", "x"}},
      {{"-config-dir", "c", "--"}, "c", "", {}},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ParsedOptions p = ParseOptions(c.args, "gw");
    ASSERT_FALSE(p.stop) << p.diagnostic;
    EXPECT_EQ(p.values.config_dir, c.config_dir);
    EXPECT_EQ(p.values.log_config, c.log_config);
    EXPECT_EQ(p.rest, c.rest);
  }
}

TEST(ParseOptions, RefusedCommandLinesPrintUsageAndExitTwo) {
  // The first member of a pair is the command line, the second the message before the usage, empty
  // when help was asked for. Undefined options are reported with one dash and without their value,
  // so "--nope=1" gives "-nope"; a syntax error quotes the whole argument.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--help"}, ""},
      {{"-config-dir", "ok", "-h"}, ""},
      {{"-config-dir"}, "flag needs an argument: -config-dir"},
      {{"-log-config", "x", "--config-dir"}, "flag needs an argument: -config-dir"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Config-dir", "x"}, "flag provided but not defined: -Config-dir"},
      {{"---config-dir", "x"}, "bad flag syntax: ---config-dir"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    ParsedOptions p = ParseOptions(args, "gw");
    ASSERT_TRUE(p.stop);
    EXPECT_EQ(p.exit_status, 2);
    EXPECT_EQ(p.diagnostic, message.empty() ? Usage("gw") : message + "\n" + Usage("gw"));
  }
}

TEST(ParseOptions, UsageNamesEveryOptionWithTypeHelpAndDefault) {
  EXPECT_EQ(Usage("kelpwave-gateway"),
            "Usage of kelpwave-gateway:\n"
            "  -check\n"
            "    \tcheck the configuration, the environment, the logging configuration and the key files, then exit "
            "(0: the gateway would start, 1: it would not)\n"
            "  -config-dir string\n"
            "    \tConfig directory (default \"./\")\n"
            "  -log-config string\n"
            "    \tlogging config path\n"
            "  -version\n"
            "    \tprint the version and exit\n");
}

// The flags take no next argument: what follows is the next option, or the first non-option.
TEST(ParseOptions, FlagsStandAloneOrTakeAValueAfterAnEqualsSign) {
  struct Case {
    std::vector<std::string> args;
    bool check, version;
    std::vector<std::string> rest;
  };
  // "-check false" therefore sets the flag and leaves "false" in rest, and of two "-version" the
  // later one wins, here turning it off again.
  const std::vector<Case> cases = {
      {{}, false, false, {}},
      {{"-check"}, true, false, {}},
      {{"--version"}, false, true, {}},
      {{"-check", "-config-dir", "c"}, true, false, {}},
      {{"-check", "false"}, true, false, {"false"}},
      {{"-check=false"}, false, false, {}},
      {{"-check=1", "-version=T"}, true, true, {}},
      {{"-version", "-version=FALSE"}, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ParsedOptions p = ParseOptions(c.args, "gw");
    ASSERT_FALSE(p.stop) << p.diagnostic;
    EXPECT_EQ(p.values.check, c.check);
    EXPECT_EQ(p.values.version, c.version);
    EXPECT_EQ(p.rest, c.rest);
  }
  // "yes" is not among the accepted boolean spellings, so it stops the parse instead of counting
  // as false.
  ParsedOptions bad = ParseOptions(std::vector<std::string>{"-check=yes"}, "gw");
  ASSERT_TRUE(bad.stop);
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_EQ(bad.diagnostic, "invalid boolean value \"yes\" for -check: parse error\n" + Usage("gw"));
}

}  // namespace
}  // namespace kelpwave::main
