#pragma once
// The route handlers and the bearer-token guard. Every failure maps to one
// fixed status and body; store errors never reach the client.

#include <string>

#include "http_exchange.hpp"
#include "page.hpp"
#include "storage.hpp"

// GET lists (optionally ?subject=...), POST adds; other methods get 405.
void HandlerLogs(http::ResponseWriter& w, const http::Request& r, LogStore& store);
void HandlerGetLogs(http::ResponseWriter& w, const http::Request& r, LogStore& store);
void HandlerPostlog(http::ResponseWriter& w, const http::Request& r, LogStore& store);

// GET: the summary of the whole diary.
void HandlerSkill(http::ResponseWriter& w, const http::Request& r, LogStore& store);

// GET: the HTML page rendered from templates/dashboard.tmpl.
void HandlerDashboard(http::ResponseWriter& w, const http::Request& r, LogStore& store);

// The data the dashboard template sees: a section `Logs` per entry (Date,
// Subject, Theme, Duration, Challenge, ChallengeLevel), `Count`,
// `TotalMinutes`, `TotalHours`, and the section `HasLogs` or `NoLogs`.
// `dict` refers to the records' texts without copying them, so `logs` must
// outlive it; a temporary list is refused at compile time.
void FillDashboard(const LogList& logs, page::Dictionary& dict);
void FillDashboard(LogList&& logs, page::Dictionary& dict) = delete;

// Runs `next` only for requests whose Authorization header is exactly
// "Bearer " followed by `token`; refuses everything when `token` is empty.
http::Handler AuthMiddleware(http::Handler next, std::string token);
