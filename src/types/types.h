// The runtime type model in one include: descriptors, dynamic values, handles, reflection,
// errors and the message renderings.
#pragma once

#include "types/error.h"
#include "types/format.h"
#include "types/key_string.h"
#include "types/reflect.h"
#include "types/type.h"
#include "types/value.h"
