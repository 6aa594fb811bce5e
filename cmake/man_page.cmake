# cmake -DCOMMAND=ts188 -DTEMPLATE=docs/ts188.1.in -DOUT=ts188.1 -DVERSION=x.y.z -P man_page.cmake
#
# The manual page: the template's prose around the sections that the command
# prints from the declarations of its --help (ts188 --help-roff), so that the
# page and the help texts can't drift apart.
execute_process(COMMAND ${COMMAND} --help-roff OUTPUT_VARIABLE SECTIONS RESULT_VARIABLE status
                ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT SECTIONS MATCHES "^\\.SH COMMANDS\n")
  message(FATAL_ERROR "${COMMAND} --help-roff failed (${status}): ${err}")
endif()
string(REGEX REPLACE "\n$" "" SECTIONS "${SECTIONS}")
configure_file(${TEMPLATE} ${OUT} @ONLY)
