# `cmake --install <dir> [--prefix P]` puts every command-line tool into
# P/bin. Included last, so every tool target is known. A tool that was not
# built (`cmake --build <dir> --target ombrix-ship ombrix-report` builds
# those two) is passed over instead of failing the install.
#
# The same tools, with the same features, as the phpize build's `make
# install` for the same libraries. Both builds write what they installed, and
# with which features, into P/share/ombrix/tools.features, and both say so
# loudly (scripts/tools-features.sh) when a tool there came from a build
# with other features.
set(OMBRIX_INSTALLED_TOOLS)
foreach(tool ombrix-collect ombrix-control ombrix-report ombrix-ship)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION bin OPTIONAL)
    # Where the tool is built: installed (and recorded) only if it is there.
    list(APPEND OMBRIX_INSTALLED_TOOLS "$<TARGET_FILE:${tool}>")
  endif()
endforeach()
get_property(OMBRIX_FEATURES GLOBAL PROPERTY OMBRIX_TOOL_FEATURES)
string(REPLACE ";" "," OMBRIX_FEATURES "${OMBRIX_FEATURES}")
install(CODE "
  set(tools)
  foreach(built ${OMBRIX_INSTALLED_TOOLS})
    if(EXISTS \"\${built}\")
      get_filename_component(name \"\${built}\" NAME)
      list(APPEND tools \${name})
    endif()
  endforeach()
  list(JOIN tools \" \" tools)
  execute_process(COMMAND bash \"${CMAKE_CURRENT_SOURCE_DIR}/scripts/tools-features.sh\"
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/ombrix/tools.features\" cmake
      \"\${tools}\" \"${OMBRIX_FEATURES}\" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR \"could not write \${CMAKE_INSTALL_PREFIX}/share/ombrix/tools.features\")
  endif()
")
