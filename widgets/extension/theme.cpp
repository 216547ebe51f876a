/*
 * Converts colours between packed numbers and unit-range channels, and defines the shared palette.
 */
#include "theme.h"

#include <cmath>
#include <cstdio>

namespace vesk::widgets {

// Bits above the lowest 24 are ignored; 0x38 becomes 56 / 255, about 0.22.
Color Color::rgb(uint32_t hex) {
  return Color{((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0, (hex & 0xFF) / 255.0, 1};
}

// Channels are clamped and rounded, so values made by rgb come back exactly; opacity is dropped.
std::string Color::hex() const {
  auto byte = [](double v) { return static_cast<int>(std::lround(std::fmin(1, std::fmax(0, v)) * 255)); };
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", byte(r), byte(g), byte(b));
  return buf;
}

// Built at program start, so static initialisers elsewhere must not depend on them.
const AdaptiveColor VeskMacWidgetTheme::background{Color::rgb(0xFFFFFF), Color::rgb(0x192335)};
const AdaptiveColor VeskMacWidgetTheme::ink{Color::rgb(0x1D1D1F), Color::rgb(0xF0F4FC)};
const AdaptiveColor VeskMacWidgetTheme::connectedInk{Color::rgb(0x216B43), Color::rgb(0x195A35)};
const AdaptiveColor VeskMacWidgetTheme::secondary{Color::rgb(0x6E6E73), Color::rgb(0xA4B0C5)};
const AdaptiveColor VeskMacWidgetTheme::blue{Color::rgb(0x386BD6), Color::rgb(0xA5BDF4)};
const LinearGradient VeskMacWidgetTheme::primary{Color::rgb(0x1767E3), Color::rgb(0x5D5AD6), 0, 0.3, 1, 0.7};

}  // namespace vesk::widgets
