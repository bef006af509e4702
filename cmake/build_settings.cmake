# Settings fixed when the module is built. A release build and a development build differ only
# in these values, and they all reach the code through one generated source file
# (src/common/build_settings.cpp.in). Each text setting is a cache variable; left empty it takes
# the default of the store build mode: the release values below, or in a development build the
# values in tests/fixtures/service/dev_settings.json, which the tests read too. A deployer sets
# the real values, e.g. -DKESTOVA_SIGNING_KEY_LINE="<id> <base64>".
#
# The texts reach the source as byte values, so no value can break out of a string literal.

set(KESTOVA_STORE_BUILD_MODE 0 CACHE STRING
  "Store build mode: 0 release, 1 development, 2 development with plain (unencrypted) state files")
set_property(CACHE KESTOVA_STORE_BUILD_MODE PROPERTY STRINGS 0 1 2)
if(NOT KESTOVA_STORE_BUILD_MODE MATCHES "^[012]$")
  message(FATAL_ERROR "KESTOVA_STORE_BUILD_MODE must be 0, 1 or 2, not '${KESTOVA_STORE_BUILD_MODE}'")
endif()

# Release defaults. The service and collection hosts lie under the reserved .invalid domain, so a
# release build reaches no service until a deployer sets the real ones; the signing key is a valid
# Ed25519 key whose private half was discarded when it was made, so it trusts no document.
set(_release_service_base "https://api.kestova.invalid")
set(_release_collection_base "https://kestova.invalid/")
set(_release_signing_key_line "kx-rel01 gFhXBKPq9Y0aqczbaFvJEIzrNkFwV2eXrwKrPJc1eWE=")
set(_release_telemetry_label "kestova-telemetry-v1")
set(_release_policy_prefix "kestova-client-policy-v1")
set(_release_hkdf_salt "kestova-config-salt-v2")
set(_release_hkdf_info_prefix "kestova-config-aead-v2:")
set(_release_legacy_default_user "kestova-default-user")
set(_release_legacy_key_salt "qz7_pelorimbex_dravn_kwyt_temo_8")
set(_release_via_values "direct;kestova_core;kestova_daviv;kestova_cli;kestova_jupyter;kestova_agent")

set(_dev_settings_file ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/service/dev_settings.json)
if(KESTOVA_STORE_BUILD_MODE STREQUAL "0")
  foreach(name service_base collection_base signing_key_line telemetry_label policy_prefix hkdf_salt
               hkdf_info_prefix legacy_default_user legacy_key_salt via_values)
    set(_default_${name} "${_release_${name}}")
  endforeach()
else()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_dev_settings_file})
  file(READ ${_dev_settings_file} _dev_json)
  foreach(name service_base collection_base signing_key_line telemetry_label policy_prefix hkdf_salt
               hkdf_info_prefix legacy_default_user legacy_key_salt)
    string(JSON _default_${name} GET "${_dev_json}" ${name})
  endforeach()
  # The file holds the texts exactly as compiled in; the two that end in a line feed are set here
  # without it, like their cache variables.
  foreach(name signing_key_line policy_prefix)
    if(NOT _default_${name} MATCHES "\n$")
      message(FATAL_ERROR "${_dev_settings_file}: ${name} must end in a line feed")
    endif()
    string(REGEX REPLACE "\n$" "" _default_${name} "${_default_${name}}")
  endforeach()
  string(JSON _via_count LENGTH "${_dev_json}" via_values)
  set(_default_via_values "")
  math(EXPR _via_last "${_via_count} - 1")
  foreach(i RANGE ${_via_last})
    string(JSON _via GET "${_dev_json}" via_values ${i})
    list(APPEND _default_via_values "${_via}")
  endforeach()
endif()

# kestova_setting(<VAR> <name> <doc>): the cache variable KESTOVA_<VAR> (empty: the mode's
# default) and its value in _value_<VAR>.
function(kestova_setting var name doc)
  set(KESTOVA_${var} "" CACHE STRING "${doc} (empty: the default of the store build mode)")
  if(KESTOVA_${var} STREQUAL "")
    set(_value_${var} "${_default_${name}}" PARENT_SCOPE)
  else()
    set(_value_${var} "${KESTOVA_${var}}" PARENT_SCOPE)
  endif()
endfunction()

kestova_setting(SERVICE_BASE service_base "Base URL of the configuration service")
kestova_setting(COLLECTION_BASE collection_base "Collection base: https://, the collection host, and /")
kestova_setting(SIGNING_KEY_LINE signing_key_line "Trusted signing key: 8-character id, one blank, Base64 key")
kestova_setting(TELEMETRY_LABEL telemetry_label "Telemetry domain label (20 ASCII characters)")
kestova_setting(POLICY_PREFIX policy_prefix
  "Signature prefix of the client policy without its final line feed (24 ASCII characters)")
kestova_setting(HKDF_SALT hkdf_salt "HKDF salt of encrypted configuration payloads (22 ASCII characters)")
kestova_setting(HKDF_INFO_PREFIX hkdf_info_prefix
  "HKDF info prefix of encrypted configuration payloads (23 ASCII characters)")
kestova_setting(LEGACY_DEFAULT_USER legacy_default_user
  "Machine identifier of last resort for the legacy credential key (20 ASCII characters)")
