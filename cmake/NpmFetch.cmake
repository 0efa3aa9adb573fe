# vornelic_npm_fetch: one pinned npm package, fetched at configure time and
# unpacked into the build tree.
#
#   vornelic_npm_fetch(NAME onnxruntime-node VERSION 1.30.0
#                      INTEGRITY sha512-...            # the registry's dist.integrity
#                      [MEMBERS package/a/b.onnx ...]  # only these (default: all)
#                      OUT_DIR var)                    # set to .../package
#
# The tarball is the registry's own (name@version), checked against the pinned
# SHA-512 before anything of it is used; a tarball that does not match fails the
# configure step with both digests. Nothing of the package runs: it is a plain
# download and tar extract, never an npm install, so no package script can.
# Tarballs are kept in VORNELIC_NPM_CACHE (shared by build trees) and a cached
# one is checked and reused without touching the network, so a configure that
# has fetched once also works offline.

set(VORNELIC_NPM_REGISTRY "https://registry.npmjs.org" CACHE STRING "npm registry of the pinned test packages")
if(DEFINED ENV{XDG_CACHE_HOME})
  set(_vornelic_npm_cache_default "$ENV{XDG_CACHE_HOME}/vornelic-npm")
elseif(DEFINED ENV{HOME})
  set(_vornelic_npm_cache_default "$ENV{HOME}/.cache/vornelic-npm")
else()
  set(_vornelic_npm_cache_default "${PROJECT_BINARY_DIR}/npm-cache")
endif()
set(VORNELIC_NPM_CACHE "${_vornelic_npm_cache_default}" CACHE PATH "Where fetched npm tarballs are kept")

# "sha512-<base64>" to 128 lowercase hex digits (CMake has no base64 decoder).
function(_vornelic_integrity_to_hex integrity out_var)
  if(NOT integrity MATCHES "^sha512-([A-Za-z0-9+/]+)(=*)$")
    message(FATAL_ERROR "npm integrity '${integrity}' is not a sha512-<base64> value")
  endif()
  set(b64 "${CMAKE_MATCH_1}")
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  set(hexdigits "0123456789abcdef")
  set(hex "")
  set(bits 0)
  set(nbits 0)
  string(LENGTH "${b64}" len)
  math(EXPR last "${len} - 1")
  foreach(i RANGE 0 ${last})
    string(SUBSTRING "${b64}" ${i} 1 c)
    string(FIND "${alphabet}" "${c}" v)
    math(EXPR bits "((${bits} << 6) | ${v}) & 4095")
    math(EXPR nbits "${nbits} + 6")
    # emit whole hex digits (4 bits each) while at least 4 bits are pending
    while(nbits GREATER_EQUAL 4)
      math(EXPR nbits "${nbits} - 4")
      math(EXPR d "(${bits} >> ${nbits}) & 15")
      string(SUBSTRING "${hexdigits}" ${d} 1 h)
      string(APPEND hex "${h}")
    endwhile()
  endforeach()
  string(LENGTH "${hex}" hexlen)
  if(hexlen LESS 128)
    message(FATAL_ERROR "npm integrity '${integrity}' is too short for SHA-512")
  endif()
  string(SUBSTRING "${hex}" 0 128 hex)
  set(${out_var} "${hex}" PARENT_SCOPE)
endfunction()

function(vornelic_npm_fetch)
  cmake_parse_arguments(ARG "" "NAME;VERSION;INTEGRITY;OUT_DIR" "MEMBERS" ${ARGN})
  foreach(required NAME VERSION INTEGRITY OUT_DIR)
    if(NOT ARG_${required})
      message(FATAL_ERROR "vornelic_npm_fetch: ${required} is required")
    endif()
  endforeach()
  _vornelic_integrity_to_hex("${ARG_INTEGRITY}" want)

  # @scope/name -> tarball "name-<version>.tgz" under "@scope/name/-/"
  string(REGEX REPLACE "^@[^/]+/" "" base "${ARG_NAME}")
  string(REPLACE "/" "+" flat "${ARG_NAME}")
  set(url "${VORNELIC_NPM_REGISTRY}/${ARG_NAME}/-/${base}-${ARG_VERSION}.tgz")
  set(tarball "${VORNELIC_NPM_CACHE}/${flat}-${ARG_VERSION}.tgz")
  set(dest "${PROJECT_BINARY_DIR}/npm/${flat}@${ARG_VERSION}")
  # One stamp per set of members: several calls for one package (each its own
  # files) add to one tree without undoing each other.
  string(MD5 members_id "${want} ${ARG_MEMBERS}")
  set(stamp "${dest}/.unpacked-${members_id}")
  if(EXISTS "${stamp}")
    set(${ARG_OUT_DIR} "${dest}/package" PARENT_SCOPE)
    return()
  endif()

  set(have "")
  if(EXISTS "${tarball}")
    file(SHA512 "${tarball}" have)
    if(NOT have STREQUAL want)
      message(STATUS "npm ${ARG_NAME}@${ARG_VERSION}: the cached tarball does not match its pin, fetching it again")
      file(REMOVE "${tarball}")
      set(have "")
    endif()
  endif()
  if(have STREQUAL "")
    message(STATUS "npm ${ARG_NAME}@${ARG_VERSION}: fetching ${url}")
    file(MAKE_DIRECTORY "${VORNELIC_NPM_CACHE}")
    string(RANDOM LENGTH 8 tag)
    set(part "${tarball}.part-${tag}")
    file(DOWNLOAD "${url}" "${part}" STATUS status TLS_VERIFY ON)
    list(GET status 0 code)
    if(NOT code EQUAL 0)
      file(REMOVE "${part}")
      list(GET status 1 why)
      message(FATAL_ERROR "npm ${ARG_NAME}@${ARG_VERSION}: could not fetch ${url}: ${why}")
    endif()
    file(SHA512 "${part}" have)
    if(NOT have STREQUAL want)
      file(REMOVE "${part}")
      message(FATAL_ERROR "npm ${ARG_NAME}@${ARG_VERSION}: the tarball from ${url} does not match "
                          "its pinned integrity ${ARG_INTEGRITY}\n  expected SHA-512 ${want}\n  got      SHA-512 ${have}")
    endif()
    file(RENAME "${part}" "${tarball}")
  endif()

  file(MAKE_DIRECTORY "${dest}")
  if(ARG_MEMBERS)
    file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${dest}" PATTERNS ${ARG_MEMBERS})
  else()
    file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${dest}")
  endif()
  foreach(member ${ARG_MEMBERS})
    if(NOT EXISTS "${dest}/${member}")
      message(FATAL_ERROR "npm ${ARG_NAME}@${ARG_VERSION}: the package has no ${member}")
    endif()
  endforeach()
  file(WRITE "${stamp}" "${ARG_MEMBERS}\n")
  set(${ARG_OUT_DIR} "${dest}/package" PARENT_SCOPE)
endfunction()
