// Finding the app-group container and replacing the snapshot file in it safely:
// every step works relative to a no-follow descriptor of the container, foreign or
// newer files are never overwritten, and the new file appears by atomic rename.
#pragma once

#include <functional>
#include <string_view>

#include "common/error.h"
#include "snapshot/platform.h"
#include "snapshot/snapshot.h"

namespace vesk::widgets {

struct WidgetBridgeFile {
  static constexpr std::string_view appGroupInfoKey = "VESKWidgetAppGroup";
  static constexpr std::string_view expectedAppGroup = "XT4QM8ZR2D.app.vesk.macos.widgets";
  static constexpr std::string_view filename = "vesk-widget-status-v1.json";

  // Lets tests fail a step of the replacement after the temporary file exists:
  // returns true to make the named step ("chmod", "write", "fsync", "close",
  // "rename", "syncdir") fail.
  using FaultHook = std::function<bool(std::string_view step)>;

  static Result<Url> container(const InfoDictionary& info, const ContainerLookup& resolve);
  static Status write(const VeskMacWidgetSnapshot& snapshot, const Url& directory,
                      const FaultHook& fault = {});
};

}  // namespace vesk::widgets
