/*
 * Turns TOML text into a table and reads typed values from its nodes, reporting every failure as a
 * message that carries its line and column. parse_document yields the table. The read_* functions
 * check each node's kind against the one expected; on a mismatch they build the message through
 * invalid_type, value_ref and at. read_text_map walks its entries through
 * entries_in_document_order, so the problem it reports is the earliest one in the text.
 */
#include "fa/toml_reader.hpp"

#include <algorithm>
#include <sstream>

namespace kd::fa::toml_read {

TextResult<toml::table> parse_document(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const toml::parse_error& err = parsed.error();
    return TextResult<toml::table>::failure(at(std::string(err.description()), err.source()));
  }
  return std::move(parsed).table();
}

std::string at(std::string message, const toml::source_region& where) {
  // A line of 0 marks a region with no known place, so the message goes back unchanged.
  if (where.begin.line == 0) return message;
  message += " at line ";
  message += std::to_string(where.begin.line);
  message += " column ";
  message += std::to_string(where.begin.column);
  return message;
}

// The returned text views the node's own string, or, for a datetime, `scratch`; either one must
// outlive the ValueRef.
ValueRef value_ref(const toml::node& node, std::string& scratch) {
  ValueRef v;
  switch (node.type()) {
    case toml::node_type::string:
      v.kind = ValueRef::Kind::String;
      v.text = node.as_string()->get();
      break;
    case toml::node_type::integer:
      v.kind = ValueRef::Kind::Integer;
      v.integer = node.as_integer()->get();
      break;
    case toml::node_type::floating_point:
      v.kind = ValueRef::Kind::Float;
      v.number = node.as_floating_point()->get();
      break;
    case toml::node_type::boolean:
      v.kind = ValueRef::Kind::Boolean;
      v.boolean = node.as_boolean()->get();
      break;
    case toml::node_type::array:
      v.kind = ValueRef::Kind::Sequence;
      break;
    case toml::node_type::table:
      v.kind = ValueRef::Kind::Map;
      break;
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
      std::ostringstream text;
      // A node has only one of these three kinds, so exactly one branch writes to the stream.
      if (const auto* d = node.as_date()) text << d->get();
      if (const auto* t = node.as_time()) text << t->get();
      if (const auto* dt = node.as_date_time()) text << dt->get();
      scratch = text.str();
      v.kind = ValueRef::Kind::DateTime;
      v.text = scratch;
      break;
    }
    case toml::node_type::none:
      v.kind = ValueRef::Kind::Null;
      break;
  }
  return v;
}

std::string invalid_type(const toml::node& node, std::string_view expected) {
  // Kept alive until invalid_type_message has copied the datetime text out of it.
  std::string scratch;
  return at(invalid_type_message(value_ref(node, scratch), expected), node.source());
}

std::vector<std::pair<std::string_view, const toml::node*>> entries_in_document_order(
    const toml::table& table) {
  std::vector<std::pair<std::string_view, const toml::node*>> out;
  std::vector<toml::source_position> places;
  // Each key's starting position is recorded beside its entry, so the sort below can use it.
  for (auto&& [key, node] : table) {
    out.emplace_back(key.str(), &node);
    places.push_back(key.source().begin);
  }
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices by line, then by column; the stable sort keeps toml++'s key order for equal
  // positions.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& pa = places[a];
    const auto& pb = places[b];
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  std::vector<std::pair<std::string_view, const toml::node*>> sorted;
  sorted.reserve(out.size());
  for (std::size_t i : order) sorted.push_back(out[i]);
  return sorted;
}

Problem read_text(const toml::node& node, std::string& out) {
  const auto* s = node.as_string();
  if (s == nullptr) return invalid_type(node, "a string");
  out = s->get();
  return std::nullopt;
}

Problem read_text_list(const toml::node& node, std::vector<std::string>& out) {
  const auto* arr = node.as_array();
  if (arr == nullptr) return invalid_type(node, "a sequence");
  // On a failure, `out` keeps the elements read before the bad one.
  out.clear();
  out.reserve(arr->size());
  for (const toml::node& element : *arr) {
    std::string text;
    if (Problem p = read_text(element, text)) return p;
    out.push_back(std::move(text));
  }
  return std::nullopt;
}

Problem read_text_map(const toml::node& node, TextMap& out) {
  const auto* table = node.as_table();
  if (table == nullptr) return invalid_type(node, "a map");
  out.clear();
  for (const auto& [key, value] : entries_in_document_order(*table)) {
    std::string text;
    if (Problem p = read_text(*value, text)) return p;
    out.insert_or_assign(std::string(key), std::move(text));
  }
  return std::nullopt;
}

}  // namespace kd::fa::toml_read
