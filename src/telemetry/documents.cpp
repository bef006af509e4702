/*
 * Converts the two telemetry documents, the machine status and a library's counter state, to and
 * from JSON text. Writing builds ordered JSON objects member by member, then `compact` dumps them,
 * giving no text when the dump throws. Reading parses with the strict parser, then `each_member`
 * walks each object with one callback per known name. A callback that returns false makes
 * `read_document` return a default-constructed document, so a half-read document never reaches the
 * caller. The entry, sessions and counters converters are also exported, and the report uses the
 * same forms.
 */
#include "telemetry/documents.hpp"

#include "common/json_guard.hpp"
#include "telemetry/json_read.hpp"

namespace kd::telemetry {
namespace {

using json_read::Json;
using json_read::put;

// ---- Writing ----

Json time_or_null(const std::optional<UtcTime>& t) { return t ? Json(format_rfc3339_z(*t)) : Json(nullptr); }

Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// dump throws on a string that is not valid UTF-8, so the whole document is refused rather than
// written in part.
std::optional<std::string> compact(const Json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {  // text that is not UTF-8
    return std::nullopt;
  }
}

// ---- Reading ----
// Each reader returns false when the value breaks a rule; the caller then gives the empty
// document. Unknown members are skipped; a member given twice never gets this far (the strict
// reader refuses it).

template <class F>
bool each_member(const Json& v, F&& read) {
  // A non-object where an object is expected breaks the rules, while an empty object passes with
  // nothing read.
  if (!v.is_object()) return false;
  for (const auto& [name, member] : v.items()) {
    // The first member that fails stops the walk, so later members are never read.
    if (!read(name, member)) return false;
  }
  return true;
}

bool read_optional_text(const Json& v, std::optional<std::string>& out) {
  // null is how text_or_null and time_or_null write an absent value, so it reads back as nullopt.
  if (v.is_null()) {
    out.reset();
    return true;
  }
  // An empty result from json_read::text fails the member, and with it the whole document.
  out = json_read::text(v);
  return out.has_value();
}

bool read_optional_time(const Json& v, std::optional<UtcTime>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  // A string that parse_rfc3339 rejects fails the whole document, not just this field.
  out = parse_rfc3339(v.get_ref<const std::string&>());
  return out.has_value();
}

bool read_entry(const Json& v, Entry& entry) {
  // Only op, n and ok are required. f, d and out may be absent because entry_to_json omits them
  // when they are empty, and dur and size are optional on reading too.
  bool has_op = false, has_n = false, has_ok = false;
  const bool ok = each_member(v, [&](const std::string& name, const Json& m) {
    // The assignment stores put's result, so an op that is present but not text fails both the
    // member and the has_op check.
    if (name == "op") return has_op = put(entry.op, json_read::text(m));
    if (name == "f") return put(entry.f, json_read::text(m));
    if (name == "d") {
      return each_member(m, [&](const std::string& dim, const Json& value) {
        // entry.d[dim] inserts the name before its value is checked, which is harmless because a
        // bad value fails the document.
        return put(entry.d[dim], json_read::text(value));
      });
    }
    if (name == "n") return has_n = put(entry.n, json_read::unsigned64(m));
    if (name == "ok") return has_ok = put(entry.ok, json_read::unsigned64(m));
    if (name == "out") {
      return each_member(m, [&](const std::string& outcome, const Json& count) {
        return put(entry.out[outcome], json_read::unsigned64(count));
      });
    }
    if (name == "dur") return put(entry.dur, json_read::unsigned64_list(m));
    if (name == "size") return put(entry.size, json_read::unsigned64_list(m));
    return true;
  });
  return ok && has_op && has_n && has_ok;
}

bool read_sessions(const Json& v, Sessions& sessions) {
  bool has_n = false;
  const bool ok = each_member(v, [&](const std::string& name, const Json& m) {
    // n is the only required member of sessions, and dur defaults to empty.
    if (name == "n") return has_n = put(sessions.n, json_read::unsigned64(m));
    if (name == "dur") return put(sessions.dur, json_read::unsigned64_list(m));
    return true;
  });
  return ok && has_n;
}

// since, entries and sessions are all optional here, and each one that is absent keeps its
// default.
bool read_counters(const Json& v, Counters& counters) {
  return each_member(v, [&](const std::string& name, const Json& m) {
    if (name == "since") return read_optional_time(m, counters.since);
    if (name == "entries") {
      return each_member(m, [&](const std::string& key, const Json& entry) {
        // operator[] creates the entry before it is read. The key is kept exactly as written,
        // without being rebuilt from op, f and d.
        return read_entry(entry, counters.entries[key]);
      });
    }
    if (name == "sessions") return read_sessions(m, counters.sessions);
    return true;
  });
}

// No member is required, so an empty object reads as the default MachineState, with accepting
// false.
bool read_status(const Json& v, MachineState& state) {
  return each_member(v, [&](const std::string& name, const Json& m) {
    if (name == "key_sha256") return read_optional_text(m, state.key_sha256);
    if (name == "consent") return read_optional_text(m, state.consent);
    if (name == "accepting") return put(state.accepting, json_read::boolean(m));
    if (name == "kid") return read_optional_text(m, state.kid);
    if (name == "consent_until") return read_optional_time(m, state.consent_until);
    if (name == "policy") {
      // null means no policy, and an empty result from policy_from_json for any other value fails
      // the status.
      if (m.is_null()) return true;
      state.policy = policy_from_json(m);
      return state.policy.has_value();
    }
    if (name == "policy_at") return read_optional_time(m, state.policy_at);
    return true;
  });
}

bool read_lib(const Json& v, LibState& state) {
  return each_member(v, [&](const std::string& name, const Json& m) {
    if (name == "counters") return read_counters(m, state.counters);
    if (name == "seq") return put(state.seq, json_read::unsigned64(m));
    if (name == "last_sent_at") return read_optional_time(m, state.last_sent_at);
    if (name == "retry_at") return read_optional_time(m, state.retry_at);
    return true;
  });
}

// The document, or the empty one when the text is not one strict JSON value or breaks a rule.
template <class Doc, class Read>
Doc read_document(std::string_view text, Read read) {
  // The reader fills doc in place, so on failure a fresh Doc is returned rather than the
  // half-filled one.
  const auto value = parse_json_strict(text);
  Doc doc;
  if (value && read(*value, doc)) return doc;
  return Doc{};
}

}  // namespace

// Example: with t.seconds at kUtcMaxSeconds - 10, adding 10 lands on kUtcMaxSeconds and keeps
// t.nanos, while adding 11 returns kLast.
UtcTime add_seconds_saturating(UtcTime t, std::uint64_t seconds) noexcept {
  constexpr UtcTime kLast{kUtcMaxSeconds, 999999999};
  // t lies in the supported years, so the room left is never negative.
  const auto room = static_cast<std::uint64_t>(kUtcMaxSeconds - t.seconds);
  if (seconds > room) return kLast;
  // seconds is at most room here, so neither the cast to signed nor the addition can overflow.
  return UtcTime{t.seconds + static_cast<std::int64_t>(seconds), t.nanos};
}

Json entry_to_json(const Entry& entry) {
  Json out = Json::object();
  out["op"] = entry.op;
  if (!entry.f.empty()) out["f"] = entry.f;
  if (!entry.d.empty()) {
    Json d = Json::object();
    for (const auto& [name, value] : entry.d) d[name] = value;
    out["d"] = std::move(d);
  }
  out["n"] = entry.n;
  out["ok"] = entry.ok;
  if (!entry.out.empty()) {
    Json outcomes = Json::object();
    for (const auto& [name, count] : entry.out) outcomes[name] = count;
    out["out"] = std::move(outcomes);
  }
  // Unlike f, d and out, dur and size are written even when they are empty arrays.
  out["dur"] = entry.dur;
  out["size"] = entry.size;
  return out;
}

Json sessions_to_json(const Sessions& sessions) {
  Json out = Json::object();
  out["n"] = sessions.n;
  out["dur"] = sessions.dur;
  return out;
}

Json counters_to_json(const Counters& counters) {
  Json entries = Json::object();
  // The map iterates in key order and the ordered JSON keeps insertion order, so entries come out
  // sorted by key.
  for (const auto& [key, entry] : counters.entries) entries[key] = entry_to_json(entry);
  Json out = Json::object();
  out["since"] = time_or_null(counters.since);
  out["entries"] = std::move(entries);
  out["sessions"] = sessions_to_json(counters.sessions);
  return out;
}

std::optional<std::string> status_text(const MachineState& state) {
  Json out = Json::object();
  out["key_sha256"] = text_or_null(state.key_sha256);
  out["consent"] = text_or_null(state.consent);
  // accepting is a plain boolean, so it is written even when false, while the optional fields
  // become null.
  out["accepting"] = state.accepting;
  out["kid"] = text_or_null(state.kid);
  out["consent_until"] = time_or_null(state.consent_until);
  // A missing policy is written as null, which read_status accepts as no policy.
  out["policy"] = state.policy ? policy_to_json(*state.policy) : Json(nullptr);
  out["policy_at"] = time_or_null(state.policy_at);
  return compact(out);
}

std::optional<std::string> counter_text(const LibState& state) {
  Json out = Json::object();
  out["counters"] = counters_to_json(state.counters);
  // seq is always written, and on reading it must be an unsigned 64-bit value.
  out["seq"] = state.seq;
  out["last_sent_at"] = time_or_null(state.last_sent_at);
  out["retry_at"] = time_or_null(state.retry_at);
  return compact(out);
}

MachineState read_status_text(std::string_view text) {
  return read_document<MachineState>(text, read_status);
}

LibState read_counter_text(std::string_view text) { return read_document<LibState>(text, read_lib); }

}  // namespace kd::telemetry
