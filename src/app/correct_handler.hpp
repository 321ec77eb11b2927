#pragma once
// The correction server's one route, POST /corrections: replace, remove or
// insert one entry of the data file (see correction.hpp for how a request
// names its entry). Behind the service's token guard, and answering CORS
// only for the origins the dashboard may be opened under, so that the page
// can call it from another port.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "correction.hpp"
#include "http_exchange.hpp"
#include "router.hpp"
#include "status.hpp"

namespace app {

using base::Status;

inline constexpr std::string_view kCorrectionsPath = "/corrections";

// Where the correction server listens unless its command line names another
// address.
inline constexpr char kDefaultCorrectionAddress[] = "127.0.0.1:8082";

// The origins of the dashboard at the service's default address.
inline constexpr std::string_view kDefaultPageOrigins[] = {"http://127.0.0.1:8081", "http://localhost:8081"};

// Reads a comma-separated list of origins ("http://127.0.0.1:9000,
// https://diary.home.arpa"), spaces around each allowed, empty members
// skipped, into `origins` (lower-cased; appended). Each must be
// scheme://host[:port] with the scheme http or https and nothing after the
// host and port, not even a slash. Fails (InvalidArgument) naming the first
// member that is not, leaving `origins` as it was.
Status ParseOrigins(std::string_view list, std::vector<std::string>* origins);

// Decodes a correction request's body: one JSON object with "op" ("replace",
// "remove" or "insert"), "position" (an integer from 0, less than
// "seen_count", or at most that for an insertion), "seen_count" (the number
// of entries of the diary the sender read), "seen_hash" (their hash, 64
// hexadecimal digits; see correction.hpp) and, for a replacement or
// insertion, "entry" (an entry as POST /api/logs takes it; null counts as
// absent, and a removal takes none). Other members are ignored; names match exactly. Fails
// (InvalidArgument) with the text the client is sent, such as "The position
// isn't right". Does not check the entry by the rules of a new one.
Status DecodeCorrection(std::string_view body, diary::Correction* out);

// POST: decodes the body, checks a new entry by the rules of a new entry,
// and applies the correction to the data file at `data_path` (see
// diary::CorrectDataFile), with `now()` as the time of its line in the
// corrections log. Other methods get 405.
void HandlerCorrections(http::ResponseWriter& w, const http::Request& r, const std::string& data_path,
                        const std::function<std::string()>& now);

// The origin of the page a front (nginx) passes a request on for, as its
// Forwarded header (RFC 7239) names it: the first element's proto and host,
// lower-cased and without the scheme's default port, such as
// "https://diary.home.arpa". Empty when either is missing or the two make
// no plain origin.
std::string ForwardedOrigin(std::string_view forwarded);

// Runs `next` for requests without an Origin header (curl, scripts) and for
// those from one of `origins` or from the origin the front names
// (ForwardedOrigin: the page on the front's own origin), whose replies then
// carry the CORS headers that let that page read them; answers the
// preflight (OPTIONS) of those origins itself, without `next`; refuses
// every other origin with 403, also its preflight.
http::Handler WithPageOrigins(http::Handler next, std::vector<std::string> origins);

// The correction server's route: /corrections, for the page's `origins`,
// behind the token guard with `token` (everything refused when it is
// empty), correcting the data file at `data_path`.
void HandleCorrectionRoutes(http::Router& router, const std::string& data_path, const std::string& token,
                            std::vector<std::string> origins, std::function<std::string()> now);

// The current time in UTC, as 2027-01-04T16:45:40.123Z.
std::string TimeNowUtc();

}  // namespace app
