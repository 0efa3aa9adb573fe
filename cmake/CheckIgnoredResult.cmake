# Run by ctest: a call whose Result is dropped must not compile under the
# project's flags, while the same call looked at (or cast to void) must. The
# second half keeps the first from passing on an unrelated error.
# Arguments: -DCXX=<compiler> -DFLAGS=<space-separated> -DSOURCE_DIR=<root> -DWORK_DIR=<dir>
separate_arguments(FLAGS UNIX_COMMAND "${FLAGS}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(source "${WORK_DIR}/ignored_result.cpp")
file(WRITE "${source}" [=[
#include "core/util/result.h"
enum class Error { failed };
vornelic::Result<int, Error> produce() { return vornelic::fail(Error::failed); }
int main() {
#ifdef DROP_RESULT
  produce();
#else
  (void)produce();
#endif
}
]=])
foreach(variant kept dropped)
  set(defines "")
  if(variant STREQUAL "dropped")
    set(defines -DDROP_RESULT)
  endif()
  execute_process(COMMAND "${CXX}" ${FLAGS} ${defines} -I "${SOURCE_DIR}" -fsyntax-only "${source}"
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  if(variant STREQUAL "kept" AND NOT rc EQUAL 0)
    message(FATAL_ERROR "the used result does not compile:\n${err}")
  endif()
  if(variant STREQUAL "dropped")
    if(rc EQUAL 0)
      message(FATAL_ERROR "a dropped Result compiles")
    endif()
    if(NOT err MATCHES "unused-result")
      message(FATAL_ERROR "a dropped Result fails for another reason:\n${err}")
    endif()
  endif()
endforeach()
