// The main of every test program. A program works in a scratch directory of its own, made here
// and handed to everything below it as $TMPDIR, and removed when the tests are done. Files that
// outlive the test that made them go with it: the key pairs a program makes once and keeps to
// its end, and the directories of death-test children, which end with _Exit and never run a
// destructor. A death-test child is the same program started again; it finds its parent's
// directory in the environment and uses that one, leaving its removal to the parent.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

constexpr const char* kScratchVariable = "KELPWAVE_TEST_TMPDIR";

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::string dir;
  bool owner = false;
  if (const char* inherited = ::getenv(kScratchVariable); inherited != nullptr && *inherited != '\0') {
    dir = inherited;
  } else {
    const char* base = ::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kw-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = tmpl;
    owner = true;
    ::setenv(kScratchVariable, dir.c_str(), 1);
  }
  ::setenv("TMPDIR", dir.c_str(), 1);
  int status = RUN_ALL_TESTS();
  if (owner) {
    std::error_code ec;  // best effort: a child process may still be writing there
    std::filesystem::remove_all(dir, ec);
  }
  return status;
}
