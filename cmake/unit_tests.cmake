# Unit tests picked up by folder: every tests/<folder>/*_test.cc is in the
# binary <folder>_tests (tests/core: by area, below), so a new test file
# needs no registering. Folders with optional libraries have their rules in their
# area's file (tests/report: cmake/report.cmake, tests/ship:
# cmake/ship.cmake); any other folder's binary links every library built.
# Included after the areas, so that their libraries are known.

# tests/core is split by area, by the file names' beginnings (first match
# wins); every other tests/core/*_test.cc, a new one too, is in core_tests.
set(OMBRIX_CORE_TEST_BINARIES
  "ring_process_tests: ring_stress_ ring_attach_"
  "ring_tests: ring_ binrec_ trace_fields_"
  "health_tests: health_"
  "tracefile_tests: tracefile_"
  "hooks_core_tests: path_abbrev_ query_log_ http_log_ text_cut_ arena_"
  "profiler_core_tests: classify_ components_ control_ profile_decision_")
file(GLOB OMBRIX_CORE_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/core/*_test.cc)
list(SORT OMBRIX_CORE_TESTS)
set(OMBRIX_CORE_TEST_NAMES core_tests)
set(OMBRIX_TESTS_OF_core_tests)
foreach(entry IN LISTS OMBRIX_CORE_TEST_BINARIES)
  string(REGEX MATCH "^[a-z_]+" binary "${entry}")
  list(APPEND OMBRIX_CORE_TEST_NAMES ${binary})
  set(OMBRIX_TESTS_OF_${binary})
endforeach()
foreach(file IN LISTS OMBRIX_CORE_TESTS)
  get_filename_component(name ${file} NAME)
  set(into core_tests)
  foreach(entry IN LISTS OMBRIX_CORE_TEST_BINARIES)
    string(REGEX MATCH "^[a-z_]+" binary "${entry}")
    string(REGEX REPLACE "^[a-z_]+:[ ]*" "" prefixes "${entry}")
    separate_arguments(prefixes)
    foreach(prefix IN LISTS prefixes)
      string(FIND "${name}" "${prefix}" at)
      if(at EQUAL 0)
        set(into ${binary})
        break()
      endif()
    endforeach()
    if(NOT into STREQUAL core_tests)
      break()
    endif()
  endforeach()
  list(APPEND OMBRIX_TESTS_OF_${into} ${file})
endforeach()
foreach(binary IN LISTS OMBRIX_CORE_TEST_NAMES)
  if(OMBRIX_TESTS_OF_${binary})
    ombrix_unit_test(${binary} ${OMBRIX_TESTS_OF_${binary}})
  endif()
  if(TARGET ${binary})
    target_link_libraries(${binary} PRIVATE ombrix_tools ombrix_health ombrix_tracefile)
  endif()
endforeach()

set(OMBRIX_TESTS_BY_AREA core report ship)
file(GLOB OMBRIX_TEST_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*/*_test.cc)
set(OMBRIX_TEST_FOLDERS)
foreach(file IN LISTS OMBRIX_TEST_FILES)
  get_filename_component(folder ${file} DIRECTORY)
  get_filename_component(folder ${folder} NAME)
  list(APPEND OMBRIX_TEST_FOLDERS ${folder})
endforeach()
list(REMOVE_DUPLICATES OMBRIX_TEST_FOLDERS)
list(REMOVE_ITEM OMBRIX_TEST_FOLDERS ${OMBRIX_TESTS_BY_AREA})
foreach(folder IN LISTS OMBRIX_TEST_FOLDERS)
  ombrix_unit_tests_in(${folder}_tests tests/${folder})
  if(TARGET ${folder}_tests)
    foreach(lib ombrix_tools ombrix_health ombrix_tracefile ombrix_report ombrix_clickhouse
                ombrix_report_clickhouse ombrix_ship)
      if(TARGET ${lib})
        target_link_libraries(${folder}_tests PRIVATE ${lib})
      endif()
    endforeach()
  endif()
endforeach()
