# One-shot commands start the whole executable, and with gRPC, protobuf, abseil and OpenSSL as
# some sixty shared libraries the dynamic loader's symbol lookups and relocations cost more than
# the command itself. The node's executable therefore links the static archives that the Debian
# -dev packages ship for them; every other target (libraries, tests, benchmarks) links the shared
# libraries as before, which keeps their links fast.
#
# Mechanism: our libraries name the wrapper targets below instead of the imported ones. A wrapper
# resolves, per final link, to the shared libraries or, for a target whose TORVI_STATIC_DEPS
# property is on, to the archives. spdlog, fmt and TBB ship no archives and stay shared.
#
#   torvi_static_deps(<target>)   links <target> against the archives where all of them exist

option(TORVI_STATIC_EXE "Link the node executable against the static archives of its libraries" ON)

set(_torvi_static_on "$<BOOL:$<TARGET_PROPERTY:TORVI_STATIC_DEPS>>")

# Archives in link order for the pkg-config modules given; empty when one is missing.
# System libraries (-ldl, -pthread, -lrt, -latomic, -lm) stay as they are.
function(_torvi_archives out)
  set(names)
  foreach(prefix IN LISTS ARGN)
    list(APPEND names ${${prefix}_STATIC_LIBRARIES})
  endforeach()
  # A library must come after every library that uses it: keep the last of repeated names.
  list(REVERSE names)
  list(REMOVE_DUPLICATES names)
  list(REVERSE names)
  set(paths)
  foreach(n IN LISTS names)
    if(n MATCHES "^(dl|pthread|rt|atomic|m|c)$")
      list(APPEND paths ${n})
      continue()
    endif()
    find_library(TORVI_ARCHIVE_${n} NAMES lib${n}.a NO_CACHE)
    if(NOT TORVI_ARCHIVE_${n})
      message(STATUS "torvid-cluster links shared libraries: lib${n}.a not found")
      set(${out} "" PARENT_SCOPE)
      return()
    endif()
    list(APPEND paths ${TORVI_ARCHIVE_${n}})
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

set(_torvi_static_archives)
if(TORVI_STATIC_EXE AND NOT TORVI_SANITIZE)
  pkg_check_modules(TORVI_STATIC_PC QUIET grpc++ protobuf libxxhash openssl)
  if(TORVI_STATIC_PC_FOUND)
    _torvi_archives(_torvi_static_archives TORVI_STATIC_PC)
  endif()
endif()

# torvi_ext_<name>: the shared imported targets, or the archives under TORVI_STATIC_DEPS. Each
# archive set holds the whole closure, so any one wrapper is complete on its own.
foreach(pair "grpcpp=PkgConfig::GRPCPP" "protobuf=PkgConfig::PROTOBUF" "xxhash=PkgConfig::XXHASH"
             "ssl=OpenSSL::SSL" "crypto=OpenSSL::Crypto")
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 short)
  list(GET parts 1 imported)
  add_library(torvi_ext_${short} INTERFACE)
  if(_torvi_static_archives)
    # Include directories and definitions come from the imported target in both cases.
    target_include_directories(torvi_ext_${short} SYSTEM INTERFACE
                               $<TARGET_PROPERTY:${imported},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(torvi_ext_${short} INTERFACE
                               $<TARGET_PROPERTY:${imported},INTERFACE_COMPILE_DEFINITIONS>)
    target_link_libraries(torvi_ext_${short} INTERFACE
                          "$<$<NOT:${_torvi_static_on}>:${imported}>"
                          "$<${_torvi_static_on}:$<LINK_GROUP:RESCAN,${_torvi_static_archives}>>")
  else()
    target_link_libraries(torvi_ext_${short} INTERFACE ${imported})
  endif()
endforeach()

# Our library lists name the imported targets; this maps them to the wrappers.
function(torvi_map_ext_deps out)
  set(mapped)
  foreach(d IN LISTS ARGN)
    if(d STREQUAL "PkgConfig::GRPCPP")
      list(APPEND mapped torvi_ext_grpcpp)
    elseif(d STREQUAL "PkgConfig::PROTOBUF")
      list(APPEND mapped torvi_ext_protobuf)
    elseif(d STREQUAL "PkgConfig::XXHASH")
      list(APPEND mapped torvi_ext_xxhash)
    elseif(d STREQUAL "OpenSSL::SSL")
      list(APPEND mapped torvi_ext_ssl)
    elseif(d STREQUAL "OpenSSL::Crypto")
      list(APPEND mapped torvi_ext_crypto)
    else()
      list(APPEND mapped ${d})
    endif()
  endforeach()
  set(${out} ${mapped} PARENT_SCOPE)
endfunction()

function(torvi_static_deps target)
  if(_torvi_static_archives)
    set_target_properties(${target} PROPERTIES TORVI_STATIC_DEPS ON)
  endif()
endfunction()
