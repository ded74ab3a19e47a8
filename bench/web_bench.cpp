// Tools for the HTTP benchmarks that bench/web_http.sh and bench/hostile_http.sh drive; run
// without arguments it prints the one figure that needs no server:
//   form.parse_many_pairs_vs_few  the time per byte to parse a form body of 1 MiB made of
//                                 about 100,000 pairs over that of a 1 MiB body of 10 pairs
//                                 (both ParseArgs, as a request's FormArgs calls it)
//
//   bench_web serve PORT_FILE [IO_THREADS [TIMEOUT_MS]]
//       serves GET / with 404 "Not Found" from the first stage, and from a continuation on a
//       request coroutine: GET /reply with the seven bytes "replied" at once, GET /suspend after
//       waiting 2 s on a timer (through Suspend, resumed from the timer's thread), GET /block
//       after sleeping 2 s through RunBlocking; with read and write timeouts of TIMEOUT_MS
//       (default none); writes its port to PORT_FILE; stops on SIGINT or SIGTERM.
//   bench_web freeport
//       prints a free TCP port on 127.0.0.1.
//   bench_web idle PORT N
//       opens N keep-alive connections, each answered once, prints "ready" and holds them
//       until its standard input ends.
//   bench_web block PORT N SECONDS [PATH [FORM]]
//       keeps N requests to PATH (default /block) in flight for SECONDS, prints "ready" once
//       all N are sent; GETs, or POSTs of the URL-encoded FORM when one is given.
//   bench_web partial PORT N BYTES DECLARED
//       opens N connections, each sending the head of a POST that declares DECLARED bytes of
//       body and then BYTES of them; prints "ready" and holds them (those the server ends
//       stay ended) until its standard input ends.
//   bench_web trickle PORT N SECONDS
//       keeps N connections sending a request head a byte a second for SECONDS, opening a new
//       one for each the server closes; prints "ready" once all N are open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "figure.h"
#include "task/task.h"
#include "web/engine.h"
#include "web/exchange.h"
#include "web/listener.h"

namespace {

using namespace kelpwave::web;
using namespace std::chrono_literals;

int Serve(const char* port_file, int io_threads, int timeout_ms) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread started below inherits it

  auto [listener, err] = Listen("tcp4", "127.0.0.1:0");
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  // The timers that /suspend waits on, on a thread of their own.
  boost::asio::io_context timers;
  auto keep = boost::asio::make_work_guard(timers);
  std::thread timer_thread([&timers] { timers.run(); });

  internal::EngineOptions options;
  options.name = "Server";
  options.io_threads = io_threads;
  options.read_timeout = std::chrono::milliseconds(timeout_ms);
  options.write_timeout = std::chrono::milliseconds(timeout_ms);
  options.handler = [&timers](internal::Exchange& x) -> internal::Continuation {
    const std::string& path = x.request.Path();
    if (path == "/reply") {
      return [&x] { x.response.SetBody("replied"); };
    }
    if (path == "/suspend") {
      return [&x, &timers] {
        boost::asio::steady_timer timer(timers, 2s);
        kelpwave::task::Suspend([&](kelpwave::task::Resume resume) {
          timer.async_wait([resume](const boost::system::error_code&) { resume(); });
        });
        x.response.SetBody("done");
      };
    }
    if (path == "/block") {
      return [&x] {
        kelpwave::task::RunBlocking([] { std::this_thread::sleep_for(2s); });
        x.response.SetBody("done");
      };
    }
    x.response.SetStatus(404);
    x.response.SetBody("Not Found");
    return nullptr;
  };
  internal::Engine engine(std::move(options));
  std::thread stopper([&listener, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    // The close only ends the serving loop.
    (void)listener->Close();
  });
  {
    std::string addr = listener->Addr();
    std::ofstream(port_file) << addr.substr(addr.rfind(':') + 1) << "\n";
  }
  auto served = engine.Serve(listener);
  stopper.join();
  keep.reset();
  timer_thread.join();
  (void)served;
  return 0;
}

