/*
 * Collects pointers to step objects as their constructors run, then sorts them by dependency and
 * calls their functions. Planning indexes the shared list by name and walks it depth first;
 * running and listing both work from that plan. The list has no lock, so enlisting must be over
 * before planning starts.
 */
#include "startup/startup.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace kelpwave::startup {
namespace {

// Filled by the static initialisers of the steps, in whatever order they run; read by Run.
std::vector<const Step*>& Enlisted() {
  // Built on first call, so a constructor in any source file can use it during static
  // initialisation.
  static auto* steps = new std::vector<const Step*>;  // never destroyed: steps outlive static destructors
  return *steps;
}

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "startup: %s\n", message.c_str());
  std::fflush(stderr);
  // Skips static destructors and exit handlers, hence the explicit flush above.
  std::_Exit(2);
}

std::vector<std::string> Split(std::string_view list) {
  std::vector<std::string> names;
  std::string name;
  for (char c : list) {
    if (c == ',') {
      // Empty names are dropped: "a, ,b" gives a and b, and an empty list gives none.
      if (!name.empty()) names.push_back(std::move(name));
      name.clear();
    } else if (c != ' ' && c != '\t' && c != '\n') {
      name.push_back(c);
    }
  }
  if (!name.empty()) names.push_back(std::move(name));
  return names;
}

// The steps in running order: depth first from each step in name order, every step after the
// steps it names.
std::vector<const Step*> Plan() {
  std::map<std::string, const Step*, std::less<>> by_name;
  for (const Step* s : Enlisted()) {
    if (!by_name.emplace(s->name(), s).second) Fail(std::string("two steps are named ") + s->name());
  }
  enum class Mark { None, Visiting, Done };
  std::map<const Step*, Mark> marks;
  std::vector<const Step*> order;
  std::vector<std::string> chain;
  auto visit = [&](auto& self, const Step* s) -> void {
    Mark& mark = marks[s];
    if (mark == Mark::Done) return;
    // Pushed before the cycle check, so the message closes the loop: "a -> b -> a".
    chain.push_back(s->name());
    if (mark == Mark::Visiting) {
      std::string text;
      for (const std::string& n : chain) text += (text.empty() ? "" : " -> ") + n;
      Fail("steps depend on each other: " + text);
    }
    mark = Mark::Visiting;
    for (const std::string& dep : Split(s->after())) {
      auto it = by_name.find(dep);
      if (it == by_name.end()) {
        Fail(std::string("step ") + s->name() + " needs the step of " + dep +
             ", which has none in this program (is the module linked?)");
      }
      self(self, it->second);
    }
    marks[s] = Mark::Done;
    chain.pop_back();
    // Appended only after its dependencies have returned, which puts them earlier in the order.
    order.push_back(s);
  };
  for (const auto& [name, s] : by_name) visit(visit, s);
  return order;
}

}  // namespace

Step::Step(const char* name, const char* after, Fn run) : name_(name), after_(after), run_(run) {
  Enlisted().push_back(this);
}

void Run() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The whole plan is made first, so a bad one ends the process before any step runs.
    for (const Step* s : Plan()) s->run()();
  });
}

std::vector<std::string> Order() {
  std::vector<std::string> names;
  for (const Step* s : Plan()) names.emplace_back(s->name());
  return names;
}

}  // namespace kelpwave::startup
