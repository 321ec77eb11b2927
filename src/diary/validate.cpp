#include "validate.hpp"

Status ValidateStudyLog(const StudyLog& log) {
  if (log.Date.empty()) return Status::InvalidArgument("The Date is nil");
  if (log.Subject.empty()) return Status::InvalidArgument("The Subject is nil");
  if (log.Duration < 1) return Status::InvalidArgument("The Duration isn't right");
  if (log.ChallengeLevel < 1 || log.ChallengeLevel > 5) {
    return Status::InvalidArgument("The ChallengeLavel isn't right");
  }
  return Status::OK();
}
