#pragma once
// The store's listing and summary as the handlers ask for them.

#include <string_view>

#include "storage.hpp"
#include "study_log.hpp"

// `made`, when given, counts the listings that had to be made rather than
// reused.
inline Status Listing(LogStore& store, std::string_view subject, SharedReply* out, int* made = nullptr) {
  return store.Reply("listing", subject,
                     [&](std::string_view file, std::string& reply) {
                       if (made != nullptr) ++*made;
                       return EncodeListing(file, subject, reply);
                     },
                     out);
}

inline Status Summary(LogStore& store, SharedReply* out) {
  return store.Reply("summary", std::string_view(), EncodeSummary, out);
}
