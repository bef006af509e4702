// The small typed-reading layer over toml++ that the engine's document decoders share. Only the
// decoders include this header, so toml++ stays out of every other file.
#pragma once

#include <toml++/toml.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fa/document.hpp"

namespace kd::fa::toml_read {

// Nothing when the read succeeded, else the message (already carrying its place in the text).
using Problem = std::optional<std::string>;

// Parses the text; a syntax error (a key given twice within one table included) becomes the
// reader's own description with its place.
TextResult<toml::table> parse_document(std::string_view text);

// "{message} at line {l} column {c}", or the message alone when the place is unknown.
std::string at(std::string message, const toml::source_region& where);

// The node as the shared value description sees it. `scratch` holds the text of a datetime.
ValueRef value_ref(const toml::node& node, std::string& scratch);

// "invalid type: {found}, expected {expected}" at the node's place.
std::string invalid_type(const toml::node& node, std::string_view expected);

// The table's entries in the order they stand in the text (toml++ keeps them ordered by key), so
// that the first problem reported is the first one in the document.
std::vector<std::pair<std::string_view, const toml::node*>> entries_in_document_order(
    const toml::table& table);

// Typed reads; no conversion between kinds.
Problem read_text(const toml::node& node, std::string& out);                    // "a string"
Problem read_text_list(const toml::node& node, std::vector<std::string>& out);  // "a sequence"
Problem read_text_map(const toml::node& node, TextMap& out);                    // "a map"

}  // namespace kd::fa::toml_read
