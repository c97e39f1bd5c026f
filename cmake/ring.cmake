# Shared-memory ring: the engine-free ring library, the collector, their
# tests, the benchmark and the fuzz targets. Included from the top-level
# CMakeLists.txt, which provides ombrix_core and ombrix_unit_test().

set(OMBRIX_RING_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

option(OMBRIX_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

# Ring file, record protocol and binary trace record: everything a
# collector needs to read rings, and the writer side used by the extension.
add_library(ombrix_ring STATIC
  ${OMBRIX_RING_DIR}/src/core/ring.cc
  ${OMBRIX_RING_DIR}/src/core/binrec.cc
)
target_include_directories(ombrix_ring PUBLIC ${OMBRIX_RING_DIR})
target_link_libraries(ombrix_ring PUBLIC ombrix_core) # mapguard

# Trace record -> JSON line, shared by the collector, its tests and the
# fuzz target.
add_library(ombrix_collect STATIC
  ${OMBRIX_RING_DIR}/tools/collect_render.cc
  ${OMBRIX_RING_DIR}/tools/collect_drain.cc
)
target_include_directories(ombrix_collect PUBLIC ${OMBRIX_RING_DIR})
target_link_libraries(ombrix_collect PUBLIC ombrix_ring ombrix_core)

add_executable(ombrix-collect ${OMBRIX_RING_DIR}/tools/ombrix-collect.cc)
target_link_libraries(ombrix-collect PRIVATE ombrix_collect)

ombrix_unit_test(ring_tests
  ${OMBRIX_RING_DIR}/tests/core/ring_protocol_test.cc
  ${OMBRIX_RING_DIR}/tests/core/ring_file_test.cc
  ${OMBRIX_RING_DIR}/tests/core/ring_share_test.cc
  ${OMBRIX_RING_DIR}/tests/core/binrec_test.cc
  ${OMBRIX_RING_DIR}/tests/core/collect_render_test.cc
  ${OMBRIX_RING_DIR}/tests/core/trace_fields_test.cc
  ${OMBRIX_RING_DIR}/tests/core/collect_drain_test.cc
)
target_link_libraries(ring_tests PRIVATE ombrix_collect)

# Many processes at once: forked writers against one reader, and a crowd
# attaching one per-user ring.
ombrix_unit_test(ring_process_tests
  ${OMBRIX_RING_DIR}/tests/core/ring_stress_test.cc
  ${OMBRIX_RING_DIR}/tests/core/ring_attach_test.cc
)
target_link_libraries(ring_process_tests PRIVATE ombrix_ring)

# The collector against hostile and truncated ring files.
add_test(NAME collector_cli
  COMMAND ${CMAKE_COMMAND} -E env OMBRIX_COLLECT=$<TARGET_FILE:ombrix-collect>
          OMBRIX_RING_MAKE=$<TARGET_FILE:ring_fixture>
          bash ${OMBRIX_RING_DIR}/tests/support/collector_cli_test.sh)
add_executable(ring_fixture ${OMBRIX_RING_DIR}/tests/core/ring_fixture.cc)
target_link_libraries(ring_fixture PRIVATE ombrix_ring)

# Benchmark (not a test): cmake --build <dir> --target ring_bench
add_executable(ring_bench EXCLUDE_FROM_ALL ${OMBRIX_RING_DIR}/bench/ring_bench.cc)
target_link_libraries(ring_bench PRIVATE ombrix_collect)
# Benchmark (not a test): bench/stored_bench.sh, the trace line and record part
add_executable(stored_bench EXCLUDE_FROM_ALL ${OMBRIX_RING_DIR}/bench/stored_bench.cc)
target_link_libraries(stored_bench PRIVATE ombrix_ring ombrix_core)

if(OMBRIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "OMBRIX_FUZZ=ON needs clang (CXX=clang++ CC=clang)")
  endif()
  # Coverage feedback for the code under test, not only the entry points.
  foreach(lib ombrix_core ombrix_ring ombrix_collect)
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  endforeach()
  foreach(target ring_read_fuzz trace_decode_fuzz)
    add_executable(${target} ${OMBRIX_RING_DIR}/fuzz/${target}.cc)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${target} PRIVATE ombrix_collect)
  endforeach()
endif()
