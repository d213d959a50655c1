/*
 * Out-of-line body of the one helper that throws EDatabaseError.
 */
#include "platform/dataset/Exception.h"

namespace kelvane {

void DatabaseError(const std::string& message) {
  throw EDatabaseError(message);
}

}  // namespace kelvane
