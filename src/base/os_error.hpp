#pragma once
// The Status of a failed system call.

#include <string>
#include <string_view>

#include "status.hpp"

namespace base {

// A Status for a failed system call on `path`: "<what> <path>: <error text>",
// NotFound for ENOENT and IOError for every other error.
Status OsError(std::string_view what, const std::string& path, int err);

}  // namespace base
