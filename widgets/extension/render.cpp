/*
 * Measures a view tree and paints it with cairo and pango. A parent offers a size, measure answers
 * with the size the view takes, and Drawer then lays the tree out again inside the rectangles it
 * hands down, so no measured size is stored in the tree. Text settings travel down by value in
 * Env, merged with each view's own at every level. The picture and the list of role rectangles
 * come from the same measuring and drawing calls; the list is made without a cairo context.
 */
#include "render.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "extension/symbols.h"

namespace vesk::widgets {

namespace {

struct Size {
  double w = 0, h = 0;
};
using Rect = PlacedRect;

// The settings a view takes from its ancestors. Passing it by value keeps one child's changes away
// from its siblings.
struct Env {
  Font font{13};
  Color color = Color::rgb(0x000000);
  int lineLimit = 0;  // 0: no limit
  double minScale = 1;
  // Set once at the root; inherit never changes it, so it holds for the whole tree.
  bool redact = false;
};

Env inherit(const View& v, Env e) {
  if (v.font) e.font = *v.font;
  if (v.color) e.color = *v.color;
  if (v.lineLimit) e.lineLimit = *v.lineLimit;
  // A factor of 1 counts as not set, so the view keeps what its ancestors chose.
  if (v.minimumScaleFactor != 1) e.minScale = v.minimumScaleFactor;
  return e;
}

// One pango context for measuring and drawing: 72 dpi so that a font size is in
// points, metrics unhinted so that layouts scale linearly with the picture.
PangoContext* pangoContext() {
  // Built on the first call and kept for the life of the program; all layouts made by makeLayout
  // share it.
  static PangoContext* ctx = [] {
    PangoContext* c = pango_font_map_create_context(pango_cairo_font_map_get_default());
    pango_cairo_context_set_resolution(c, 72);
    cairo_font_options_t* fo = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(c, fo);
    cairo_font_options_destroy(fo);
    return c;
  }();
  return ctx;
}

// Owns one reference to its pango layout. It can be moved but not copied, and a move empties the
// source, so the reference is dropped exactly once.
struct TextLayout {
  PangoLayout* layout = nullptr;
  Size size;
  double naturalWidth = 0;  // before clamping to the width limit
  double scale = 1;
  TextLayout() = default;
  TextLayout(const TextLayout&) = delete;
  TextLayout& operator=(const TextLayout&) = delete;
  TextLayout(TextLayout&& o) noexcept
      : layout(o.layout), size(o.size), naturalWidth(o.naturalWidth), scale(o.scale) {
    o.layout = nullptr;
  }
  ~TextLayout() {
    if (layout) g_object_unref(layout);
  }
};

TextLayout makeLayout(const std::string& text, const Font& font, double scale, double letterSpacing,
                      double maxWidth, int lineLimit, bool ellipsize) {
  TextLayout t;
  t.scale = scale;
  t.layout = pango_layout_new(pangoContext());
  PangoFontDescription* fd = pango_font_description_from_string("DejaVu Sans");
  // Pango counts in 1/1024 units: 13 points at scale 0.5 become 6.5 * 1024 = 6656.
  pango_font_description_set_absolute_size(fd, font.size * scale * PANGO_SCALE);
  pango_font_description_set_weight(fd, font.weight == FontWeight::UltraLight ? PANGO_WEIGHT_ULTRALIGHT
                                                                              : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(t.layout, fd);
  pango_font_description_free(fd);
  PangoAttrList* attrs = pango_attr_list_new();
  if (letterSpacing != 0) {
    pango_attr_list_insert(attrs, pango_attr_letter_spacing_new(static_cast<int>(letterSpacing * PANGO_SCALE)));
  }
  if (font.monospacedDigits) pango_attr_list_insert(attrs, pango_attr_font_features_new("tnum"));
  pango_layout_set_attributes(t.layout, attrs);
  pango_attr_list_unref(attrs);
  pango_layout_set_text(t.layout, text.c_str(), -1);
  // With an infinite or zero width the layout stays unwrapped. For zero, fits then sees a natural
  // width above the limit and rejects any visible text.
  if (std::isfinite(maxWidth) && maxWidth > 0) {
    pango_layout_set_width(t.layout, static_cast<int>(maxWidth * PANGO_SCALE));
    // For a single line, a long word may break between characters, so overflow shows up as a
    // second line. For more lines, words stay whole and overflow shows up in naturalWidth. The
    // function fits tests for both.
    pango_layout_set_wrap(t.layout, lineLimit == 1 ? PANGO_WRAP_WORD_CHAR : PANGO_WRAP_WORD);
    if (ellipsize && lineLimit > 0) {
      pango_layout_set_ellipsize(t.layout, PANGO_ELLIPSIZE_END);
      // A negative height tells pango to count lines instead of units; the ellipsis goes on the
      // last one allowed.
      pango_layout_set_height(t.layout, -lineLimit);
    }
  }
  PangoRectangle logical;
  pango_layout_get_extents(t.layout, nullptr, &logical);
  t.naturalWidth = logical.width / double(PANGO_SCALE);
  // The reported width never exceeds the offer, even when a word sticks out; 1e9 stands in for no
  // limit.
  t.size = {std::min(logical.width / double(PANGO_SCALE), std::isfinite(maxWidth) ? std::max(0.0, maxWidth) : 1e9),
            logical.height / double(PANGO_SCALE)};
  return t;
}

bool fits(const TextLayout& t, int lineLimit, double maxWidth) {
  // A word longer than the line stays whole and sticks out; that is no fit either.
  if (std::isfinite(maxWidth) && t.naturalWidth > maxWidth + 0.01) return false;
  // Without a line limit any number of lines will do, as long as the width holds.
  if (lineLimit <= 0) return true;
  if (pango_layout_get_line_count(t.layout) > lineLimit) return false;
  // A word cut in the middle to fit does not count as fitting.
  for (int i = 0; i < pango_layout_get_line_count(t.layout) - 1; ++i) {
    PangoLayoutLine* line = pango_layout_get_line_readonly(t.layout, i);
    const char* text = pango_layout_get_text(t.layout);
    int end = line->start_index + line->length;
    // The index end is the byte after line i. A break next to a space passes; a break between two
    // letters, or after a hyphen, does not. The last line is not checked, since nothing follows
    // it.
    if (end > 0 && text[end] != '\0' && text[end] != ' ' && text[end - 1] != ' ') return false;
  }
  return true;
}

// Shrinks the text down to its minimum scale to fit; past that it is cut short.
TextLayout fitText(const std::string& text, const View& v, const Env& env, double maxWidth) {
  // With a minimum of 0.9 the scales tried are 1, 0.95 and 0.9. The max lands the last step
  // exactly on the minimum, which ends the loop; a minimum of 1 gives a single try.
  for (double s = 1;; s = std::max(env.minScale, s - 0.05)) {
    // Tried without an ellipsis, because a shortened text would stay within the line limit and
    // hide that it did not fit.
    TextLayout t = makeLayout(text, env.font, s, v.letterSpacing, maxWidth, env.lineLimit, false);
    if (fits(t, env.lineLimit, maxWidth)) return t;
    if (s <= env.minScale) return makeLayout(text, env.font, s, v.letterSpacing, maxWidth, env.lineLimit, true);
  }
}

constexpr double kWidthSlack = 0.5;

// Width of the symbol column in a label. At 13 points it is 14.95 and the gap 4.55, so the title
// starts 19.5 from the left. Measuring and drawing must both use these two functions to agree.
double symbolBox(const Font& f) { return f.size * 1.15; }
double labelGap(const Font& f) { return f.size * 0.35; }

// Declared early because layoutStack and measure call each other down the tree.
Size measure(const View& v, Size proposal, const Env& parent);

// Sizes the children along the stack's main axis and returns them in child order. Fixed children
// go first, each offered what the ones before it left; those that may grow without limit then
// split the rest evenly. In a height of 100 with spacing 5, fixed children of 20 and 30 leave 40
// for one flexible child. A link is laid out as a vertical stack.
std::vector<Size> layoutStack(const View& v, Size proposal, const Env& env) {
  const bool vertical = v.kind != ViewKind::Hstack;
  const size_t n = v.children.size();
  std::vector<Size> sizes(n);
  if (n == 0) return sizes;
  // The empty stack has already returned, so n - 1 cannot wrap around.
  double remaining = (vertical ? proposal.h : proposal.w) - v.spacing * static_cast<double>(n - 1);
  std::vector<size_t> flexible;
  for (size_t i = 0; i < n; ++i) {
    const View& c = v.children[i];
    if (vertical ? c.frame.maxHeightInfinity : c.frame.maxWidthInfinity) {
      flexible.push_back(i);
      continue;
    }
    Size p = vertical ? Size{proposal.w, std::max(0.0, remaining)} : Size{std::max(0.0, remaining), proposal.h};
    sizes[i] = measure(c, p, env);
    remaining -= vertical ? sizes[i].h : sizes[i].w;
  }
  for (size_t i : flexible) {
    // The rest is not reduced in this loop, so the shares are equal. It may be negative when the
    // fixed children overflow; the share is then zero, though a child may still measure larger
    // than its share.
    double share = std::max(0.0, remaining / static_cast<double>(flexible.size()));
    Size p = vertical ? Size{proposal.w, share} : Size{share, proposal.h};
    sizes[i] = measure(v.children[i], p, env);
  }
  return sizes;
}

// Size of the content alone; measure adds the padding and the frame around it.
Size measureContent(const View& v, Size proposal, const Env& env) {
  switch (v.kind) {
    case ViewKind::Vstack:
    case ViewKind::Hstack:
    case ViewKind::Link: {
      auto sizes = layoutStack(v, proposal, env);
      Size s;
      const bool vertical = v.kind != ViewKind::Hstack;
      for (size_t i = 0; i < sizes.size(); ++i) {
        if (vertical) {
          s.h += sizes[i].h + (i ? v.spacing : 0);
          s.w = std::max(s.w, sizes[i].w);
        } else {
          s.w += sizes[i].w + (i ? v.spacing : 0);
          s.h = std::max(s.h, sizes[i].h);
        }
      }
      return s;
    }
    case ViewKind::Text: {
      TextLayout t = fitText(v.text, v, env, proposal.w);
      return t.size;
    }
    case ViewKind::Label: {
      const double box = symbolBox(env.font), gap = labelGap(env.font);
      TextLayout t = fitText(v.text, v, env, std::max(0.0, proposal.w - box - gap));
      // The symbol shrinks with the title but its column keeps the full width, so the title's left
      // edge does not depend on the scale.
      return {box + gap + t.size.w, std::max(box * t.scale, t.size.h)};
    }
    case ViewKind::Symbol: {
      double side = env.font.size * 1.2;
      return {std::min(side, proposal.w), std::min(side, proposal.h)};
    }
    case ViewKind::Image:
      // A resizable image takes all it is offered. Otherwise pixels are divided by imageScale: 64
      // pixels at 2 give 32 points.
      if (v.resizable) return proposal;
      if (v.picture) return {v.picture->width() / v.imageScale, v.picture->height() / v.imageScale};
      return {};
  }
  return {};
}

// Returns the outer size, padding and frame included. In each direction a fixed frame wins over an
// unlimited one, and an unlimited one takes the offer unless the content is larger.
Size measure(const View& v, Size proposal, const Env& parent) {
  const Env env = inherit(v, parent);
  Size inner = proposal;
  if (v.frame.width) inner.w = *v.frame.width;
  if (v.frame.height) inner.h = *v.frame.height;
  // Padding lies inside a fixed frame: a width of 170 with padding 16 leaves 138 for the content.
  inner.w = std::max(0.0, inner.w - 2 * v.padding);
  inner.h = std::max(0.0, inner.h - 2 * v.padding);
  Size c = measureContent(v, inner, env);
  c.w += 2 * v.padding;
  c.h += 2 * v.padding;
  Size out;
  out.w = v.frame.width ? *v.frame.width : v.frame.maxWidthInfinity ? std::max(c.w, proposal.w) : c.w;
  out.h = v.frame.height ? *v.frame.height : v.frame.maxHeightInfinity ? std::max(c.h, proposal.h) : c.h;
  // Applied last, so the minimum also raises a fixed height.
  if (v.frame.minHeight) out.h = std::max(out.h, *v.frame.minHeight);
  return out;
}

// Adds the outline to the current path and leaves filling or clipping to the caller.
void roundedRect(cairo_t* cr, const Rect& r, double radius) {
  // Corners may not overlap: radius 3 on a bar 4 high becomes 2.
  radius = std::min({radius, r.w / 2, r.h / 2});
  // Without a new sub-path, cairo would draw a line from the current point to the first arc.
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.x + r.w - radius, r.y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, r.x + r.w - radius, r.y + r.h - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, r.x + radius, r.y + r.h - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, r.x + radius, r.y + radius, radius, M_PI, 1.5 * M_PI);
  cairo_close_path(cr);
}

void setColor(cairo_t* cr, const Color& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// Walks the tree in drawing order, each view before its children. Placement is worked out the same
// way whether or not there is a context, so recorded rectangles match the drawn ones.
struct Drawer {
  cairo_t* cr = nullptr;  // null: only record where things go
  std::vector<std::pair<std::string, Rect>>* placed = nullptr;

  void showText(const TextLayout& t, const Rect& r, const Env& env, bool sensitive) {
    if (!cr) return;
    // A private text becomes a faint bar as wide as the measured text, over the middle 70% of its
    // height; the glyphs are never painted.
    if (sensitive && env.redact) {
      Color c = env.color;
      c.a = 0.25;
      setColor(cr, c);
      roundedRect(cr, {r.x, r.y + t.size.h * 0.15, t.size.w, t.size.h * 0.7}, 3);
      cairo_fill(cr);
      return;
    }
    setColor(cr, env.color);
    cairo_move_to(cr, r.x, r.y);
    pango_cairo_show_layout(cr, t.layout);
    cairo_new_path(cr);
  }

  void drawContent(const View& v, const Rect& r, const Env& env) {
    switch (v.kind) {
      case ViewKind::Vstack:
      case ViewKind::Hstack:
      case ViewKind::Link: {
        // Laid out afresh for the rectangle really given, which can differ from the size first
        // proposed.
        auto sizes = layoutStack(v, {r.w, r.h}, env);
        const bool vertical = v.kind != ViewKind::Hstack;
        double pos = vertical ? r.y : r.x;
        for (size_t i = 0; i < sizes.size(); ++i) {
          Size s = sizes[i];
          Rect cr2;
          if (vertical) {
            double x = v.hAlign == HAlign::Leading ? r.x
                       : v.hAlign == HAlign::Center ? r.x + (r.w - s.w) / 2
                                                    : r.x + r.w - s.w;
            cr2 = {x, pos, s.w, s.h};
            pos += s.h + v.spacing;
          } else {
            double y = v.vAlign == VAlign::Top ? r.y : v.vAlign == VAlign::Center ? r.y + (r.h - s.h) / 2 : r.y + r.h - s.h;
            cr2 = {pos, y, s.w, s.h};
            pos += s.w + v.spacing;
          }
          draw(v.children[i], cr2, env);
        }
        break;
      }
      case ViewKind::Text: {
        // The rectangle is the measured width; a hair more keeps rounding in pango
        // units from wrapping the text again.
        TextLayout t = fitText(v.text, v, env, r.w + kWidthSlack);
        // Text lower than its rectangle is centred; taller text starts at the top edge.
        showText(t, {r.x, r.y + std::max(0.0, (r.h - t.size.h) / 2), r.w, t.size.h}, env, v.privacySensitive);
        break;
      }
      case ViewKind::Label: {
        const double box = symbolBox(env.font), gap = labelGap(env.font);
        TextLayout t = fitText(v.text, v, env, std::max(0.0, r.w - box - gap) + kWidthSlack);
        const double top = r.y + std::max(0.0, (r.h - std::max(box * t.scale, t.size.h)) / 2);
        int lines = std::max(1, pango_layout_get_line_count(t.layout));
        // The average line height stands for the first line: two lines of 30 in total give 15.
        double firstLine = t.size.h / lines;
        if (cr) {
          // The symbol is centred on the first line, not on the whole title, and keeps to the left
          // of its column.
          drawSymbol(cr, v.symbol, r.x + box * t.scale / 2, top + std::max(firstLine, box * t.scale) / 2,
                     box * t.scale, env.color, env.font.weight);
        }
        // If the symbol is taller than a line, the title moves down by half the difference so that
        // their middles meet; if not, the symbol has been moved down instead.
        double textTop = top + std::max(0.0, (box * t.scale - firstLine) / 2);
        showText(t, {r.x + box + gap, textTop, t.size.w, t.size.h}, env, v.privacySensitive);
        break;
      }
      case ViewKind::Symbol: {
        double side = std::min({env.font.size * 1.2, r.w, r.h});
        if (cr) drawSymbol(cr, v.symbol, r.x + r.w / 2, r.y + r.h / 2, side, env.color, env.font.weight);
        break;
      }
      case ViewKind::Image: {
        // A zero scale would put the cairo context into an error state and fail the whole picture.
        if (!cr || !v.picture || r.w <= 0 || r.h <= 0) break;
        double pw = v.picture->width(), ph = v.picture->height();
        double sx = r.w / pw, sy = r.h / ph;
        // The smaller factor keeps the proportions: 200 by 100 in a square of 50 gives 50 by 25,
        // centred with 12.5 above and below. Otherwise each axis is stretched to fill.
        if (v.aspectFit) sx = sy = std::min(sx, sy);
        double w = pw * sx, h = ph * sy;
        cairo_save(cr);
        cairo_translate(cr, r.x + (r.w - w) / 2, r.y + (r.h - h) / 2);
        cairo_scale(cr, sx, sy);
        cairo_set_source_surface(cr, v.picture->surface(), 0, 0);
        // The filter belongs to the source pattern, so it has to be set after the surface becomes
        // the source.
        cairo_pattern_set_filter(cairo_get_source(cr),
                                 v.highQualityInterpolation ? CAIRO_FILTER_BEST : CAIRO_FILTER_FAST);
        cairo_paint(cr);
        cairo_restore(cr);
        break;
      }
    }
  }

  // Paints the backgrounds over the whole rectangle, padding included, then places the content
  // inside it.
  void draw(const View& v, const Rect& r, const Env& parent) {
    const Env env = inherit(v, parent);
    if (cr && v.containerBackground) {
      setColor(cr, *v.containerBackground);
      cairo_rectangle(cr, r.x, r.y, r.w, r.h);
      cairo_fill(cr);
    }
    if (cr && v.background.kind == Background::Kind::Color) {
      setColor(cr, v.background.color);
      cairo_rectangle(cr, r.x, r.y, r.w, r.h);
      cairo_fill(cr);
    } else if (cr && v.background.kind == Background::Kind::RoundedGradient) {
      const auto& g = v.background.gradient;
      // Unit coordinates are mapped to the rectangle: a start of (0, 0.3) in 100 by 40 lies 12
      // below the top left corner.
      cairo_pattern_t* pat = cairo_pattern_create_linear(r.x + g.startX * r.w, r.y + g.startY * r.h,
                                                         r.x + g.endX * r.w, r.y + g.endY * r.h);
      cairo_pattern_add_color_stop_rgba(pat, 0, g.from.r, g.from.g, g.from.b, g.from.a);
      cairo_pattern_add_color_stop_rgba(pat, 1, g.to.r, g.to.g, g.to.b, g.to.a);
      roundedRect(cr, r, v.background.cornerRadius);
      cairo_set_source(cr, pat);
      cairo_fill(cr);
      // The context holds its own reference to the pattern, so this one can go.
      cairo_pattern_destroy(pat);
    }
    if (placed && !v.role.empty()) placed->push_back({v.role, r});

    Size inner{std::max(0.0, r.w - 2 * v.padding), std::max(0.0, r.h - 2 * v.padding)};
    // The slack keeps text from wrapping anew; the two clamps below take it back out, so content
    // that fills its offer does not outgrow the rectangle.
    Size c = measureContent(v, {inner.w + kWidthSlack, inner.h}, env);
    c.w = std::min(c.w, inner.w);
    c.h = std::min(c.h, inner.h);
    // Leading and trailing keep clear of the padding. Vertically the content is always centred.
    const double x = v.frame.alignment == HAlign::Leading ? r.x + v.padding
                     : v.frame.alignment == HAlign::Center ? r.x + (r.w - c.w) / 2
                                                           : r.x + r.w - v.padding - c.w;
    const double y = r.y + (r.h - c.h) / 2;
    drawContent(v, {x, y, c.w, c.h}, env);
  }
};

}  // namespace

RenderOptions optionsFor(VeskMacWidgetFamily family) {
  RenderOptions o;
  o.width = family == VeskMacWidgetFamily::medium ? 364 : 170;
  o.height = 170;
  return o;
}

Result<std::shared_ptr<const Picture>> renderView(const View& root, const RenderOptions& o) {
  const int pw = static_cast<int>(std::lround(o.width * o.scale));
  const int ph = static_cast<int>(std::lround(o.height * o.scale));
  // Checked before anything is allocated: each side must be 1 to 8192 pixels.
  if (pw <= 0 || ph <= 0 || pw > 8192 || ph > 8192) return fail("render: bad picture size");
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
  cairo_t* cr = cairo_create(surface);
  // From here on all coordinates are points.
  cairo_scale(cr, o.scale, o.scale);
  // The clip leaves the corners outside the rounded shape transparent.
  roundedRect(cr, {0, 0, o.width, o.height}, o.cornerRadius);
  cairo_clip(cr);
  Env env;
  env.redact = o.redactPrivacySensitive;
  Size s = measure(root, {o.width, o.height}, env);
  Drawer d{cr, nullptr};
  // The root keeps its measured size and is centred, whether smaller or larger than the picture.
  d.draw(root, {(o.width - s.w) / 2, (o.height - s.h) / 2, s.w, s.h}, env);
  // Cairo errors stick to the context, so one check after drawing covers all calls, provided it is
  // read before the context is destroyed.
  cairo_status_t st = cairo_status(cr);
  cairo_destroy(cr);
  // Pending drawing must reach the pixels before the surface is read.
  cairo_surface_flush(surface);
  if (st != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return fail(std::string("render: ") + cairo_status_to_string(st));
  }
  auto pic = Picture::adopt(surface);
  if (!pic) return fail("render: no picture");
  return pic;
}

Status renderPNG(const View& root, const RenderOptions& options, const std::string& path) {
  auto pic = renderView(root, options);
  if (!pic) return fail(pic.error());
  cairo_status_t st = cairo_surface_write_to_png((*pic)->surface(), path.c_str());
  if (st != CAIRO_STATUS_SUCCESS) return fail(std::string("write ") + path + ": " + cairo_status_to_string(st));
  return ok();
}

// Places the root just as renderView does, but paints nothing. Views without a role are left out,
// repeated roles are all kept, and the scale and redaction options have no effect.
std::vector<std::pair<std::string, PlacedRect>> layoutRoles(const View& root, const RenderOptions& o) {
  std::vector<std::pair<std::string, PlacedRect>> out;
  Env env;
  Size s = measure(root, {o.width, o.height}, env);
  Drawer d{nullptr, &out};
  d.draw(root, {(o.width - s.w) / 2, (o.height - s.h) / 2, s.w, s.h}, env);
  return out;
}

}  // namespace vesk::widgets
