#pragma once
// The replies of the service made the plain way, from the decoded list: the
// one-pass encoders, which never build the list, must give the same bytes.

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "study_log.hpp"

using diary::EncodeLogsCompact;
using diary::LogList;
using diary::StudyLog;
using diary::TotalDuration;

// The summary of a log list.
struct SkillResponse {
  int64_t Count = 0;
  int64_t TotalDurationMin = 0;       // exact sum, held at the int64 bounds
  std::vector<std::string> Subjects;  // distinct, non-empty, byte order
  LogList Logs;
};

// The records whose Subject equals `subject` byte for byte, in order; empty
// when none matches. An absent list or an empty subject returns `logs`
// unchanged.
inline LogList FilterLogsBySubject(LogList logs, std::string_view subject) {
  if (!logs || subject.empty()) return logs;
  std::vector<StudyLog> matching;
  for (StudyLog& log : *logs) {
    if (log.Subject == subject) matching.push_back(std::move(log));
  }
  return matching;
}

// Count, total minutes, sorted distinct subjects, and the list itself.
inline SkillResponse BuildSkill(LogList logs) {
  SkillResponse skill;
  skill.TotalDurationMin = TotalDuration(logs);
  if (logs) {
    std::set<std::string> subjects;
    for (const StudyLog& log : *logs) {
      if (!log.Subject.empty()) subjects.insert(log.Subject);
    }
    skill.Count = static_cast<int64_t>(logs->size());
    skill.Subjects.assign(subjects.begin(), subjects.end());
  }
  skill.Logs = std::move(logs);
  return skill;
}

// Appends `skill` in compact form, with a final line feed.
inline void EncodeSkill(const SkillResponse& skill, std::string& out) {
  out.append(R"({"count":)");
  base::AppendJsonInt(out, skill.Count);
  out.append(R"(,"total_duration_min":)");
  base::AppendJsonInt(out, skill.TotalDurationMin);
  out.append(R"(,"subjects":[)");
  for (size_t i = 0; i < skill.Subjects.size(); ++i) {
    if (i > 0) out.push_back(',');
    base::AppendJsonString(out, skill.Subjects[i]);
  }
  out.append(R"(],"logs":)");
  EncodeLogsCompact(skill.Logs, out);
  out.pop_back();  // its line feed
  out.append("}\n");
}
