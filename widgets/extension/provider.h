// The widget extension's timeline side: the widget, its entries, the timeline
// provider and the entry view, as the widget host (vesk-widget) drives them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "extension/content_view.h"
#include "snapshot/store.h"

namespace vesk::widgets {

// The families the system may ask for; only the first two are supported.
enum class WidgetFamily { SystemSmall, SystemMedium, SystemLarge, SystemExtraLarge };

struct VeskMacWidgetEntry {
  Date date;
  VeskMacWidgetSnapshot snapshot;
};

struct TimelineContext {
  bool isPreview = false;  // the widget gallery
  WidgetFamily family = WidgetFamily::SystemSmall;
};

// Entries plus the "build a new timeline after this time" reload policy.
struct VeskMacWidgetTimeline {
  std::vector<VeskMacWidgetEntry> entries;
  Date reloadAfter;
};

class VeskMacWidgetProvider {
 public:
  // The store of the extension's main bundle.
  VeskMacWidgetProvider();
  explicit VeskMacWidgetProvider(VeskMacWidgetSnapshotStore store) : store_(std::move(store)) {}

  VeskMacWidgetEntry placeholder(const TimelineContext& context) const;
  void snapshot(const TimelineContext& context, const std::function<void(VeskMacWidgetEntry)>& completion) const;
  void timeline(const TimelineContext& context,
                const std::function<void(VeskMacWidgetTimeline)>& completion) const;

  const VeskMacWidgetSnapshotStore& store() const { return store_; }

 private:
  VeskMacWidgetSnapshotStore store_;
};

struct VeskMacStatusWidget {
  static constexpr std::string_view kind = VeskMacWidgetSnapshot::kind;
  static constexpr std::string_view kDisplayName = "VESK VPN";
  static constexpr std::string_view kDescription = "Последний проверенный статус VPN и переход в VESK";
  static const std::vector<WidgetFamily> kSupportedFamilies;
  // Content margins are switched off from macOS 14 on.
  static bool contentMarginsDisabled(int macOSMajor) { return macOSMajor >= 14; }
};

// The bundle holds exactly the status widget.
struct VeskMacWidgets {
  static std::vector<std::string_view> widgetKinds() { return {VeskMacStatusWidget::kind}; }
};

class VeskMacWidgetEntryView {
 public:
  // macOSMajor: the system the host pretends to be; 14 and later use the widget
  // container background.
  VeskMacWidgetEntryView(VeskMacWidgetEntry entry, WidgetFamily family, int macOSMajor = 14,
                         std::shared_ptr<const Picture> astronaut = nullptr);
  View body(ColorScheme scheme) const;

 private:
  VeskMacWidgetEntry entry_;
  WidgetFamily family_;
  int macOSMajor_;
  std::shared_ptr<const Picture> astronaut_;
};

std::string_view familyName(WidgetFamily f);

}  // namespace vesk::widgets