int Connect(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when `buf` holds one whole reply (headers and Content-Length bytes of body).
bool WholeReply(const std::string& buf) {
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  size_t cl = buf.find("Content-Length: ");
  size_t length = cl != std::string::npos && cl < end ? std::strtoul(buf.c_str() + cl + 16, nullptr, 10) : 0;
  return buf.size() >= end + 4 + length;
}

// Sends a request and waits up to 10 s for its reply.
bool RoundTrip(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  std::string buf;
  char chunk[4096];
  while (!WholeReply(buf)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

const std::string kGetRoot = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";

int Idle(int port, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = Connect(port);
    if (fd < 0 || !RoundTrip(fd, kGetRoot)) {
      std::fprintf(stderr, "idle: connection %d failed: %s\n", i, std::strerror(errno));
      return 1;
    }
    fds.push_back(fd);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  for (int fd : fds) ::close(fd);
  return 0;
}

int Block(int port, int n, int seconds, const std::string& path, const char* form) {
  const std::string request =
      form == nullptr ? "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n"
                      : "POST " + path +
                            " HTTP/1.1\r\nHost: bench\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: " +
                            std::to_string(std::strlen(form)) + "\r\n\r\n" + form;
  struct Conn {
    int fd;
    std::string buf;
  };
  std::vector<Conn> conns;
  for (int i = 0; i < n; ++i) {
    int fd = Connect(port);
    if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) <= 0) {
      std::fprintf(stderr, "block: connection %d failed\n", i);
      return 1;
    }
    conns.push_back({fd, {}});
  }
  std::printf("ready\n");
  std::fflush(stdout);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<pollfd> polls(conns.size());
  long replies = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (size_t i = 0; i < conns.size(); ++i) polls[i] = {conns[i].fd, POLLIN, 0};
    if (::poll(polls.data(), polls.size(), 200) < 0) break;
    for (size_t i = 0; i < conns.size(); ++i) {
      if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char chunk[4096];
      ssize_t got = ::recv(conns[i].fd, chunk, sizeof chunk, 0);
      if (got <= 0) {
        std::fprintf(stderr, "block: connection %zu ended\n", i);
        return 1;
      }
      conns[i].buf.append(chunk, static_cast<size_t>(got));
      if (WholeReply(conns[i].buf)) {
        ++replies;
        conns[i].buf.clear();
        ::send(conns[i].fd, request.data(), request.size(), MSG_NOSIGNAL);
      }
    }
  }
  for (auto& c : conns) ::close(c.fd);
  std::fprintf(stderr, "block: %ld replies\n", replies);
  return 0;
}

