# The trace file: safe open, reopen after rotation, whole lines on a full
# disk. Engine-free; its unit tests are in core_tests (cmake/unit_tests.cmake).
ombrix_sources(OMBRIX_TRACEFILE_SOURCES tracefile)
add_library(ombrix_tracefile STATIC ${OMBRIX_TRACEFILE_SOURCES})
target_link_libraries(ombrix_tracefile PUBLIC ombrix_core) # filecheck
