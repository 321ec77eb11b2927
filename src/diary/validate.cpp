#include "validate.hpp"

#include <string>

#include "interface_texts.hpp"

namespace diary {

using base::Status;

Status ValidateStudyLog(const StudyLog& log) {
  if (log.Date.empty()) return Status::InvalidArgument(std::string(kDateIsNil));
  if (log.Subject.empty()) return Status::InvalidArgument(std::string(kSubjectIsNil));
  if (log.Duration < 1) return Status::InvalidArgument(std::string(kDurationIsNotRight));
  if (log.ChallengeLevel < 1 || log.ChallengeLevel > 5) {
    return Status::InvalidArgument(std::string(kChallengeLevelIsNotRight));
  }
  return Status::OK();
}

}  // namespace diary
