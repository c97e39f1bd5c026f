# `cmake --install <dir> [--prefix P]` puts every command-line tool into
# P/bin. Included last, so every tool target is known. A tool that was not
# built (`cmake --build <dir> --target ombrix-ship ombrix-report` builds
# those two without the tests) is passed over instead of failing the install.
foreach(tool ombrix-collect ombrix-control ombrix-report ombrix-ship)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION bin OPTIONAL)
  endif()
endforeach()
