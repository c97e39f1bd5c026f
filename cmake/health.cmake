# Crash recovery: the health file and the fatal-signal handler (engine-free),
# their unit tests and the crowd of crashing processes. Included from the
# top-level CMakeLists.txt, which provides ombrix_core (path expansion).

set(OMBRIX_HEALTH_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

add_library(ombrix_health STATIC ${OMBRIX_HEALTH_DIR}/src/core/health.cc)
target_include_directories(ombrix_health PUBLIC ${OMBRIX_HEALTH_DIR})
target_link_libraries(ombrix_health PUBLIC ombrix_core)

ombrix_unit_test(health_tests
  ${OMBRIX_HEALTH_DIR}/tests/core/health_file_test.cc
  ${OMBRIX_HEALTH_DIR}/tests/core/health_crash_test.cc
  ${OMBRIX_HEALTH_DIR}/tests/core/health_cut_test.cc
)
# The cut tests crash a process inside a ring write.
target_link_libraries(health_tests PRIVATE ombrix_health ombrix_ring)
