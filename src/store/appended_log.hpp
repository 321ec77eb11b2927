#pragma once
// A file that only ever grows by whole records, each on stable storage
// before its writer goes on: a journal of what a program is about to take
// away elsewhere.

#include <string>
#include <string_view>

#include "status.hpp"

namespace store {

using base::Status;

// Appends `record` to the file at `path` in one write and flushes it (and,
// when the file was made by this call, its folder) to stable storage before
// returning. The file is created 0600 when missing, never through a
// symbolic link. On failure nothing is promised about the tail of the file,
// which may hold part of `record`. Errors: "failed append to <path>: "
// followed by the failed call as OsError gives it.
Status AppendRecordDurably(const std::string& path, std::string_view record);

}  // namespace store
