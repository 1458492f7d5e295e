#pragma once
// Names for what the store keeps aside (a damaged store's files, a keyring secret of no usable
// form) instead of deleting it.

#include <functional>
#include <string>

#include "core/error.h"

namespace veltrano::storage {

// The time of day in UTC as it goes into names of things kept aside: 20250301T130509Z.
std::string asideStamp();

// Claims the first free name of base, base-2, base-3, ...: `claim` answers true when it took the
// name and false when the name is taken.
core::Result<std::string> claimAsideName(const std::string& base,
                                         const std::function<core::Result<bool>(const std::string&)>& claim);

}  // namespace veltrano::storage
