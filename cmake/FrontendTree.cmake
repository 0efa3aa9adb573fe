# Mirrors the web interface's sources into the build folder (cmake -P, with SOURCE,
# TREE, STAMP), where its node_modules live, so that no build writes into the
# source tree. Only changed files are copied and files gone from the source are
# removed. STAMP is rewritten only when a file the site is built from changed, so
# an edit to a unit test alone does not rebuild the site.
set(site_changed FALSE)

function(note_change relative)
  if(NOT relative MATCHES "\\.test\\.ts$")
    set(site_changed TRUE PARENT_SCOPE)
  endif()
endfunction()

set(wanted)
file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE ${SOURCE} ${SOURCE}/src/* ${SOURCE}/static/*)
list(APPEND sources svelte.config.js vite.config.ts tsconfig.json)
foreach(relative ${sources})
  list(APPEND wanted ${relative})
  set(from ${SOURCE}/${relative})
  set(to ${TREE}/${relative})
  if(EXISTS ${to})
    file(SHA256 ${from} a)
    file(SHA256 ${to} b)
    if(a STREQUAL b)
      continue()
    endif()
  endif()
  get_filename_component(dir ${to} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(COPY_FILE ${from} ${to})
  note_change(${relative})
endforeach()

file(GLOB_RECURSE present LIST_DIRECTORIES false RELATIVE ${TREE} ${TREE}/src/* ${TREE}/static/*)
foreach(relative ${present})
  list(FIND wanted ${relative} at)
  if(at EQUAL -1)
    file(REMOVE ${TREE}/${relative})
    note_change(${relative})
  endif()
endforeach()

if(site_changed OR NOT EXISTS ${STAMP})
  file(TOUCH ${STAMP})
endif()
