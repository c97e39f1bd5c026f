# W3C trace context and the id generator (in ombrix_core): the benchmark and
# the fuzz target. Included from the top-level CMakeLists.txt after
# cmake/ring.cmake, which declares OMBRIX_FUZZ and instruments ombrix_core
# for it; the unit tests are in core_tests (cmake/unit_tests.cmake).

# Benchmark (not a test): bench/tracecontext_bench.sh
add_executable(tracecontext_bench EXCLUDE_FROM_ALL bench/tracecontext_bench.cc)
target_link_libraries(tracecontext_bench PRIVATE ombrix_core)

# scripts/fuzz.sh [SECONDS] builds and runs it.
if(OMBRIX_FUZZ)
  add_executable(tracecontext_fuzz fuzz/tracecontext_fuzz.cc)
  target_compile_options(tracecontext_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(tracecontext_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(tracecontext_fuzz PRIVATE ombrix_core)
endif()
