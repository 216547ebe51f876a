#include "core/config/json_read.h"

#include <string>
#include <vector>

namespace vesk::core {

namespace {

using nlohmann::json;

// A DOM builder for nlohmann's iterative SAX parser. Unlike the library's own
// builder it stops storing below keepDepth and keys the last duplicate member.
class CappedBuilder {
 public:
  explicit CappedBuilder(std::size_t keepDepth) : keep_(keepDepth) {}

  json& result() { return root_; }

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return put(json(v)); }
  bool string(std::string& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool key(std::string& k) {
    if (skipping_ == 0) key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // Places a value into the innermost open container (or as the root) and
  // returns where it now lives.
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json* top = stack_.back();
    if (top->is_array()) {
      top->get_ref<json::array_t&>().push_back(std::move(v));
      return &top->get_ref<json::array_t&>().back();
    }
    json& slot = top->get_ref<json::object_t&>()[key_];
    slot = std::move(v);
    return &slot;
  }

  bool put(json&& v) {
    if (skipping_ == 0) place(std::move(v));
    return true;
  }

  bool open(json::value_t type) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    json* where = place(json(type));
    if (stack_.size() >= keep_) {
      // This container stays, empty; everything inside it is dropped.
      skipping_ = 1;
      return true;
    }
    stack_.push_back(where);
    return true;
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  std::size_t keep_;
  std::size_t skipping_ = 0;
  json root_;
  std::vector<json*> stack_;
  std::string key_;
};

}  // namespace

std::optional<nlohmann::json> readJSONCapped(std::string_view text, std::size_t keepDepth) {
  CappedBuilder b(keepDepth);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &b, json::input_format_t::json, true, false);
  } catch (const json::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return std::move(b.result());
}

}  // namespace vesk::core
