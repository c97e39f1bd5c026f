# Crash recovery: the health file and the fatal-signal handler (engine-free).
# Its unit tests (tests/core/health_*_test.cc) crash processes inside a ring
# write; they are in core_tests (cmake/unit_tests.cmake).
ombrix_sources(OMBRIX_HEALTH_SOURCES health)
add_library(ombrix_health STATIC ${OMBRIX_HEALTH_SOURCES})
target_link_libraries(ombrix_health PUBLIC ombrix_core)
