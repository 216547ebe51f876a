/*
 * Loads and saves a job's progress and recognises the new application's acknowledgement. Both
 * readers go through readRecord and apply the same size limit before parsing. They differ in
 * failure: readJob returns an error, while acked turns any problem into false.
 */
#include "desktopupdate/job_record.h"

#include "common/atomic_file.h"
#include "desktopupdate/json_fields.h"
#include "desktopupdate/manifest.h"
#include "desktopupdate/protected.h"

namespace vesk::desktopupdate {

namespace {

// This is 1048576 bytes; readRecord asks for one more, so a result of 1048577 shows that the file
// is too large.
constexpr size_t kMaxRecord = 1 << 20;

// A protected record read whole; anything past kMaxRecord cannot be a record.
Result<std::string> readRecord(const std::string& path) { return readProtected(path, kMaxRecord + 1); }

}  // namespace

Result<Job> readJob(const std::string& dir, const platform::Paths& paths) {
  auto data = readRecord(dir + "/job.json");
  if (!data) return fail(data.error());
  if (data->size() > kMaxRecord) return fail("invalid job", ErrKind::Refused);
  auto job = jobFromJSON(*data);
  if (!job || job->Schema != 1 || !validVersion(job->Current) || job->Platform != "macos" ||
      job->App != paths.appBundle || job->OwnerUID < 0) {
    return fail("invalid job", ErrKind::Refused);
  }
  return *job;
}

Status setPhase(const std::string& dir, Job& job, const std::string& phase) {
  // The caller's job is changed before the write and keeps the new phase even when the write
  // fails.
  job.Phase = phase;
  return writeJSON(dir + "/job.json", toJSON(job));
}

bool acked(const std::string& dir, const Job& job) {
  auto data = readRecord(dir + "/ack.json");
  if (!data || data->size() > kMaxRecord) return false;
  nlohmann::json doc = nlohmann::json::parse(*data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  std::string version;
  if (!jsonfield::text(doc, "version", version)) return false;
  // A missing version field leaves the text empty without a decoding failure, so emptiness is
  // ruled out before comparing.
  return !version.empty() && version == job.Target.Version;
}

}  // namespace vesk::desktopupdate
