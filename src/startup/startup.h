// The first start-up stage: every linked module's start-up step, each once, the steps it needs
// first, before the entry point does anything else.
//
// A module declares its step once, in any of its source files, at namespace scope:
//
//   KELPWAVE_STARTUP(service, annotation, registry) {
//     registry::RegisterType(types::TypeOf<MemberService*>());
//   }
//
// The first name is the module's own (its folder under src/), the others name the modules
// whose steps must have run before; the body is the step. That line is all a module writes:
// no list elsewhere names the step, and the linker keeps it although nothing calls into the
// file. (kelpwave_module() asks the linker for the symbol kelpwave_startup_<module> of every
// module an executable links, which pulls the step's object file out of the module's static
// library.)
//
// startup::Run() runs the steps. Static initialisers only enlist them; the order is decided in
// Run alone, so it never depends on the order in which the static initialisers of different
// files happen to run: a step runs after the steps it names, and steps that do not depend on
// each other run in the order of their names. The entry point calls Run first thing; a test or
// tool that needs the steps of the modules it links calls it before its own work.
//
// A step that names a module without a step (not linked, or a misspelt name), a cycle among
// steps, or two steps of the same name are programming errors: Run writes the problem to
// standard error and ends the process with exit status 2.
//
// Thread safety: Run may be called from several threads; the steps run once, on the first
// caller's thread, and every caller returns after they have. Steps must not call Run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelpwave::startup {

// One module's step; made by KELPWAVE_STARTUP as a static object, which enlists itself.
class Step {
 public:
  using Fn = void (*)();
  // `after`: the names of the steps to run first, separated by commas (blanks are ignored).
  Step(const char* name, const char* after, Fn run);
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

  const char* name() const noexcept { return name_; }
  const char* after() const noexcept { return after_; }
  Fn run() const noexcept { return run_; }

 private:
  const char* name_;
  const char* after_;
  Fn run_;
};

// Runs every enlisted step once, in the order described above. Later calls return at once.
void Run();

// The names of the steps in the order in which Run runs them.
std::vector<std::string> Order();

}  // namespace kelpwave::startup

#define KELPWAVE_STARTUP(module, ...)                                                    \
  static void KelpwaveStartupStep_##module();                                            \
  extern "C" const ::kelpwave::startup::Step kelpwave_startup_##module(#module, #__VA_ARGS__, \
                                                                       &KelpwaveStartupStep_##module); \
  static void KelpwaveStartupStep_##module()
