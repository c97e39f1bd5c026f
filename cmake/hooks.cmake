# Instrumentation hooks: the engine-free parts live in the core library and
# are unit-tested here; the engine side is built by config.m4.
target_sources(ombrix_core PRIVATE
  src/core/path_abbrev.cc
  src/core/query_log.cc
  src/core/http_log.cc
)

ombrix_unit_test(hooks_core_tests
  tests/core/path_abbrev_test.cc
  tests/core/query_log_test.cc
  tests/core/http_log_test.cc
  tests/core/text_cut_test.cc
  tests/core/arena_test.cc
)
