#include "diary_check.hpp"

#include <algorithm>

#include "json.hpp"
#include "validate.hpp"

namespace diary {

using base::Status;

namespace {

// Where each entry of the diary's list starts and where the list ends, found
// by walking the text as JSON without decoding the entries.
struct Layout {
  std::vector<size_t> entry_starts;
  bool walked_whole = false;
  size_t end = 0;  // of the list (or null) and the white space after it, when walked whole
};

Layout FindEntries(std::string_view text) {
  Layout layout;
  base::JsonReader r(text);
  if (r.ConsumeNull()) {
    layout.walked_whole = true;
  } else if (r.BeginArray()) {
    while (r.NextElement()) {
      // Skips the white space before the entry; what follows a comma may
      // be no value at all.
      const base::JsonKind kind = r.Peek();
      if (kind == base::JsonKind::kInvalid || kind == base::JsonKind::kEnd) return layout;
      layout.entry_starts.push_back(r.position());
      if (!r.SkipValue()) return layout;
    }
    layout.walked_whole = r.ok();
  }
  if (layout.walked_whole) {
    r.Peek();  // skips the white space after the list
    layout.end = r.position();
  }
  return layout;
}

// The 1-based line and column (in UTF-8 characters) of byte `offset`.
DiaryProblem At(std::string_view text, size_t offset, std::string message) {
  DiaryProblem problem;
  problem.line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++problem.line;
      line_start = i + 1;
    }
  }
  problem.column = 1;
  for (size_t i = line_start; i < offset && i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++problem.column;
  }
  problem.message = std::move(message);
  return problem;
}

// The number (from 1) of the entry that `offset` lies in, or 0 when it lies
// before the first.
size_t EntryAt(const Layout& layout, size_t offset) {
  const auto after = std::upper_bound(layout.entry_starts.begin(), layout.entry_starts.end(), offset);
  return static_cast<size_t>(after - layout.entry_starts.begin());
}

}  // namespace

std::vector<DiaryProblem> CheckDiary(std::string_view text, LogList* logs) {
  std::vector<DiaryProblem> problems;
  const Layout layout = FindEntries(text);
  if (Status s = DecodeLogs(text, logs); !s.ok()) {
    const base::JsonErrorPlace place = base::PlaceOfJsonError(s.message(), text.size());
    std::string message(place.what);
    if (const size_t entry = EntryAt(layout, place.offset); entry != 0) {
      const DiaryProblem start = At(text, layout.entry_starts[entry - 1], "");
      message += " (in entry " + std::to_string(entry) + ", which starts on line " +
                 std::to_string(start.line) + ")";
    }
    problems.push_back(At(text, place.offset, std::move(message)));
    logs->reset();
    return problems;
  }
  if (logs->has_value()) {
    for (size_t i = 0; i < (*logs)->size(); ++i) {
      if (Status s = ValidateStudyLog((**logs)[i]); !s.ok()) {
        const size_t start = i < layout.entry_starts.size() ? layout.entry_starts[i] : 0;
        DiaryProblem problem = At(text, start, "entry " + std::to_string(i + 1) + ": " + s.message());
        problem.column = 0;
        problems.push_back(std::move(problem));
      }
    }
  }
  if (layout.walked_whole && layout.end < text.size()) {
    problems.push_back(At(text, layout.end,
                          "text after the end of the diary, which the service ignores and saving would drop"));
  }
  return problems;
}

std::string DescribeProblem(const DiaryProblem& problem) {
  std::string out = "line " + std::to_string(problem.line);
  if (problem.column != 0) out += ", column " + std::to_string(problem.column);
  out += ": ";
  out += problem.message;
  return out;
}

}  // namespace diary
