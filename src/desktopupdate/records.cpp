/*
 * Turns the updater's records into JSON with a fixed key order, and reads a job record back.
 * Writing leaves out empty parts of a state or an answer but keeps every field of a job; reading
 * yields no job at all when the text or a field's type is wrong.
 */
#include "desktopupdate/records.h"

#include "desktopupdate/json_fields.h"

namespace vesk::desktopupdate {

using jsonfield::integer;
using jsonfield::text;

nlohmann::ordered_json toJSON(const State& s) {
  nlohmann::ordered_json j;
  j["status"] = s.Status;
  if (!s.Version.empty()) j["version"] = s.Version;
  if (s.Received != 0) j["received"] = s.Received;
  if (s.Bytes != 0) j["bytes"] = s.Bytes;
  if (!s.Code.empty()) j["code"] = s.Code;
  return j;
}

nlohmann::ordered_json toJSON(const ApplyResult& r) {
  nlohmann::ordered_json j;
  j["job"] = r.Job;
  if (!r.Waiter.empty()) j["waiter"] = r.Waiter;
  return j;
}

nlohmann::ordered_json toJSON(const Job& job) {
  nlohmann::ordered_json j;
  j["schema"] = job.Schema;
  j["current"] = job.Current;
  j["platform"] = job.Platform;
  j["app"] = job.App;
  j["ownerUid"] = job.OwnerUID;
  j["clientPid"] = job.ClientPID;
  j["phase"] = job.Phase;
  j["target"] = toJSON(job.Target);
  return j;
}

std::optional<Job> jobFromJSON(std::string_view data) {
  nlohmann::json doc = nlohmann::json::parse(data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  Job job;
  // Clears the default of 1, so that a schema of 1 in the result comes from the record itself.
  job.Schema = 0;
  if (!integer(doc, "schema", job.Schema) || !text(doc, "current", job.Current) ||
      !text(doc, "platform", job.Platform) || !text(doc, "app", job.App) ||
      !integer(doc, "ownerUid", job.OwnerUID) || !integer(doc, "clientPid", job.ClientPID) ||
      !text(doc, "phase", job.Phase)) {
    return std::nullopt;
  }
  auto t = doc.find("target");
  // An absent or null target keeps the empty Release; a target of another kind, such as a string,
  // rejects the whole record.
  if (t != doc.end() && !t->is_null()) {
    if (!t->is_object()) return std::nullopt;
    if (!text(*t, "version", job.Target.Version) || !text(*t, "url", job.Target.URL) ||
        !integer(*t, "bytes", job.Target.Bytes) || !text(*t, "sha256", job.Target.SHA256)) {
      return std::nullopt;
    }
  }
  return job;
}

}  // namespace vesk::desktopupdate
