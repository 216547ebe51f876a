// Stand-in for WidgetKit's "reload the timelines of this kind" request between two
// processes. The writer records a request; the widget host (vesk-widget) observes
// and takes it. Requests live in a per-user directory outside the app-group
// container, so the snapshot file stays the only thing the two programs share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "snapshot/date.h"

namespace vesk::widgets {

class WidgetCenter {
 public:
  explicit WidgetCenter(std::string requestsDir) : dir_(std::move(requestsDir)) {}
  // "<home>/Library/WidgetKit/reload-requests" of the effective user.
  static WidgetCenter shared();

  const std::string& directory() const { return dir_; }

  // Fire and forget, like the platform call: a failure to record the request is
  // not reported.
  void reloadTimelines(std::string_view kind) const;
  // The time of the pending request for the kind, if any.
  std::optional<Date> pendingReload(std::string_view kind) const;
  // Takes (removes) the pending request and returns its time.
  std::optional<Date> takeReload(std::string_view kind) const;

 private:
  std::string dir_;
};

}  // namespace vesk::widgets
