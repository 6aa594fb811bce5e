# cmake -DPAGE=ts188.1 -DSKIP_DIR=... -P man_check.cmake
#
# The manual page renders without a warning (groff's -ww: every warning).
find_program(GROFF groff)
if(NOT GROFF)
  set(reason "needs groff: apt-get install groff")
  if(SKIP_DIR)
    file(WRITE "${SKIP_DIR}/docs.ManPageRenders.txt" "docs.ManPageRenders\n${reason}\n")
  endif()
  message("${reason}")  # ctest reads this line as the skip
  return()
endif()
# Plain text (no overstriking) for the look at its parts below.
execute_process(COMMAND ${GROFF} -man -Tutf8 -ww -P-cbou ${PAGE} OUTPUT_VARIABLE text ERROR_VARIABLE err
                RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "groff -man -ww on ${PAGE} (${status}):\n${err}")
endif()
# The generated sections are there: every command, an option, an exit status
# of one command's own.
foreach(part "NAME" "COMMANDS" "EXIT STATUS" "cut" "info" "mux" "probe" "segment" "130")
  string(FIND "${text}" "${part}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the rendered page has no '${part}':\n${text}")
  endif()
endforeach()
message(STATUS "${PAGE}: rendered without warnings")
