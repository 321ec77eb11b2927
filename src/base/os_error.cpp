#include "os_error.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

namespace base {

Status OsError(std::string_view what, const std::string& path, int err) {
  std::string message(what);
  message += ' ';
  message += path;
  message += ": ";
  message += std::generic_category().message(err);
  return err == ENOENT ? Status::NotFound(std::move(message)) : Status::IOError(std::move(message));
}

}  // namespace base
