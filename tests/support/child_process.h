// Runs a program in a child process and reads back its exit status, standard output and
// standard error: for tests of paths that end the process.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kelpwave::test_support {

struct ChildOutcome {
  int status = -1;  // the exit status, or -1 when the child did not exit normally
  std::string out, err;
};

// Runs `argv` (argv[0] the program's path) with this process's environment; its output goes
// to files in a scratch directory, so that a child writing much cannot block on a pipe.
inline ChildOutcome RunChild(std::vector<std::string> argv) {
  TempDir dir("kw-child");
  std::string out_path = dir.path() + "/out", err_path = dir.path() + "/err";
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) ::_exit(127);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ChildOutcome o;
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return o;
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  o.out = read(out_path);
  o.err = read(err_path);
  return o;
}

}  // namespace kelpwave::test_support
