// What one timeline entry shows, in the small or the medium family.
#pragma once

#include <memory>
#include <string>

#include "extension/theme.h"
#include "extension/view.h"
#include "snapshot/snapshot.h"

namespace vesk::widgets {

class Picture;

enum class VeskMacWidgetFamily { small, medium };

class VeskMacWidgetContentView {
 public:
  // Without a picture the shared astronaut of VeskMacWidgetArtwork is used.
  VeskMacWidgetContentView(VeskMacWidgetSnapshot snapshot, VeskMacWidgetFamily family, Date renderDate,
                           std::shared_ptr<const Picture> astronaut = nullptr);

  // The layout for the family in the given colour scheme; a click anywhere opens
  // the snapshot's openURL.
  View body(ColorScheme scheme) const;

  // The snapshot as drawn: presented at the render date.
  const VeskMacWidgetSnapshot& presented() const { return presented_; }

 private:
  View brand(ColorScheme scheme) const;
  Color statusColor(ColorScheme scheme) const;
  View lastCheck(bool compact, ColorScheme scheme) const;
  View astronautImage(ColorScheme scheme, double width, double height) const;
  View openLabel() const;
  View buttonFace(double minHeight) const;
  View openLink() const;
  View small(ColorScheme scheme) const;
  View medium(ColorScheme scheme) const;

  VeskMacWidgetSnapshot presented_;
  VeskMacWidgetFamily family_;
  Date renderDate_;
  std::shared_ptr<const Picture> astronaut_;
};

// "3,5 ГБ": at most one fractional digit, Russian decimal comma and digit grouping.
std::string trafficLabel(double gigabytes);
// The time of day in the system's time style ("HH:MM", local time zone).
std::string timeOfDay(Date d);

// Titles and symbols per state.
std::string_view smallTitle(State s);
std::string_view mediumTitle(State s);
std::string_view stateSymbol(State s);

}  // namespace vesk::widgets
