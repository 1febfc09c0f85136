# Lays out the page as the executable serves it: index.html, start.js and
# styles.css as they are, and main.js joined from the modules of ui/js in the
# order ui/js/modules.txt gives, each under a line naming its file.
# Script mode: cmake -DSOURCE=<app/ui> -DOUTPUT=<folder> -P page.cmake
# A file is rewritten only on change, so that an unchanged page does not
# re-embed.
function(write_if_changed path content)
  if(EXISTS ${path})
    file(READ ${path} previous)
    if(previous STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${path} "${content}")
endfunction()

foreach(name index.html start.js styles.css)
  file(READ ${SOURCE}/${name} content)
  write_if_changed(${OUTPUT}/${name} "${content}")
endforeach()

file(STRINGS ${SOURCE}/js/modules.txt modules REGEX "^[^#]")
set(script "// Joined at build time from app/ui/js (modules.txt gives the order).\n'use strict';\n")
foreach(module ${modules})
  file(READ ${SOURCE}/js/${module} content)
  string(APPEND script "\n// ---- ${module}\n${content}")
endforeach()
write_if_changed(${OUTPUT}/main.js "${script}")
