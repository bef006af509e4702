#include "common/json_guard.hpp"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kd {
namespace {

using Json = nlohmann::ordered_json;

// Builds the value from the reader's events, stopping at the first event that breaks a rule (the
// reader then gives up at once, so a hostile document costs no more than the text up to there).
class StrictBuilder {
 public:
  explicit StrictBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return fail(JsonFault::Syntax); }  // JSON text has no binary values

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& name) {
    if (!levels_.back().names.insert(name).second) return fail(JsonFault::RepeatedMember);
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return fail(JsonFault::Syntax);
  }

  JsonFault fault() const { return fault_; }
  Json take() { return std::move(root_); }

 private:
  struct Level {
    Json* container;
    std::unordered_set<std::string> names;  // objects only
  };

  bool fail(JsonFault f) {
    fault_ = f;
    return false;
  }

  // Places v in the open container (or as the root) and returns where it now lives.
  Json* place(Json v) {
    if (levels_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *levels_.back().container;
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    // The member name is new (key() checked), so the map's own search for it can be skipped.
    auto& members = static_cast<Json::object_t::Container&>(parent.get_ref<Json::object_t&>());
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }

  bool put(Json v) {
    place(std::move(v));
    return true;
  }

  bool open(Json empty) {
    if (levels_.size() >= max_depth_) return fail(JsonFault::TooDeep);
    levels_.push_back(Level{place(std::move(empty)), {}});
    return true;
  }

  bool close() {
    levels_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  Json root_;
  std::vector<Level> levels_;
  std::string key_;
  JsonFault fault_ = JsonFault::Syntax;
};

}  // namespace

Result<nlohmann::ordered_json, JsonFault> parse_json_strict(std::string_view text, std::size_t max_depth) {
  StrictBuilder builder(max_depth);
  // strict: the value must be followed by nothing but white space.
  if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false)) {
    return builder.fault();
  }
  return builder.take();
}

}  // namespace kd
