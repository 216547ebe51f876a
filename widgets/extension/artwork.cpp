/*
 * Decodes a PNG file into an immutable cairo picture and shrinks it when its longest side is over
 * the limit. Control runs from the file URL through a checked descriptor and a read callback to a
 * surface, which a Picture then owns; a failure along the way ends as a null pointer.
 */
#include "artwork.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace vesk::widgets {

namespace {

// Reads the PNG through a descriptor of our own so that only regular files are
// decoded (a FIFO or device under the resource name must not block the widget).
struct PngSource {
  int fd;
};

// Cairo wants the full length or an error, so short reads are continued and an early end of file,
// as in a truncated PNG, is an error.
cairo_status_t readPng(void* closure, unsigned char* data, unsigned int length) {
  auto* src = static_cast<PngSource*>(closure);
  while (length > 0) {
    ssize_t n = ::read(src->fd, data, length);
    if (n <= 0) return CAIRO_STATUS_READ_ERROR;
    data += n;
    length -= static_cast<unsigned int>(n);
  }
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::shared_ptr<const Picture> Picture::adopt(cairo_surface_t* s) {
  if (!s) return nullptr;
  // Cairo reports failure through an error surface rather than null. A rejected surface is
  // destroyed here because ownership has already passed to this function.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS || cairo_image_surface_get_width(s) <= 0 ||
      cairo_image_surface_get_height(s) <= 0) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  return std::shared_ptr<const Picture>(new Picture(s));
}

Picture::~Picture() { cairo_surface_destroy(surface_); }
int Picture::width() const { return cairo_image_surface_get_width(surface_); }
int Picture::height() const { return cairo_image_surface_get_height(surface_); }

std::shared_ptr<const Picture> VeskMacWidgetArtwork::thumbnail(const Url& url) {
  auto path = url.path();
  if (!path) return nullptr;
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (16 << 20)) {
    ::close(fd);
    return nullptr;
  }
  PngSource src{fd};
  auto full = Picture::adopt(cairo_image_surface_create_from_png_stream(readPng, &src));
  ::close(fd);
  if (!full) return nullptr;

  const int w = full->width(), h = full->height();
  const int longest = std::max(w, h);
  if (longest <= maximumPixelSize) return full;
  const double scale = static_cast<double>(maximumPixelSize) / longest;
  // A 1000x500 image gives scale 0.4 and 400x200. For 4000x3 the height rounds from 0.3 to 0 and
  // is raised to 1.
  const int tw = std::max(1, static_cast<int>(std::lround(w * scale)));
  const int th = std::max(1, static_cast<int>(std::lround(h * scale)));
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, tw, th);
  cairo_t* cr = cairo_create(out);
  cairo_scale(cr, static_cast<double>(tw) / w, static_cast<double>(th) / h);
  cairo_set_source_surface(cr, full->surface(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
  cairo_paint(cr);
  cairo_destroy(cr);
  // If the target could not be created, the drawing calls above do nothing and adopt returns null.
  return Picture::adopt(out);
}

std::shared_ptr<const Picture> VeskMacWidgetArtwork::astronaut() {
  // A failed load is kept too: the null stays for the life of the process.
  static const std::shared_ptr<const Picture> picture = [] {
    auto url = Bundle::main().urlForResource("VeskWidgetAstronaut", "png");
    return url ? thumbnail(*url) : nullptr;
  }();
  return picture;
}

}  // namespace vesk::widgets
