/*
 * Draws a small set of symbols from cairo paths, chosen by name. drawSymbol sets the colour and
 * pen once, then builds the shape from fractions of the size, so it scales as a whole. The helpers
 * differ in what they leave behind: glyph and arrowHead paint at once, while star only adds a path
 * for the caller to stroke. The caller's graphics state is restored at the end, but its current
 * path is lost.
 */
#include "symbols.h"

#include <pango/pangocairo.h>

#include <cmath>

namespace vesk::widgets {

namespace {

// Centres the character by its ink, not its advance box, so narrow marks sit in the middle too.
// With ink starting at 2 and 6 wide, a centre of 20 puts the origin at 15 and the ink from 17 to
// 23.
void glyph(cairo_t* cr, const char* text, double cx, double cy, double size) {
  cairo_new_path(cr);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* fd = pango_font_description_from_string("DejaVu Sans Bold");
  pango_font_description_set_absolute_size(fd, size * PANGO_SCALE);
  pango_layout_set_font_description(layout, fd);
  pango_layout_set_text(layout, text, -1);
  PangoRectangle ink;
  pango_layout_get_pixel_extents(layout, &ink, nullptr);
  cairo_move_to(cr, cx - ink.x - ink.width / 2.0, cy - ink.y - ink.height / 2.0);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(fd);
  g_object_unref(layout);
}

// The tip lies len ahead of (x, y) in the direction of the angle and the two back corners lie
// behind it, so the given point falls inside the triangle.
void arrowHead(cairo_t* cr, double x, double y, double angle, double len) {
  cairo_move_to(cr, x + len * std::cos(angle), y + len * std::sin(angle));
  cairo_line_to(cr, x + len * 0.8 * std::cos(angle + 2.3), y + len * 0.8 * std::sin(angle + 2.3));
  cairo_line_to(cr, x + len * 0.8 * std::cos(angle - 2.3), y + len * 0.8 * std::sin(angle - 2.3));
  cairo_close_path(cr);
  cairo_fill(cr);
}

// Four points joined by curves that bend in towards the centre; a smaller inner value makes the
// arms thinner.
void star(cairo_t* cr, double cx, double cy, double r) {
  const double in = r * 0.28;
  cairo_move_to(cr, cx, cy - r);
  cairo_curve_to(cr, cx + in * 0.3, cy - in, cx + in, cy - in * 0.3, cx + r, cy);
  cairo_curve_to(cr, cx + in, cy + in * 0.3, cx + in * 0.3, cy + in, cx, cy + r);
  cairo_curve_to(cr, cx - in * 0.3, cy + in, cx - in, cy + in * 0.3, cx - r, cy);
  cairo_curve_to(cr, cx - in, cy - in * 0.3, cx - in * 0.3, cy - in, cx, cy - r);
  cairo_close_path(cr);
}

}  // namespace

void drawSymbol(cairo_t* cr, const std::string& name, double cx, double cy, double size, Color color,
                FontWeight weight) {
  cairo_save(cr);
  cairo_new_path(cr);  // nothing of the caller's path may join the symbol's
  cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
  // At size 20 the radius is 8.4 and the regular stroke 1.7, so a circle's outer edge at 9.25
  // stays inside the half side of 10.
  const double r = size * 0.42;
  const double lw = weight == FontWeight::UltraLight ? size * 0.035 : size * 0.085;
  cairo_set_line_width(cr, lw);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);

  if (name == "questionmark.circle" || name == "exclamationmark.circle") {
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
    cairo_stroke(cr);
    glyph(cr, name == "questionmark.circle" ? "?" : "!", cx, cy, size * 0.55);
  } else if (name == "power") {
    cairo_new_sub_path(cr);
    // The y axis points down, so -pi/2 is the top and growing angles run clockwise. The arc leaves
    // 0.75 radians open on each side of the top for the bar.
    cairo_arc(cr, cx, cy + r * 0.08, r * 0.9, -M_PI / 2 + 0.75, -M_PI / 2 - 0.75 + 2 * M_PI);
    cairo_stroke(cr);
    cairo_move_to(cr, cx, cy - r * 1.0);
    cairo_line_to(cr, cx, cy - r * 0.05);
    cairo_stroke(cr);
  } else if (name == "arrow.triangle.2.circlepath") {
    const double rr = r * 0.85;
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, cy, rr, M_PI * 1.05, M_PI * 1.85);
    cairo_stroke(cr);
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, cy, rr, M_PI * 0.05, M_PI * 0.85);
    cairo_stroke(cr);
    // Each arrowhead sits at the end of its arc; adding a quarter turn to the end angle points it
    // along the direction of travel.
    arrowHead(cr, cx + rr * std::cos(M_PI * 1.85), cy + rr * std::sin(M_PI * 1.85), M_PI * 1.85 + M_PI / 2,
              size * 0.2);
    arrowHead(cr, cx + rr * std::cos(M_PI * 0.85), cy + rr * std::sin(M_PI * 0.85), M_PI * 0.85 + M_PI / 2,
              size * 0.2);
  } else if (name == "checkmark.shield.fill") {
    // The tick is cut out with the clear operator. Inside a group that erases only the shield;
    // drawn directly, it would also erase the background already painted.
    cairo_push_group(cr);
    const double w = r * 1.7, top = cy - r * 1.05, bottom = cy + r * 1.05;
    cairo_move_to(cr, cx, top);
    cairo_curve_to(cr, cx + w * 0.3, top + r * 0.25, cx + w * 0.5, top + r * 0.25, cx + w * 0.5, top + r * 0.25);
    cairo_curve_to(cr, cx + w * 0.55, cy + r * 0.4, cx + w * 0.25, bottom - r * 0.3, cx, bottom);
    cairo_curve_to(cr, cx - w * 0.25, bottom - r * 0.3, cx - w * 0.55, cy + r * 0.4, cx - w * 0.5, top + r * 0.25);
    cairo_curve_to(cr, cx - w * 0.5, top + r * 0.25, cx - w * 0.3, top + r * 0.25, cx, top);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_set_line_width(cr, size * 0.1);
    cairo_move_to(cr, cx - r * 0.42, cy + r * 0.02);
    cairo_line_to(cr, cx - r * 0.1, cy + r * 0.36);
    cairo_line_to(cr, cx + r * 0.45, cy - r * 0.3);
    cairo_stroke(cr);
    // Ending the group also brings back the normal operator, so the paint below blends the shield
    // over the picture.
    cairo_pop_group_to_source(cr);
    cairo_paint(cr);
  } else if (name == "sparkles") {
    star(cr, cx - r * 0.15, cy + r * 0.1, r * 0.8);
    cairo_stroke(cr);
    star(cr, cx + r * 0.62, cy - r * 0.6, r * 0.36);
    cairo_stroke(cr);
    star(cr, cx + r * 0.7, cy + r * 0.72, r * 0.24);
    cairo_stroke(cr);
  } else {
    // An unknown or empty name gives a plain circle instead of an error.
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
    cairo_stroke(cr);
  }
  cairo_restore(cr);
}

}  // namespace vesk::widgets
