#pragma once

namespace app {
// Where the service listens unless its command line names another address,
// and so where its health check looks for it by default.

inline constexpr char kDefaultAddress[] = "127.0.0.1:8081";

}  // namespace app
