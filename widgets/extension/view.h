// A small declarative view tree standing in for the platform's widget UI toolkit:
// stacks, texts, labels, symbols and images with the modifiers the widget uses. The
// layouts are built as data (so they can be checked as data) and drawn by render.h.
// Modifiers apply in one fixed order: content, padding, frame, background.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extension/theme.h"

namespace vesk::widgets {

class Picture;  // a decoded image, see artwork.h

enum class ViewKind { Vstack, Hstack, Text, Label, Symbol, Image, Link };
enum class HAlign { Leading, Center, Trailing };
enum class VAlign { Top, Center, Bottom };
enum class FontWeight { UltraLight, Regular };
enum class LabelStyle { Automatic, TitleAndIcon };

struct Font {
  double size = 13;
  FontWeight weight = FontWeight::Regular;
  bool monospacedDigits = false;
  bool operator==(const Font&) const = default;
};

struct Frame {
  std::optional<double> width, height, minHeight;
  bool maxWidthInfinity = false, maxHeightInfinity = false;
  HAlign alignment = HAlign::Center;
};

struct Background {
  enum class Kind { None, Color, RoundedGradient } kind = Kind::None;
  Color color;
  LinearGradient gradient;
  double cornerRadius = 0;
  bool continuousCorners = false;
  bool ignoresSafeArea = false;
};

struct Accessibility {
  std::optional<std::string> label, hint;
  bool hidden = false;
  bool combineChildren = false;
};

struct View {
  ViewKind kind = ViewKind::Vstack;
  std::string role;  // what the piece is ("brand", "status", ...): for tests and debugging

  // Stacks: VStack aligns children horizontally, HStack vertically.
  double spacing = 0;
  HAlign hAlign = HAlign::Center;
  VAlign vAlign = VAlign::Center;
  std::vector<View> children;

  // Text, label (title and symbol), symbol.
  std::string text;
  std::string symbol;
  LabelStyle labelStyle = LabelStyle::Automatic;
  std::optional<Font> font;    // inherited by children when set on a stack
  std::optional<Color> color;  // likewise
  double letterSpacing = 0;
  std::optional<int> lineLimit;
  double minimumScaleFactor = 1;
  bool privacySensitive = false;

  // Image.
  std::shared_ptr<const Picture> picture;
  double imageScale = 1;
  bool resizable = false, aspectFit = false, highQualityInterpolation = false;

  // Link target (kind link), or the URL opened by a click anywhere on this view.
  std::string url;
  std::optional<std::string> widgetURL;

  Frame frame;
  double padding = 0;
  Background background;
  Accessibility accessibility;
  // The widget's container background (set by the entry view on newer systems).
  std::optional<Color> containerBackground;

  // Depth-first search by role.
  const View* find(const std::string& role) const;
  // Every text shown in this subtree, in order (labels give their title).
  std::vector<std::string> texts() const;
};

View vstack(HAlign align, double spacing, std::vector<View> children);
View hstack(VAlign align, double spacing, std::vector<View> children);
View textView(std::string text);
View labelView(std::string title, std::string symbol, LabelStyle style);
View symbolView(std::string name);

}  // namespace vesk::widgets