int Partial(int port, int n, size_t bytes, size_t declared) {
  const std::string head = "POST /webapp/account/reset_pw_confirm HTTP/1.1\r\nHost: bench\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(declared) + "\r\n\r\n";
  const std::string body(bytes, 'a');
  std::vector<int> fds;
  int ended = 0;
  for (int i = 0; i < n; ++i) {
    int fd = Connect(port);
    if (fd < 0) {
      std::fprintf(stderr, "partial: connection %d failed: %s\n", i, std::strerror(errno));
      return 1;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // A connection the server refuses ends while its body is on the way.
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
      ++ended;
    } else {
      for (size_t sent = 0; sent < body.size();) {
        ssize_t k = ::send(fd, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
        if (k <= 0) {
          ++ended;
          break;
        }
        sent += static_cast<size_t>(k);
      }
    }
    fds.push_back(fd);
  }
  std::fprintf(stderr, "partial: %d of %d connections ended while sending\n", ended, n);
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  for (int fd : fds) ::close(fd);
  return 0;
}

int Trickle(int port, int n, int seconds) {
  const std::string head = "GET /webapp/account/email_confirm?token=t HTTP/1.1\r\nHost: bench\r\nX-Trickle: ";
  std::vector<int> fds(static_cast<size_t>(n), -1);
  long reopened = 0;
  auto open = [&](int& fd) {
    fd = Connect(port);
    if (fd >= 0 && ::send(fd, head.data(), 1, MSG_NOSIGNAL) != 1) {
      ::close(fd);
      fd = -1;
    }
  };
  for (int& fd : fds) open(fd);
  std::printf("ready\n");
  std::fflush(stdout);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<size_t> sent(fds.size(), 1);
  while (std::chrono::steady_clock::now() < end) {
    auto next = std::chrono::steady_clock::now() + 1s;
    for (size_t i = 0; i < fds.size(); ++i) {
      // The byte after the last one sent: the head, then the header's value for ever.
      char c = sent[i] < head.size() ? head[sent[i]] : 'a';
      char drop[512];
      if (fds[i] < 0 || ::recv(fds[i], drop, sizeof drop, MSG_DONTWAIT) == 0 ||
          ::send(fds[i], &c, 1, MSG_NOSIGNAL) != 1) {
        if (fds[i] >= 0) ::close(fds[i]);
        open(fds[i]);
        sent[i] = 1;
        ++reopened;
        continue;
      }
      ++sent[i];
    }
    std::this_thread::sleep_until(next);
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  std::fprintf(stderr, "trickle: %ld connections reopened\n", reopened);
  return 0;
}

// A form body of about `bytes` bytes in `pairs` pairs of distinct names.
std::string FormOf(size_t bytes, size_t pairs) {
  std::string body;
  body.reserve(bytes + 64);
  size_t value = bytes / pairs;
  for (size_t i = 0; i < pairs; ++i) {
    if (i) body += '&';
    std::string name = "k" + std::to_string(i) + "=";
    body += name;
    body.append(value > name.size() + 1 ? value - name.size() - 1 : 1, 'v');
  }
  return body;
}

void FormFigure() {
  constexpr size_t kBytes = 1024 * 1024;
  const std::string many = FormOf(kBytes, 100000), few = FormOf(kBytes, 10);
  auto parse = [](const std::string& body) {
    return [&body] {
      Args args;
      bool ok = internal::ParseArgs(body, &args);
      benchmark::DoNotOptimize(ok);
      benchmark::DoNotOptimize(args.size());
    };
  };
  // The bodies differ in size by a few bytes: the ratio is taken per byte.
  double ratio = kelpwave::bench::Ratio(parse(many), parse(few), 20, 11) * static_cast<double>(few.size()) /
                 static_cast<double>(many.size());
  kelpwave::bench::PrintFigure("form.parse_many_pairs_vs_few", ratio, "<=", 3);
}

int FreePort() {
  auto [l, err] = Listen("tcp4", "127.0.0.1:0");
  if (err) return 1;
  std::string addr = l->Addr();
  std::printf("%s\n", addr.substr(addr.rfind(':') + 1).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd.empty()) {
    FormFigure();
    return 0;
  }
  if (cmd == "partial" && argc == 6) {
    return Partial(std::atoi(argv[2]), std::atoi(argv[3]), std::strtoul(argv[4], nullptr, 10),
                   std::strtoul(argv[5], nullptr, 10));
  }
  if (cmd == "trickle" && argc == 5) return Trickle(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (cmd == "serve" && argc >= 3) {
    return Serve(argv[2], argc >= 4 ? std::atoi(argv[3]) : 0, argc >= 5 ? std::atoi(argv[4]) : 0);
  }
  if (cmd == "freeport") return FreePort();
  if (cmd == "idle" && argc == 4) return Idle(std::atoi(argv[2]), std::atoi(argv[3]));
  if (cmd == "block" && argc >= 5 && argc <= 7) {
    return Block(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argc >= 6 ? argv[5] : "/block",
                 argc == 7 ? argv[6] : nullptr);
  }
  std::fprintf(
      stderr,
      "usage: bench_web [serve PORT_FILE [IO_THREADS [TIMEOUT_MS]] | freeport | idle PORT N | block PORT N SECONDS "
      "[PATH [FORM]] | partial PORT N BYTES DECLARED | trickle PORT N SECONDS]\n");
  return 2;
}
