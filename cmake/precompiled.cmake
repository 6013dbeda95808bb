# Precompiled headers for the headers that dominate compile times here. Parsing nlohmann-json, Asio, cpp-httplib
# and GoogleTest again in every file cost more than compiling most of our own code (see docs/building.md, "CI time").
#
#   quillmar_precompile(<target> [JSON] [ASIO] [HTTPLIB] [GTEST])
#
# Every target gets the standard headers nearly all our files include; the keywords add the heavy libraries the
# target's files use. Give a library only to targets where most files include it: each file of the target then sees
# it, and a precompiled header is loaded in full by every file. Targets with one or two files gain nothing (the
# header is compiled once per target) and are left alone.
#
# A compiler cache keeps hitting with precompiled headers when it is told to trust them (ccache's pch_defines and
# time_macros sloppiness); scripts/build.sh sets that. -DQUILLMAR_PCH=OFF turns them off, e.g. to check that each
# file includes what it uses.
option(QUILLMAR_PCH "Precompile the heavy headers" ON)

set(QUILLMAR_PCH_STD
  <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex> <optional> <sstream>
  <string> <thread> <variant> <vector>)

function(quillmar_precompile target)
  if(NOT QUILLMAR_PCH)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 pch "JSON;ASIO;HTTPLIB;GTEST" "" "")
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
  list(LENGTH sources count)
  if(count LESS 3)
    return()
  endif()
  set(headers ${QUILLMAR_PCH_STD})
  if(pch_JSON)
    list(APPEND headers <nlohmann/json.hpp>)
  endif()
  if(pch_ASIO)
    list(APPEND headers <asio.hpp>)
  endif()
  if(pch_HTTPLIB)
    list(APPEND headers <httplib.h>)
  endif()
  if(pch_GTEST)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
