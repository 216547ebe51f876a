// The read side of the snapshot file, as the widget uses it. Every problem degrades
// to the unknown snapshot; nothing here reports an error.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "snapshot/date.h"
#include "snapshot/platform.h"
#include "snapshot/snapshot.h"

namespace vesk::widgets {

class VeskMacWidgetSnapshotStore {
 public:
  static constexpr std::string_view appGroupInfoKey = "VESKWidgetAppGroup";
  static constexpr std::string_view expectedAppGroup = "XT4QM8ZR2D.app.vesk.macos.widgets";
  static constexpr std::string_view filename = "vesk-widget-status-v1.json";
  static constexpr size_t maximumBytes = 4096;

  using Clock = std::function<Date()>;

  // From a bundle: its information dictionary, the system's container lookup and
  // the system clock.
  explicit VeskMacWidgetSnapshotStore(const Bundle& bundle);
  VeskMacWidgetSnapshotStore(const InfoDictionary& info, const ContainerLookup& lookup,
                             Clock now = &Date::now);

  const std::optional<std::string>& directory() const { return directory_; }
  Date now() const { return now_(); }

  // The snapshot to show now; unknown on any problem.
  VeskMacWidgetSnapshot read() const;

 private:
  std::optional<std::string> directory_;
  Clock now_;
};

}  // namespace vesk::widgets
