/*
 * Supplies a widget host with dated snapshots and turns an entry into a view. The provider takes
 * both the time and the saved snapshot from its store, and passes snapshots and timelines to a
 * completion before returning. The entry view presents the snapshot once more at the entry's own
 * date, so an entry built ahead of time is drawn as of that date.
 */
#include "provider.h"

namespace vesk::widgets {

const std::vector<WidgetFamily> VeskMacStatusWidget::kSupportedFamilies = {WidgetFamily::SystemSmall,
                                                                          WidgetFamily::SystemMedium};

VeskMacWidgetProvider::VeskMacWidgetProvider() : store_(Bundle::main()) {}

VeskMacWidgetEntry VeskMacWidgetProvider::placeholder(const TimelineContext&) const {
  return {store_.now(), VeskMacWidgetSnapshot::unknown};
}

void VeskMacWidgetProvider::snapshot(const TimelineContext& context,
                                     const std::function<void(VeskMacWidgetEntry)>& completion) const {
  const Date now = store_.now();
  // A preview gets the unknown snapshot, and the store is not read for it.
  completion(VeskMacWidgetEntry{now, context.isPreview ? VeskMacWidgetSnapshot::unknown : store_.read()});
}

void VeskMacWidgetProvider::timeline(const TimelineContext&,
                                     const std::function<void(VeskMacWidgetTimeline)>& completion) const {
  // One clock reading serves the entry, the expiry test and the reload time, so they cannot
  // disagree. A status expiring in 60 seconds yields entries at now and now + 60; one without an
  // expiry yields only the first.
  const Date now = store_.now();
  const VeskMacWidgetSnapshot presented = store_.read().presentation(now);
  VeskMacWidgetTimeline t;
  t.entries.push_back({now, presented});
  // A second entry turns the widget to unknown exactly when the status stops being
  // fresh, without waking the extension.
  if (auto expires = presented.expiresAt(); expires && *expires > now) {
    t.entries.push_back({*expires, presented.presentation(*expires)});
  }
  t.reloadAfter = now + VeskMacWidgetSnapshot::freshnessTTL;
  completion(std::move(t));
}

VeskMacWidgetEntryView::VeskMacWidgetEntryView(VeskMacWidgetEntry entry, WidgetFamily family, int macOSMajor,
                                               std::shared_ptr<const Picture> astronaut)
    : entry_(std::move(entry)), family_(family), macOSMajor_(macOSMajor), astronaut_(std::move(astronaut)) {}

View VeskMacWidgetEntryView::body(ColorScheme scheme) const {
  // The large families fall back to the small layout.
  const auto family =
      family_ == WidgetFamily::SystemMedium ? VeskMacWidgetFamily::medium : VeskMacWidgetFamily::small;
  View content = VeskMacWidgetContentView(entry_.snapshot, family, entry_.date, astronaut_).body(scheme);
  if (macOSMajor_ >= 14) content.containerBackground = VeskMacWidgetTheme::background.resolve(scheme);
  return content;
}

std::string_view familyName(WidgetFamily f) {
  switch (f) {
    case WidgetFamily::SystemSmall: return "systemSmall";
    case WidgetFamily::SystemMedium: return "systemMedium";
    case WidgetFamily::SystemLarge: return "systemLarge";
    case WidgetFamily::SystemExtraLarge: return "systemExtraLarge";
  }
  // Reached only by a value outside the enumerators.
  return "systemSmall";
}

}  // namespace vesk::widgets
