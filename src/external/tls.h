// The files of the API server channel's TLS settings, read and checked; inside the module only.
//
// Thread safety: keeps no state; call from any thread.
#pragma once

#include <string>

#include "external/grpc.h"
#include "types/types.h"

namespace kelpwave::external::internal {

// The PEM texts for grpc's TLS credentials. Empty texts: none given (the default roots; no
// client certificate).
struct TLSFiles {
  std::string roots;
  std::string cert_chain;
  std::string private_key;
};

// Reads each named file (at most kMaxTLSFileBytes) and checks it: caFile and certFile must hold
// at least one certificate, keyFile an unencrypted private key that is certFile's first
// certificate's; certFile and keyFile go together. Errors begin with "GRPC: " and name the
// setting and the file.
inline constexpr size_t kMaxTLSFileBytes = 1 << 20;
types::Result<TLSFiles> ReadTLSFiles(const grpc::TLS& tls);

}  // namespace kelpwave::external::internal
