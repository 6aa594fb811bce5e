# cmake -DTOOLS_DIR=... -DCOMMAND=... -DNM=... -DREADELF=... -P check_public_only.cmake
#
# Fails when a source under TOOLS_DIR includes a header of the library's
# inside (src/: api, mux, read, edit, probe, platform, base), when the
# command defines any symbol of the library's namespace ts188 (the static
# core linked in), or when it does not need the shared library at run time.
file(GLOB_RECURSE sources ${TOOLS_DIR}/*.cpp ${TOOLS_DIR}/*.h)
set(wrong "")
foreach(source ${sources})
  file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${lines})
    if(line MATCHES "[\"<](src/)?(api|mux|read|edit|probe|platform|base)/")
      string(APPEND wrong "\n  ${source}: ${line}")
    endif()
  endforeach()
endforeach()
if(wrong)
  message(FATAL_ERROR "tools/ includes the library's inside:${wrong}")
endif()
list(LENGTH sources count)

execute_process(COMMAND ${NM} -C --defined-only ${COMMAND} OUTPUT_VARIABLE symbols
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${COMMAND}")
endif()
string(REGEX MATCHALL "[^\n]*[^A-Za-z0-9_]ts188::[^\n]*" core "${symbols}")
if(core)
  list(LENGTH core n)
  list(SUBLIST core 0 5 some)
  string(REPLACE ";" "\n  " some "${some}")
  message(FATAL_ERROR "the command defines ${n} symbols of the library's core, e.g.\n  ${some}")
endif()

execute_process(COMMAND ${READELF} -d ${COMMAND} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT dynamic MATCHES "NEEDED[^\n]*libts188\\.so")
  message(FATAL_ERROR "the command does not load libts188.so:\n${dynamic}")
endif()
message(STATUS "tools/: ${count} sources, no include from src/; the command links libts188.so only")
