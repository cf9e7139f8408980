# Shared build rules. Every folder of the source tree is one static library whose sources are
# found by glob, so that parallel work in different folders never edits the same build file:
#   foo.cc            -> the library
#   foo_test.cc       -> the folder's test executable (<lib>_tests), one CTest case per test
#   foo_testutil.cc   -> linked into the test executable only (fixtures shared by tests)
#   foo_bench.cc      -> ignored here; benchmarks live in bench/
#   foo_main.cc       -> ignored here; the entry point of an executable with its own target

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(TBB REQUIRED)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# Asio is header-only; we use it standalone.
add_library(torvi_asio INTERFACE)
# One allocation scheme for coroutine frames in every file, whatever the include order.
target_compile_definitions(torvi_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(torvi_asio INTERFACE Threads::Threads)

set(TORVI_WARNINGS -Wall -Wextra -Werror -fno-omit-frame-pointer)

include(${CMAKE_CURRENT_LIST_DIR}/static_deps.cmake)

# torvi_library(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [LABEL unit|integration|slow])
function(torvi_library name)
  cmake_parse_arguments(A "" "LABEL" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  torvi_map_ext_deps(A_DEPS ${A_DEPS})
  file(GLOB_RECURSE all_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_srcs)
  set(test_srcs)
  foreach(src IN LISTS all_srcs)
    if(src MATCHES "(_test|_testutil)\\.cc$")
      list(APPEND test_srcs ${src})
    elseif(src MATCHES "_bench\\.cc$" OR src MATCHES "_main\\.cc$" OR src MATCHES "/testdata/")
    else()
      list(APPEND lib_srcs ${src})
    endif()
  endforeach()

  if(lib_srcs)
    add_library(${name} STATIC ${lib_srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
    target_compile_options(${name} PRIVATE ${TORVI_WARNINGS})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()

  if(test_srcs AND BUILD_TESTING)
    add_executable(${name}_tests ${test_srcs})
    target_compile_options(${name}_tests PRIVATE ${TORVI_WARNINGS})
    target_link_libraries(${name}_tests PRIVATE ${name} ${A_TEST_DEPS} GTest::gmock GTest::gtest_main)
    # Tests that start several daemons run alone: on a small machine two of them side by side
    # starve each other's consensus timers into elections that the tests then see as failures.
    set(serial FALSE)
    if(A_LABEL STREQUAL "integration")
      set(serial TRUE)
    endif()
    gtest_discover_tests(${name}_tests
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${A_LABEL} TIMEOUT 600 RUN_SERIAL ${serial})
  endif()
endfunction()

# torvi_proto(<name> PROTOS <file.proto relative to the source root>... [GRPC])
# Generates into <build>/gen so that code includes "proto/<file>.pb.h".
function(torvi_proto name)
  cmake_parse_arguments(A "GRPC" "" "PROTOS;DEPS" ${ARGN})
  set(gen ${CMAKE_BINARY_DIR}/gen)
  set(srcs)
  foreach(p IN LISTS A_PROTOS)
    get_filename_component(dir ${p} DIRECTORY)
    get_filename_component(stem ${p} NAME_WE)
    set(outs ${gen}/${dir}/${stem}.pb.cc ${gen}/${dir}/${stem}.pb.h)
    set(args --cpp_out=${gen})
    if(A_GRPC)
      list(APPEND outs ${gen}/${dir}/${stem}.grpc.pb.cc ${gen}/${dir}/${stem}.grpc.pb.h)
      list(APPEND args --grpc_out=${gen} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
      COMMAND ${PROTOC} -I ${CMAKE_SOURCE_DIR} ${args} ${CMAKE_SOURCE_DIR}/${p}
      DEPENDS ${CMAKE_SOURCE_DIR}/${p}
      COMMENT "protoc ${p}")
    foreach(o IN LISTS outs)
      if(o MATCHES "\\.cc$")
        list(APPEND srcs ${o})
      endif()
    endforeach()
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${gen})
  torvi_map_ext_deps(deps PkgConfig::PROTOBUF PkgConfig::GRPCPP ${A_DEPS})
  target_link_libraries(${name} PUBLIC ${deps})
endfunction()
