#pragma once
// The store's listing and summary as the handlers ask for them.

#include <string_view>

#include "storage.hpp"
#include "study_log.hpp"

using base::Status;
using diary::DataBytes;
using diary::EncodeListing;
using diary::EncodeSummary;
using diary::FindOrEncode;
using diary::LogStore;
using store::SharedReply;

// `made`, when given, counts the listings that had to be made rather than
// reused.
inline Status Listing(LogStore& store, std::string_view subject, SharedReply* out, int* made = nullptr) {
  DataBytes data;
  Status s = store.ReadBytes(&data);
  if (!s.ok()) return s;
  return FindOrEncode(store, data, {"listing", subject},
                      [&](std::string_view file, std::string& reply) {
                        if (made != nullptr) ++*made;
                        return EncodeListing(file, subject, reply);
                      },
                      out);
}

inline Status Summary(LogStore& store, SharedReply* out) {
  DataBytes data;
  Status s = store.ReadBytes(&data);
  if (!s.ok()) return s;
  return FindOrEncode(store, data, {"summary", ""}, EncodeSummary, out);
}
