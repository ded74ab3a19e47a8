// The gateway's servlet, mounted at "/webapp": the REST servlet as it is, over the services the
// component registry holds annotated @kelpwave:RESTService.
//
//   auto webapp = std::make_shared<servlet::WebappServlets>();
//   auto [services, err] = registry::GetInstancesByAnnotationType(
//       types::TypeOf<annotation::RESTServiceAnnotation*>());
//   if (!err) err = webapp->RegisterRESTServices(services);
//   handlers->RegisterServlet("/webapp", webapp);
//
// Thread safety: that of rest::RESTServlets (rest/rest.h).
#pragma once

#include "rest/rest.h"

namespace kelpwave::servlet {

class WebappServlets : public rest::RESTServlets {};

}  // namespace kelpwave::servlet
