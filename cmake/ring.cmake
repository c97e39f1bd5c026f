# Shared-memory ring and the collector: the ring library, the tools'
# library, ombrix-collect, the shell test of it, the benchmarks and the fuzz
# targets. Included from the top-level CMakeLists.txt, which provides
# ombrix_core and ombrix_sources().

option(OMBRIX_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

# Ring file, record protocol and binary trace record: everything a
# collector needs to read rings, and the writer side used by the extension.
ombrix_sources(OMBRIX_RING_SOURCES ring)
add_library(ombrix_ring STATIC ${OMBRIX_RING_SOURCES})
target_link_libraries(ombrix_ring PUBLIC ombrix_core) # mapguard

# What every tool links: the shared tool code and the collector's record ->
# JSON line and ring drain (also used by the shipper and the fuzz targets).
# ombrix_collect is its older name.
ombrix_sources(OMBRIX_TOOLS_SOURCES tools_lib collect)
add_library(ombrix_tools STATIC ${OMBRIX_TOOLS_SOURCES})
target_link_libraries(ombrix_tools PUBLIC ombrix_ring ombrix_core)
add_library(ombrix_collect ALIAS ombrix_tools)

add_executable(ombrix-collect tools/ombrix-collect.cc)
target_link_libraries(ombrix-collect PRIVATE ombrix_tools)

# The collector against hostile and truncated ring files.
add_test(NAME collector_cli
  COMMAND ${CMAKE_COMMAND} -E env OMBRIX_COLLECT=$<TARGET_FILE:ombrix-collect>
          OMBRIX_RING_MAKE=$<TARGET_FILE:ring_fixture>
          bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/collect/cli_test.sh)
add_executable(ring_fixture tests/core/ring_fixture.cc)
target_link_libraries(ring_fixture PRIVATE ombrix_ring)

# Benchmark (not a test): cmake --build <dir> --target ring_bench
add_executable(ring_bench EXCLUDE_FROM_ALL bench/ring_bench.cc)
target_link_libraries(ring_bench PRIVATE ombrix_tools)
# Benchmark (not a test): bench/stored_bench.sh, the trace line and record part
add_executable(stored_bench EXCLUDE_FROM_ALL bench/stored_bench.cc)
target_link_libraries(stored_bench PRIVATE ombrix_ring ombrix_core)

if(OMBRIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "OMBRIX_FUZZ=ON needs clang (CXX=clang++ CC=clang)")
  endif()
  # Coverage feedback for the code under test, not only the entry points.
  foreach(lib ombrix_core ombrix_ring ombrix_tools)
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  endforeach()
  foreach(target ring_read_fuzz trace_decode_fuzz)
    add_executable(${target} fuzz/${target}.cc)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${target} PRIVATE ombrix_tools)
  endforeach()
endif()
