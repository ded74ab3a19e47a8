// Descriptors of the OpenSSL handles that the code base keeps in dynamic values: the keys,
// std::shared_ptr<EVP_PKEY>, are resources of the component registry and members of the
// components they are injected into. Include this header wherever such a type is described or
// put into an Any, so that every file sees the same description.
//
// Immutable descriptors; safe from any thread.
#pragma once

#include <openssl/types.h>

#include "types/reflect.h"

namespace kelpwave::types {

template <>
struct Describe<EVP_PKEY> {
  static const Type* Get() {
    static const Type* t = Opaque("EVP_PKEY", "openssl");
    return t;
  }
};

}  // namespace kelpwave::types
