// A job's records: "job.json" (what is being installed and how far it got) and
// the new application's "ack.json".
#pragma once

#include <string>

#include "common/error.h"
#include "desktopupdate/records.h"
#include "platform/paths.h"

namespace vesk::desktopupdate {

// Reads "job.json": the file check's and the read's failures as they are, any
// decoding or content failure "invalid job" (kind Refused).
Result<Job> readJob(const std::string& dir, const platform::Paths& paths = platform::Paths::production());
Status setPhase(const std::string& dir, Job& job, const std::string& phase);

// Whether the job's "ack.json" names its target version.
bool acked(const std::string& dir, const Job& job);

}  // namespace vesk::desktopupdate
