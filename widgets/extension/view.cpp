/*
 * Builds view nodes and searches finished trees. The builders fill in only what their kind needs,
 * leaving the other modifiers at their defaults for the caller to set; both searches visit a node
 * before its children.
 */
#include "view.h"

namespace vesk::widgets {

// With repeated roles the first one met wins. The pointer leads into this tree, so it lasts only
// while the tree is alive and unchanged.
const View* View::find(const std::string& r) const {
  if (role == r) return this;
  for (const auto& c : children) {
    if (const View* v = c.find(r)) return v;
  }
  return nullptr;
}

std::vector<std::string> View::texts() const {
  std::vector<std::string> out;
  if (kind == ViewKind::Text || kind == ViewKind::Label) out.push_back(text);
  for (const auto& c : children) {
    auto more = c.texts();
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

View vstack(HAlign align, double spacing, std::vector<View> children) {
  View v;
  v.kind = ViewKind::Vstack;
  v.hAlign = align;
  v.spacing = spacing;
  v.children = std::move(children);
  return v;
}

View hstack(VAlign align, double spacing, std::vector<View> children) {
  View v;
  v.kind = ViewKind::Hstack;
  v.vAlign = align;
  v.spacing = spacing;
  v.children = std::move(children);
  return v;
}

View textView(std::string text) {
  View v;
  v.kind = ViewKind::Text;
  v.text = std::move(text);
  return v;
}

View labelView(std::string title, std::string symbol, LabelStyle style) {
  View v;
  v.kind = ViewKind::Label;
  v.text = std::move(title);
  v.symbol = std::move(symbol);
  v.labelStyle = style;
  return v;
}

View symbolView(std::string name) {
  View v;
  v.kind = ViewKind::Symbol;
  v.symbol = std::move(name);
  return v;
}

}  // namespace vesk::widgets
