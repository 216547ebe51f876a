// Hand-drawn stand-ins for the system symbols the widget names.
#pragma once

#include <cairo.h>

#include <string>

#include "extension/theme.h"
#include "extension/view.h"

namespace vesk::widgets {

// Draws the named symbol centred on (cx, cy) within a square of side `size`.
void drawSymbol(cairo_t* cr, const std::string& name, double cx, double cy, double size, Color color,
                FontWeight weight);

}  // namespace vesk::widgets
