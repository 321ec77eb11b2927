#pragma once
// The service's own texts: the bodies of its replies, the messages of the
// rules for a new entry, and the lines it prints on standard output.
//
// Clients and scripts match these byte for byte, odd spelling and all ("The
// ChallengeLavel", "can't decoder", the Chinese status lines): they are the
// interface, not prose, and their wording must never be corrected.

#include <string_view>

namespace diary {

// The rules for a new entry; POST /api/logs sends the first one broken as
// the body of its 400.
inline constexpr std::string_view kDateIsNil = "The Date is nil";
inline constexpr std::string_view kSubjectIsNil = "The Subject is nil";
inline constexpr std::string_view kDurationIsNotRight = "The Duration isn't right";
inline constexpr std::string_view kChallengeLevelIsNotRight = "The ChallengeLavel isn't right";

// /api/logs
inline constexpr std::string_view kLogsMethodNotAllowed = R"({"error":"Don't have the method"})";
inline constexpr std::string_view kLogsReadFailed = "Failed read the logs";
inline constexpr std::string_view kLogsEncodeFailed = R"({"error":"Failed encode the logs"})";
inline constexpr std::string_view kNewLogUndecodable = R"({"error":"The newlog can't decoder"})";
inline constexpr std::string_view kNewLogTrailingJson = R"({"error":"Have some json not allowed"})";
inline constexpr std::string_view kNewLogAppendFailed = R"({"error":"The newlog can't append"})";
inline constexpr std::string_view kNewLogAdded = R"({"Status":"OK"})";
// A POST's Idempotency-Key header refused, or used before for another entry.
inline constexpr std::string_view kIdempotencyKeyMalformed = R"({"error":"The Idempotency-Key isn't right"})";
inline constexpr std::string_view kIdempotencyKeyTooLong = R"({"error":"The Idempotency-Key is too long"})";
inline constexpr std::string_view kIdempotencyKeyOtherEntry =
    R"({"error":"The Idempotency-Key was used for another entry"})";

// /api/skill
inline constexpr std::string_view kSkillMethodNotAllowed = R"({"error":"The method isn't MethodGet"})";
inline constexpr std::string_view kSkillReadFailed = R"({"error":"Don't read the logs"})";

// /dashboard
inline constexpr std::string_view kDashboardMethodNotAllowed = "The method error";
inline constexpr std::string_view kDashboardReadFailed = "Failed read the logs";
inline constexpr std::string_view kDashboardNoTemplate = "Failed find the template file";
inline constexpr std::string_view kDashboardRenderFailed = "Failed execute the logs";

// The guard of the JSON routes.
inline constexpr std::string_view kUnauthorized = R"({"error":"unauthorized"})";

// Standard output of the service, and the usage of its one flag.
inline constexpr std::string_view kTokenEmptyLine = "The Key Secret_Token_Key is empty";
inline constexpr std::string_view kListeningLinePrefix = "server listening on ";  // then the address, "\n"
inline constexpr std::string_view kServeFailedPrefix = "error:";                   // then the error
inline constexpr std::string_view kStoppingLine = "\n服务接收到退出操作，正在退出...\n";
inline constexpr std::string_view kStopFailedPrefix = "Error: ";                   // then the error
inline constexpr std::string_view kStoppedLine = "程序完成退出操作!\n";
inline constexpr std::string_view kAddrFlagUsage = "地址";

}  // namespace diary
