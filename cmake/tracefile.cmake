# The trace file: safe open, reopen after rotation, whole lines on a full
# disk; the file checks behind the operator warnings. Engine-free, with its
# unit tests.

set(OMBRIX_TRACEFILE_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

add_library(ombrix_tracefile STATIC
  ${OMBRIX_TRACEFILE_DIR}/src/core/tracefile.cc
)
target_include_directories(ombrix_tracefile PUBLIC ${OMBRIX_TRACEFILE_DIR})
target_link_libraries(ombrix_tracefile PUBLIC ombrix_core) # filecheck

ombrix_unit_test(tracefile_tests ${OMBRIX_TRACEFILE_DIR}/tests/core/tracefile_test.cc)
target_link_libraries(tracefile_tests PRIVATE ombrix_tracefile)
