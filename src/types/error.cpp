/*
 * Returns messages by reference, so success needs a static empty string.
 */
#include "types/error.h"

namespace kelpwave::types {

const std::string& Error::message() const noexcept {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

}  // namespace kelpwave::types
