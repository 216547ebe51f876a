// Draws a view tree (view.h) into an image with cairo and pango, in place of the
// platform's widget renderer. Sizes are in points; images are drawn at `scale`
// pixels per point.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "extension/artwork.h"
#include "extension/content_view.h"
#include "extension/view.h"

namespace vesk::widgets {

struct RenderOptions {
  double width = 170, height = 170;  // points
  double scale = 2;                  // pixels per point
  double cornerRadius = 22;          // the system's widget shape
  bool redactPrivacySensitive = false;
};

// The widget sizes of the two families on the desktop.
RenderOptions optionsFor(VeskMacWidgetFamily family);

// A rendered picture, or an error when cairo could not draw.
Result<std::shared_ptr<const Picture>> renderView(const View& root, const RenderOptions& options);
Status renderPNG(const View& root, const RenderOptions& options, const std::string& path);

// Where each role ended up (points), for checks of the layout after rendering.
struct PlacedRect {
  double x = 0, y = 0, w = 0, h = 0;
};
std::vector<std::pair<std::string, PlacedRect>> layoutRoles(const View& root, const RenderOptions& options);

}  // namespace vesk::widgets
