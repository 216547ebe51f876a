// The astronaut picture: loaded once per process from the extension's bundle and
// reduced to a thumbnail; any failure leaves no picture (the views draw a symbol).
#pragma once

#include <cairo.h>

#include <memory>

#include "snapshot/platform.h"

namespace vesk::widgets {

// A decoded image (premultiplied ARGB), immutable once made.
class Picture {
 public:
  // Takes ownership of the surface; nullptr unless it is a usable image surface.
  static std::shared_ptr<const Picture> adopt(cairo_surface_t* surface);
  ~Picture();
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  int width() const;
  int height() const;
  cairo_surface_t* surface() const { return surface_; }

 private:
  explicit Picture(cairo_surface_t* s) : surface_(s) {}
  cairo_surface_t* surface_;
};

struct VeskMacWidgetArtwork {
  static constexpr int maximumPixelSize = 400;

  // "VeskWidgetAstronaut.png" of the main bundle, made into a thumbnail on first use.
  static std::shared_ptr<const Picture> astronaut();
  // A PNG file URL decoded in full and scaled so that its longest side is at most
  // maximumPixelSize; nullptr for other URLs and for anything that does not decode.
  static std::shared_ptr<const Picture> thumbnail(const Url& url);
};

}  // namespace vesk::widgets
