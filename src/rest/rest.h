// The REST servlet: HTTP requests under the servlet's context path, dispatched by method and
// entry path to methods of REST services.
//
// At start-up RegisterRESTServices is given the service instances (as the component registry
// makes them). Each must be a component annotated @kelpwave:RESTService; its methods annotated
// @kelpwave:RequestMapping(method='POST', entry='/account/signin', params='[signinID, signinPW]')
// are entered in the mapping table, and the instance is registered in the servlet's own REST
// registry. For each request Handle looks up the method as sent (case-sensitive, "GET" when none)
// and the path below the context path, collects the declared parameters as texts, in declaration
// order, from the query string for GET and from the URL-encoded form body for POST (never from the
// other), and invokes "Service.Method" with the servlet context and the request as the two leading
// arguments:
//
//   types::Error Signin(web::ServletCtxPtr ctx, web::Request* req, std::string signinID, std::string signinPW);
//
// The method writes the reply itself. Failures become web errors, whose text is the reply body;
// the statuses and texts are tabled in README.md ("REST services"). A parameter counts as present with an empty value too ("key=" or a bare "key"): it is passed as
// the empty text. A repeated parameter passes its first value; undeclared ones are ignored. A
// mapped method other than GET and POST invokes nothing and answers the empty 200 reply.
// The entry found is the request's route for the server's observer (web::NoteRoute).
//
// Thread safety: RegisterRESTServices and Init run before the server serves and must not run
// while it does. Handle, HandleGet and HandlePost only read the table and may run for many
// requests at once; they never block their thread: an invoked method that waits does so through
// task::Suspend or task::RunBlocking (task/task.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "invoke/rest_registry.h"
#include "types/error.h"
#include "types/value.h"
#include "web/request.h"
#include "web/servlet.h"

namespace kelpwave::rest {

// One mapped service method.
struct MethodMapping {
  // The name in the REST registry: the service type's own name, ".", the method's name
  // ("MemberService.Signin").
  std::string Method;
  // The request parameters passed as the method's text arguments, in this order; may be empty.
  std::vector<std::string> ParamKeys;
};

class RESTServlets : public web::Servlets {
 public:
  // Entry path -> mapping, for one HTTP method.
  using EntryMappings = std::map<std::string, MethodMapping, std::less<>>;
  // HTTP method -> its entries; keys as the annotations write them.
  using MethodMappings = std::map<std::string, EntryMappings, std::less<>>;

  // Never fails; the table stays as RegisterRESTServices left it.
  types::Error Init(const web::ServerCtxPtr& ctx) override;

  // Replaces the table and the REST registry with ones built from `services` (an empty list
  // changes nothing). Stops at the first failure; mappings made until then stay:
  //   "Service[%s] is not RESTService, use @RESTService"      (the name of the instance's type)
  //   "Mapping of method[%s], entry[%s] is exist already"      (method, entry)
  // Whether an instance registers in the REST registry is not checked here: a service that the
  // registry refuses answers its requests with the 500 of Invoke.
  types::Error RegisterRESTServices(const std::vector<types::Any>& services);

  // The mapping Handle would invoke for the request (its method and path), or null.
  const MethodMapping* Mapping(const web::Request& req) const;
  // Its entry, the request's route (a view into the table, valid while the servlet lives), or
  // empty.
  std::string_view Route(const web::Request& req) const;
  // See the top of this file.
  types::Error Handle(const web::ServletCtxPtr& ctx, web::Request& req) override;
  // The mapped method with the parameters of the query string.
  types::Error HandleGet(const web::ServletCtxPtr& ctx, web::Request& req, const MethodMapping& mapping);
  // The mapped method with the parameters of the URL-encoded form body.
  types::Error HandlePost(const web::ServletCtxPtr& ctx, web::Request& req, const MethodMapping& mapping);

  // The base's rule, fixed here: Handle finds the entry by it without copying the path.
  std::string RequestPath(const web::Request& req) const final { return web::Servlets::RequestPath(req); }

 protected:
  // Both made by RegisterRESTServices: a table with entries always comes with its registry.
  // The documented names of the servlet's state, which subclasses use.
  // NOLINTBEGIN(readability-identifier-naming)
  std::shared_ptr<invoke::RESTRegistry> restRegistry;
  MethodMappings methodMapping;
  // NOLINTEND(readability-identifier-naming)

 private:
  // The table's entry for the request, or null.
  const EntryMappings::value_type* Find(const web::Request& req) const;
  // HandleGet and HandlePost, with the argument set `args` gives.
  types::Error invoke(const web::ServletCtxPtr& ctx, web::Request& req, const MethodMapping& mapping,
                      types::Result<const web::Args*> (web::Request::*args)());
};

}  // namespace kelpwave::rest
