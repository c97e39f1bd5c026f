# Reads sources.txt, the one list of source files both builds use.
#   ombrix_sources(VAR area...)  sets VAR to the absolute paths of the files
#                                of those areas, in the list's order; a
#                                pattern (tools/lib/*.cc) gives the files it
#                                matches, and the list is read again when
#                                such a folder changes.
set(OMBRIX_SOURCE_LIST ${CMAKE_CURRENT_LIST_DIR}/../sources.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OMBRIX_SOURCE_LIST})
file(STRINGS ${OMBRIX_SOURCE_LIST} OMBRIX_SOURCE_LINES REGEX "^[a-z_]+[ \t]+[^ \t]")
get_filename_component(OMBRIX_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

function(ombrix_sources var)
  set(files)
  foreach(area IN LISTS ARGN)
    set(found OFF)
    foreach(line IN LISTS OMBRIX_SOURCE_LINES)
      if(line MATCHES "^([a-z_]+)[ \t]+([^ \t]+)")
        if(CMAKE_MATCH_1 STREQUAL area)
          set(found ON)
          set(path ${CMAKE_MATCH_2})
          if(path MATCHES "[*?]")
            file(GLOB matched CONFIGURE_DEPENDS ${OMBRIX_SOURCE_ROOT}/${path})
            list(SORT matched)
            list(APPEND files ${matched})
          else()
            list(APPEND files ${OMBRIX_SOURCE_ROOT}/${path})
          endif()
        endif()
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "sources.txt has no area '${area}'")
    endif()
  endforeach()
  set(${var} ${files} PARENT_SCOPE)
endfunction()
