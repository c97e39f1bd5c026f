# Function profiler and control table: the engine-free parts are in
# ombrix_core (sources.txt, profiler_core); the operator's tool that writes
# the control file, its shell test and the benchmark.

add_executable(ombrix-control tools/ombrix-control.cc)
target_link_libraries(ombrix-control PRIVATE ombrix_tools)

# Reads a control file the way a PHP worker does; used by the tool's tests.
add_executable(control_probe tests/tools/control_probe.cc)
target_link_libraries(control_probe PRIVATE ombrix_core)

add_test(NAME control_tool
  COMMAND ${CMAKE_COMMAND} -E env OMBRIX_CONTROL=$<TARGET_FILE:ombrix-control>
          OMBRIX_CONTROL_PROBE=$<TARGET_FILE:control_probe>
          bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/control_tool_test.sh)

# Benchmark (not a test): bench/components_bench.sh
add_executable(components_bench EXCLUDE_FROM_ALL bench/components_bench.cc)
target_link_libraries(components_bench PRIVATE ombrix_core)
