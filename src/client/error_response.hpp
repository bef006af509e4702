// The mapping of the service's error replies onto the service error record (AuthError).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/http_response.hpp"
#include "service_error/service_error.hpp"

namespace kd::client {

// The error body of the service: optional text members, in this order.
struct ErrorBody {
  std::optional<std::string> error;   // an English message
  std::optional<std::string> action;  // a suggested action (never carried over)
  std::optional<std::string> reason;  // a machine code such as "request_invalid"

  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

// A JSON object with the members error, action and reason (others skipped, null as absent), or an
// array of up to those three values in that order. None when the body is anything else, names a
// member twice, holds a non-text value in one of the three, or has more than white space after
// the value.
std::optional<ErrorBody> read_error_body(std::string_view body);

// The record for a response whose status is not 2xx (the caller handles 404 itself).
service_error::AuthError error_from_response(const HttpResponse& response);

// The record for a server code; message and message_vi are used only by the request_invalid row.
service_error::AuthError map_server_error(std::uint16_t status, std::string_view server_code,
                                          std::string_view message,
                                          std::optional<std::string_view> message_vi,
                                          std::optional<std::string_view> action);

}  // namespace kd::client
