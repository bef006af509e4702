// The indicator catalog JSON, written straight from INDICATOR_TABLE into one growing buffer.
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/numtext.hpp"
#include "ta/engine.hpp"
#include "ta/table.hpp"

namespace kd::ta {

namespace {

// JSON string escaping: quote and backslash, the five short control escapes, other control
// characters as \u00xx (lower-case hex); everything else, non-ASCII included, copied as is.
void put_string(std::string& out, std::string_view s) {
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void put_default(std::string& out, const ParamDefault& def) {
  if (const auto* i = std::get_if<std::int64_t>(&def)) {
    out += int_text(*i);
  } else if (const auto* f = std::get_if<double>(&def)) {
    // Shortest round-trip digits, keeping a fraction on whole values (6.0); not finite: null.
    out += std::isfinite(*f) ? float_repr(*f) : "null";
  } else {
    put_string(out, std::get<std::string_view>(def));
  }
}

}  // namespace

std::string ta_catalog_json() {
  std::string out;
  out.reserve(16 * 1024);
  out += '[';
  bool first_row = true;
  for (const IndicatorSpec& row : INDICATOR_TABLE) {
    if (!first_row) out += ',';
    first_row = false;
    out += "{\"name\":";
    put_string(out, row.name);
    out += ",\"group\":";
    put_string(out, row.group);
    out += ",\"inputs\":[";
    for (std::size_t i = 0; i < row.inputs.size(); ++i) {
      if (i > 0) out += ',';
      put_string(out, row.inputs[i]);
    }
    out += "],\"params\":[";
    for (std::size_t i = 0; i < row.params.size(); ++i) {
      const ParamSpec& p = row.params[i];
      if (i > 0) out += ',';
      out += "{\"name\":";
      put_string(out, p.name);
      out += ",\"annotation\":";
      put_string(out, p.annotation);
      out += ",\"default\":";
      put_default(out, p.default_value);
      out += ",\"advanced\":";
      out += p.advanced ? "true" : "false";
      out += '}';
    }
    out += "],\"shape\":";
    put_string(out, shape_name(row.shape));
    out += ",\"title\":";
    put_string(out, row.title);
    out += ",\"standard\":";
    put_string(out, row.standard);
    out += ",\"confidence\":";
    put_string(out, row.confidence);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace kd::ta
