#pragma once
// Records and data files shared by the tests of the record codec and of the
// store.

#include <string>
#include <utility>

#include "study_log.hpp"

using diary::StudyLog;

namespace {

StudyLog Log(std::string date, std::string subject, int64_t duration = 30, int64_t level = 3,
             std::string challenge = "") {
  return StudyLog{std::move(date), std::move(subject), "theme", duration, std::move(challenge), level};
}

// Data files with texts of every kind, null members and entries, members
// in other letter cases, repeated members and text after the list.
const char* const kVariedContents[] = {
    "null",
    "[]",
    "[null]",
    R"([{"date":"a","subject":"math","theme":"t1","duration":5,"challenge":"hard","challenge_level":4},)"
    R"({"date":null,"subject":"art","duration":7},)"
    R"(null,)"
    "{\"Subject\":\"math\",\"CHALLENGE\":\"\",\"theme\":\"<b>&\xE2\x80\xA8\"},"
    R"({"subject":"","duration":9223372036854775807},{"subject":"math","duration":3}])",
    "[{\"subject\":\"\xE6\x95\xB0\xE5\xAD\xA6\",\"theme\":\"bad \xFF byte\"}] trailing",
    // Texts that must be escaped on the way out although the file has them
    // raw, next to ones that need nothing; a later member or a null must
    // not lose what an earlier one needs.
    "[{\"date\":\"a<b\",\"subject\":\"x>y&z\",\"theme\":\"line\xE2\x80\xA8" "end\xE2\x80\xA9\","
    "\"challenge\":\"\xC0\xAF\"},"
    "{\"theme\":\"<x>\",\"theme\":null,\"challenge\":\"plain\",\"Challenge\":\"\\u003c\"},"
    "{\"theme\":\"\\u00e9\\/\\\"q\\\"\",\"subject\":\"<\",\"SUBJECT\":\"plain\"},"
    "{\"theme\":\"\\ud800 lone\",\"date\":\"\\t\"}]",
    // Escapes the writer uses itself, next to others for the same texts.
    R"([{"date":"\u003c\u003e\u0026\u2028\u2029","subject":"\u003C",)"
    R"("theme":"\b\f\n\r\t\"\\\/ \u0008\u0009\u000a\u000c\u000d \u0001\u001F\u001f\u007f \u0041 \ud83d\ude00 \ufffd",)"
    R"("challenge":"x\u2028"},{"theme":"\u001f","subject":"\/","challenge":"\u00e9"},)"
    R"({"date":"\u0008\u0009\u000a\u000c\u000d","theme":"\u0022\u005c"}])",
};

}  // namespace