kestova_setting(LEGACY_KEY_SALT legacy_key_salt "Argon2id salt of the legacy credential key (32 ASCII characters)")
kestova_setting(VIA_VALUES via_values "The six values of the telemetry dimension via (a CMake list)")

# Checks: lengths are in bytes, and every text is printable ASCII.
function(kestova_check_setting var pattern what)
  if(NOT _value_${var} MATCHES "${pattern}")
    message(FATAL_ERROR "KESTOVA_${var} '${_value_${var}}' is not ${what}")
  endif()
endfunction()
kestova_check_setting(SERVICE_BASE "^https?://[!-~]+$" "an http:// or https:// URL")
kestova_check_setting(COLLECTION_BASE "^https://[!-.0-~]+/$" "https://, a host and a final /")
kestova_check_setting(SIGNING_KEY_LINE "^[!-~][!-~][!-~][!-~][!-~][!-~][!-~][!-~] [A-Za-z0-9+/]+=$"
  "an 8-character id, one blank and a Base64 key")
foreach(check "COLLECTION_BASE;24" "SIGNING_KEY_LINE;53" "TELEMETRY_LABEL;20" "POLICY_PREFIX;24" "HKDF_SALT;22"
              "HKDF_INFO_PREFIX;23" "LEGACY_DEFAULT_USER;20" "LEGACY_KEY_SALT;32")
  list(GET check 0 var)
  list(GET check 1 want)
  string(LENGTH "${_value_${var}}" got)
  if(NOT got EQUAL want)
    message(FATAL_ERROR "KESTOVA_${var} must be ${want} bytes long, not ${got}: '${_value_${var}}'")
  endif()
  kestova_check_setting(${var} "^[ -~]+$" "printable ASCII")
endforeach()
list(LENGTH _value_VIA_VALUES _via_count)
if(NOT _via_count EQUAL 6)
  message(FATAL_ERROR "KESTOVA_VIA_VALUES must hold six values, not ${_via_count}")
endif()
foreach(v ${_value_VIA_VALUES})
  string(LENGTH "${v}" len)
  if(NOT v MATCHES "^[A-Za-z0-9+._-]+$" OR len GREATER 64)
    message(FATAL_ERROR "KESTOVA_VIA_VALUES: '${v}' is not a plain value")
  endif()
endforeach()

# The platform the module is built for, as the telemetry report names it.
if(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  set(_os macos)
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}" _os)
endif()
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _arch)
if(_arch STREQUAL "amd64")
  set(_arch x86_64)
elseif(_arch STREQUAL "arm64")
  set(_arch aarch64)
endif()
set(KESTOVA_TARGET_OS "${_os}" CACHE STRING "Operating system named in telemetry reports")
set(KESTOVA_TARGET_ARCH "${_arch}" CACHE STRING "Processor architecture named in telemetry reports")
set(_value_TARGET_OS "${KESTOVA_TARGET_OS}")
set(_value_TARGET_ARCH "${KESTOVA_TARGET_ARCH}")
kestova_check_setting(TARGET_OS "^[A-Za-z0-9+._-]+$" "a plain value")
kestova_check_setting(TARGET_ARCH "^[A-Za-z0-9+._-]+$" "a plain value")

# The values as comma-separated byte lists for build_settings.cpp.in; the signing-key line and the
# policy prefix get their line feed here.
function(kestova_bytes out text)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()
kestova_bytes(KESTOVA_SERVICE_BASE_BYTES "${_value_SERVICE_BASE}")
kestova_bytes(KESTOVA_COLLECTION_BASE_BYTES "${_value_COLLECTION_BASE}")
kestova_bytes(KESTOVA_SIGNING_KEYS_BYTES "${_value_SIGNING_KEY_LINE}\n")
kestova_bytes(KESTOVA_TELEMETRY_LABEL_BYTES "${_value_TELEMETRY_LABEL}")
kestova_bytes(KESTOVA_POLICY_PREFIX_BYTES "${_value_POLICY_PREFIX}\n")
kestova_bytes(KESTOVA_HKDF_SALT_BYTES "${_value_HKDF_SALT}")
kestova_bytes(KESTOVA_HKDF_INFO_PREFIX_BYTES "${_value_HKDF_INFO_PREFIX}")
kestova_bytes(KESTOVA_LEGACY_DEFAULT_USER_BYTES "${_value_LEGACY_DEFAULT_USER}")
kestova_bytes(KESTOVA_LEGACY_KEY_SALT_BYTES "${_value_LEGACY_KEY_SALT}")
kestova_bytes(KESTOVA_TARGET_OS_BYTES "${_value_TARGET_OS}")
kestova_bytes(KESTOVA_TARGET_ARCH_BYTES "${_value_TARGET_ARCH}")
set(KESTOVA_VIA_VALUES_ARRAYS "")
set(KESTOVA_VIA_VALUES_VIEWS "")
set(i 0)
foreach(v ${_value_VIA_VALUES})
  kestova_bytes(bytes "${v}")
  string(APPEND KESTOVA_VIA_VALUES_ARRAYS "constexpr char kVia${i}[] = {${bytes}};\n")
  string(APPEND KESTOVA_VIA_VALUES_VIEWS "std::string_view(kVia${i}, sizeof kVia${i}), ")
  math(EXPR i "${i} + 1")
endforeach()
message(STATUS "kestova: store build mode ${KESTOVA_STORE_BUILD_MODE}, signing key ${_value_SIGNING_KEY_LINE}")
