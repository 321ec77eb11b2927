#pragma once
// The checks a record must pass before it is added through the interface.

#include "status.hpp"
#include "study_log.hpp"

namespace diary {

using base::Status;

// Fails (InvalidArgument) with the message of the first broken rule: "The Date is nil",
// "The Subject is nil", "The Duration isn't right",
// "The ChallengeLavel isn't right".
Status ValidateStudyLog(const StudyLog& log);

}  // namespace diary
