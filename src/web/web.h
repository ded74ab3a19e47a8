// The web server framework: layered settings (settings.h), listeners (listener.h), the request
// and response servlets see (request.h), the web error (error.h), servlets (servlet.h), the
// handler sets (handlers.h), the Server that runs them (server.h), what it tells an observer
// (observer.h) and what request code may ask of the request it serves (scope.h). Attribute
// contexts live in the context module.
//
// Thread safety: see each header; in short, settings and registrations are written before the
// server starts and only read while it serves, contexts lock themselves, and the Server guards
// its own state.
#pragma once

#include "context/context.h"
#include "web/error.h"
#include "web/handlers.h"
#include "web/listener.h"
#include "web/observer.h"
#include "web/request.h"
#include "web/scope.h"
#include "web/server.h"
#include "web/servlet.h"
#include "web/settings.h"
