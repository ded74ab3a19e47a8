#include "rest/rest.h"

#include <fmt/format.h>

#include <array>
#include <span>

#include "annotation/annotation.h"
#include "registry/registry.h"
#include "web/error.h"
#include "web/observer.h"

namespace kelpwave::rest {

namespace {

using types::Error;

// The name of the type an instance points to (its own type's name when it is no pointer).
std::string ServiceTypeName(const types::Type* type) {
  // Registration asks for the name before it tests the type, so a null type must still give a text
  // for its error message.
  if (type == nullptr) return "<nil>";
  if (type->kind() == types::Kind::Pointer && type->elem() != nullptr) return type->elem()->name();
  return type->name();
}

// The entry of `path` under `context_path` by the rule of Servlets::RequestPath: every
// occurrence of the context path removed. A path holding it once, at the start (every routed
// request in practice), gives a view into the path; any other is spelt out into `spill`.
std::string_view Entry(const std::string& path, const std::string& context_path, std::string* spill) {
  // An empty context path would be found at every position, so it leaves before the search.
  if (context_path.empty()) return path;
  size_t at = path.find(context_path);
  if (at == std::string::npos) return path;
  // With context path "/webapp", "/webapp/account/signin" gives the view "/account/signin", while
  // "/webapp/x/webapp" holds it twice and takes the copying way below, giving "/x".
  if (at == 0 && path.find(context_path, context_path.size()) == std::string::npos) {
    return std::string_view(path).substr(context_path.size());
  }
  *spill = web::internal::StripAll(path, context_path);
  // The view points into the caller's string, so both `path` and `spill` must outlive its use.
  return *spill;
}

Error NotFound(std::string_view method, const std::string& path) {
  return web::NewError(404, Error(fmt::format("Not Found for [{}]{}", method, path)));
}

}  // namespace

Error RESTServlets::Init(const web::ServerCtxPtr&) { return {}; }

Error RESTServlets::RegisterRESTServices(const std::vector<types::Any>& services) {
  if (services.empty()) return {};
  // Table and registry are renewed together, so no row of an earlier call is left pointing at a
  // service that the new registry was not given.
  methodMapping = MethodMappings();
  restRegistry = invoke::NewRESTRegistry();

  const types::Type* rest_service = types::TypeOf<annotation::RESTServiceAnnotation*>();
  const types::Type* request_mapping = types::TypeOf<annotation::RequestMappingAnnotation*>();
  for (const types::Any& instance : services) {
    const types::Type* type = instance.type();
    const std::string name = ServiceTypeName(type);
    if (type == nullptr || !registry::GetTypeAnnotation(type, rest_service)) {
      return Error(fmt::format("Service[{}] is not RESTService, use @RESTService", name));
    }
    // A service registered before keeps its first registration.
    (void)restRegistry->RegisterService(instance, "");

    auto methods = registry::GetMethodAnnotations(type, request_mapping);
    // A service without mapped methods stays registered but gets no route.
    if (!methods) continue;
    for (const auto& [method, annotation] : *methods) {
      const auto* mapping = annotation.As<annotation::RequestMappingAnnotation>();
      if (mapping == nullptr) continue;
      // The table is shared by the whole list, so two different services that both map POST
      // "/account/signin" collide here too; the first one keeps the row.
      EntryMappings& entries = methodMapping[mapping->Method];
      if (entries.contains(mapping->Entry)) {
        return Error(fmt::format("Mapping of method[{}], entry[{}] is exist already", mapping->Method, mapping->Entry));
      }
      entries.emplace(mapping->Entry, MethodMapping{fmt::format("{}.{}", name, method), mapping->Params});
    }
  }
  return {};
}

const RESTServlets::EntryMappings::value_type* RESTServlets::Find(const web::Request& req) const {
  std::string_view method = req.Method();
  if (method.empty()) method = "GET";
  auto entries = methodMapping.find(method);
  if (entries == methodMapping.end()) return nullptr;
  std::string spill;
  auto found = entries->second.find(Entry(req.Path(), ContextPath, &spill));
  return found == entries->second.end() ? nullptr : &*found;
}

const MethodMapping* RESTServlets::Mapping(const web::Request& req) const {
  const EntryMappings::value_type* found = Find(req);
  return found != nullptr ? &found->second : nullptr;
}

std::string_view RESTServlets::Route(const web::Request& req) const {
  const EntryMappings::value_type* found = Find(req);
  return found != nullptr ? std::string_view(found->first) : std::string_view();
}

Error RESTServlets::Handle(const web::ServletCtxPtr& ctx, web::Request& req) {
  std::string_view method = req.Method();
  if (method.empty()) method = "GET";
  const EntryMappings::value_type* found = Find(req);
  if (found == nullptr) return NotFound(method, req.Path());
  // The table's key: it stays as it is while the server runs.
  web::NoteRoute(found->first);
  if (method == "GET") return HandleGet(ctx, req, found->second);
  if (method == "POST") return HandlePost(ctx, req, found->second);
  return {};
}

Error RESTServlets::HandleGet(const web::ServletCtxPtr& ctx, web::Request& req, const MethodMapping& mapping) {
  return invoke(ctx, req, mapping, &web::Request::QueryArgs);
}

Error RESTServlets::HandlePost(const web::ServletCtxPtr& ctx, web::Request& req, const MethodMapping& mapping) {
  return invoke(ctx, req, mapping, &web::Request::FormArgs);
}

Error RESTServlets::invoke(const web::ServletCtxPtr& ctx, web::Request& req, const MethodMapping& mapping,
                           types::Result<const web::Args*> (web::Request::*args)()) {
  // The texts are views of the argument set's values, which outlive the call; a few keys need
  // no room from the heap.
  constexpr size_t kInline = 8;
  // Up to 8 keys use the array; a ninth moves the whole list to the vector. Both are declared out
  // here because `texts` only refers to one of them and is still read by Invoke after the block
  // ends.
  std::array<std::string_view, kInline> inline_texts;
  std::vector<std::string_view> heap_texts;
  std::span<std::string_view> texts;
  const std::vector<std::string>& keys = mapping.ParamKeys;
  if (!keys.empty()) {
    // Parsing happens only when parameters are declared, so a malformed query or body does not
    // fail a method that takes none.
    auto [set, err] = (req.*args)();
    if (err || set == nullptr) return web::NewError(400, Error("Parameter is not valied"));
    if (keys.size() <= kInline) {
      texts = std::span(inline_texts.data(), keys.size());
    } else {
      heap_texts.resize(keys.size());
      texts = heap_texts;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::string* value = set->Get(keys[i]);
      if (value == nullptr) return web::NewError(400, Error(fmt::format("Parameter for {} is not valied", keys[i])));
      texts[i] = *value;
    }
  }
  // Without declared keys `texts` is still the empty span, and the method gets just the context
  // and the request.
  auto invoked = restRegistry->Invoke(mapping.Method, std::span<const std::string_view>(texts), ctx, &req);
  if (invoked.error) return web::NewError(500, invoked.error);
  return {};
}

}  // namespace kelpwave::rest
