# Function profiler and control table: the engine-free parts live in the
# core library and are unit-tested here; the engine side is built by
# config.m4. Included from the top-level CMakeLists.txt.
target_sources(ombrix_core PRIVATE
  src/core/control.cc
  src/core/classify.cc
  src/core/components.cc
  src/core/profile_decision.cc
)

ombrix_unit_test(profiler_core_tests
  tests/core/classify_test.cc
  tests/core/components_test.cc
  tests/core/control_test.cc
  tests/core/profile_decision_test.cc
)
