#pragma once
// Checks the text of a diary the way the service reads its data file, and
// every entry in it the way the service checks a new one, placing each
// problem at its line so that a person editing the file can find it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "study_log.hpp"

namespace diary {

struct DiaryProblem {
  size_t line = 0;    // from 1
  size_t column = 0;  // from 1, in characters; 0 for a problem of a whole entry
  std::string message;
};

// Decodes `text` into `logs` with the data file's reading rules and checks
// every entry with ValidateStudyLog. Returns the problems in file order,
// none when the service reads the whole text and every entry passes:
// - a text the service cannot read gives one problem, where reading stopped,
//   naming the entry it lies in; `logs` is then absent;
// - text after the diary's list, which the service ignores and a rewrite
//   drops, is a problem too;
// - each entry that fails a check gives one problem, at the entry's line.
std::vector<DiaryProblem> CheckDiary(std::string_view text, LogList* logs);

// "line 3, column 7: message", or "line 3: message" without a column.
std::string DescribeProblem(const DiaryProblem& problem);

}  // namespace diary
