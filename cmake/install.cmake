# `cmake --install <dir> [--prefix P]` puts every command-line tool into
# P/bin. Included last, so every tool target is known.
foreach(tool ombrix-collect ombrix-control ombrix-report ombrix-ship)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION bin)
  endif()
endforeach()
