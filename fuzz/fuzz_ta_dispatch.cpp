// Fuzz target: indicator dispatch. Names mostly from the catalog (sometimes anything), declared
// and undeclared parameters of every kind with values at and past their bounds, columns of any
// length (empty, NaN-only and infinite ones included), present, missing or of uneven lengths.
// Besides crashes and sanitizer reports it traps on a malformed result.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "ta/engine.hpp"

namespace {

using kd::fuzz::edge_double;
using kd::fuzz::edge_int;
using kd::fuzz::row_count;
using kd::fuzz::series;

// An indicator as the catalog lists it: its name, the input column names it reads and its
// parameter names.
struct Spec {
  std::string name;
  std::vector<std::string> inputs;
  std::vector<std::string> params;
};

// Parses the catalog JSON once, on the first call, into a static vector that later runs reuse.
// Entries keep catalog order, so an index picks the same indicator in every run.
const std::vector<Spec>& catalog() {
  static const std::vector<Spec> specs = [] {
    std::vector<Spec> out;
    const auto doc = nlohmann::json::parse(kd::ta::ta_catalog_json());
    for (const auto& entry : doc) {
      Spec s;
      s.name = entry["name"].get<std::string>();
      for (const auto& i : entry["inputs"]) s.inputs.push_back(i.get<std::string>());
      for (const auto& p : entry["params"]) s.params.push_back(p["name"].get<std::string>());
      out.push_back(std::move(s));
    }
    return out;
  }();
  return specs;
}

void check(bool ok) {
  // Traps so the fuzzer reports a broken invariant as a crash.
  if (!ok) __builtin_trap();
}

// Index c here and in the slots array of LLVMFuzzerTestOneInput names the same column, and a
// spec's inputs are matched against these texts.
constexpr const char* kColumns[] = {"open", "high", "low", "close", "volume", "group"};
// A fixed pool of texts offered as parameter values, the empty text and differently cased variants
// among them.
constexpr const char* kTexts[] = {"",          "D",      "d",       "W",       "traditional",
                                  "fibonacci", "woodie", "classic", "demark",  "camarilla",
                                  "Fibonacci", "ß",      "ǆ",       "\xff\xfe"};

kd::ta::ParamValue param_value(FuzzedDataProvider& in, std::size_t n) {
  // Weights the kind of value: 3 in 8 integers from edge_int (which gets the row count n), 2 in 8
  // doubles, 1 a fixed text, 1 a random text of up to 12 characters, 1 a bool.
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
    case 1:
    case 2:
      return edge_int(in, n);
    case 3:
    case 4:
      return edge_double(in);
    case 5:
      return std::string(in.PickValueInArray(kTexts));
    case 6:
      return in.ConsumeRandomLengthString(12);
    default:
      return in.ConsumeBool();
  }
}

void check_result(const kd::ta::TaResult& res, std::size_t n) {
  // Expects a non-empty name and columns. A Series has exactly one column, named like the result.
  // Only a Tuple may carry span columns.
  check(!res.name.empty() && !res.columns.empty());
  if (res.shape == kd::ta::Shape::Series) check(res.columns.size() == 1 && res.columns[0].name == res.name);
  if (res.shape != kd::ta::Shape::Tuple) check(res.span.empty());
  // Applies the same checks to both lists. The pointer comparison tells columns from span, so the
  // row-count rule covers only the main columns of non-Table shapes.
  for (const auto* list : {&res.columns, &res.span}) {
    for (const kd::Column& c : *list) {
      check(!c.name.empty());
      if (res.shape != kd::ta::Shape::Table && list == &res.columns) check(c.size() == n);
      if (c.is_int()) {
        // Alternative 1 holds the integer values, and each must be a 0 or 1 flag.
        for (std::int64_t v : std::get<1>(c.values)) check(v == 0 || v == 1);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto& specs = catalog();
  const Spec* spec = nullptr;
  std::string name;
  // With a non-empty catalog, 15 in 16 runs pick a catalog entry. Otherwise the name is random (up
  // to 16 characters) and spec stays null, which exercises unknown names.
  if (!specs.empty() && in.ConsumeIntegralInRange<int>(0, 15) != 0) {
    spec = &specs[in.ConsumeIntegralInRange<std::size_t>(0, specs.size() - 1)];
    name = spec->name;
  } else {
    name = in.ConsumeRandomLengthString(16);
  }

  const std::size_t n = row_count(in);
  kd::ta::ParamMap params;
  const std::size_t declared = spec ? spec->params.size() : 0;
  // Up to one key more than declared. With no spec, declared is 0, so 0 or 1 random keys.
  const int count = in.ConsumeIntegralInRange<int>(0, static_cast<int>(declared) + 1);
  for (int i = 0; i < count; ++i) {
    // 7 in 8 keys are declared names, possibly repeated, and insert_or_assign keeps the last
    // value. The rest are random names of up to 8 characters.
    std::string key = (declared > 0 && in.ConsumeIntegralInRange<int>(0, 7) != 0)
                          ? spec->params[in.ConsumeIntegralInRange<std::size_t>(0, declared - 1)]
                          : in.ConsumeRandomLengthString(8);
    params.insert_or_assign(std::move(key), param_value(in, n));
  }

  // Columns: those the indicator needs are nearly always there; others now and then; once in a
  // while one of another length.
  std::vector<double> storage[6];
  kd::ta::TaInputs inputs;
  std::optional<std::span<const double>>* slots[6] = {&inputs.open,  &inputs.high,   &inputs.low,
                                                      &inputs.close, &inputs.volume, &inputs.group};
  for (int c = 0; c < 6; ++c) {
    bool needed = false;
    if (spec) {
      for (const auto& i : spec->inputs) needed = needed || i == kColumns[c];
    }
    // A column the spec lists is present 15 in 16 times, any other 1 in 4.
    const bool present =
        needed ? in.ConsumeIntegralInRange<int>(0, 15) != 0 : in.ConsumeIntegralInRange<int>(0, 3) == 0;
    if (!present) continue;
    // 1 in 32 present columns draw their own row count, which makes uneven lengths.
    const std::size_t len = in.ConsumeIntegralInRange<int>(0, 31) == 0 ? row_count(in) : n;
    // storage[c] must outlive compute_indicator, since the span stored in inputs points into it.
    storage[c] = series(in, len);
    *slots[c] = std::span<const double>(storage[c]);
  }

  // The rows of a result: the common length of the columns, when the call gets that far.
  std::size_t rows = 0;
  // Takes the first present column in open-to-group order. With no column present, rows stays 0.
  for (const auto* slot : slots) {
    if (slot->has_value()) {
      rows = (*slot)->size();
      break;
    }
  }

  const kd::ta::TaOutcome out = kd::ta::compute_indicator(name, inputs, params);
  if (const auto* err = std::get_if<kd::ta::TaError>(&out)) {
    // An error needs a code beginning with "DAVIV_" and a non-empty message. A result must pass
    // check_result against rows.
    check(err->code.rfind("DAVIV_", 0) == 0 && !err->message.empty());
  } else if (const auto* res = std::get_if<kd::ta::TaResult>(&out)) {
    check_result(*res, rows);
  }
  return 0;
}
