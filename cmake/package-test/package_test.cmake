# Tests of what users install, run by ctest:
#   MODE=install  cmake --install into a temporary prefix, then a host that
#                 uses find_package(ts188) is configured, built and run, and
#                 so are the two hosts of examples/ (SOURCE_DIR: the sources);
#   MODE=deb      cpack -G DEB; the package's contents are listed and checked,
#                 and the host builds and runs against its extracted tree.
# EXPECTED lists the package's paths, separated by |. BUILD_DIR is the
# project's build, WORK a scratch folder, SKIP_DIR where a
# skipped test leaves its reason for the run's count of skips.
cmake_minimum_required(VERSION 3.20)
set(host_source "${CMAKE_CURRENT_LIST_DIR}/host")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# Configures, builds and runs the host against the ts188 found under `prefix`.
function(build_and_run_host prefix name)
  set(build "${WORK}/${name}")
  run(${CMAKE_COMMAND} -S "${host_source}" -B "${build}" "-DCMAKE_PREFIX_PATH=${prefix}"
      "-DCMAKE_CXX_COMPILER=${CXX}")
  run(${CMAKE_COMMAND} --build "${build}")
  run("${build}/app" "${WORK}/${name}.ts")
  if(NOT out MATCHES "host: 1 video sample")
    message(FATAL_ERROR "the host against ${prefix} printed: ${out}")
  endif()
  message(STATUS "${name}: ${out}")
endfunction()

# Builds examples/ against the ts188 under `prefix`: a clip piped into live
# HLS with the clock on the media time, then a stretch of its recording cut.
function(build_and_run_examples prefix)
  set(build "${WORK}/examples")
  run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/examples" -B "${build}" "-DCMAKE_PREFIX_PATH=${prefix}"
      "-DCMAKE_CXX_COMPILER=${CXX}")
  run(${CMAKE_COMMAND} --build "${build}")
  set(hls "${WORK}/hls")
  file(MAKE_DIRECTORY "${hls}")
  execute_process(COMMAND "${build}/live_pipe_hls" "${hls}" 127.0.0.1:8080 --media-time
                  INPUT_FILE "${SOURCE_DIR}/testdata/clip_h264.h264"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "100 frames" OR
     NOT out MATCHES "segment 1: [^\n]*cam1\.ts, [0-9.]+ s, starts with a key frame" OR
     NOT out MATCHES ", the last, listed in")
    message(FATAL_ERROR "live_pipe_hls (${rc}): ${out}${err}")
  endif()
  file(READ "${hls}/live.m3u8" playlist)
  if(NOT playlist MATCHES "http://127.0.0.1:8080/cam1.ts" OR NOT playlist MATCHES "#EXT-X-ENDLIST")
    message(FATAL_ERROR "live_pipe_hls wrote the playlist:\n${playlist}")
  endif()
  run("${build}/clip_export" "${hls}/rec.ts" "${WORK}/clip.ts" 1.5 3.0)
  if(NOT out MATCHES "from 1\\.[0-9]+ s \\(key frame\\)" OR NOT out MATCHES "H\\.264 \\(indexed\\)")
    message(FATAL_ERROR "clip_export printed: ${out}")
  endif()
  message(STATUS "examples: ${out}")
endfunction()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

if(MODE STREQUAL "install")
  set(prefix "${WORK}/prefix")
  run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
  file(GLOB_RECURSE config "${prefix}/*/ts188Config.cmake" "${prefix}/*/ts188ConfigVersion.cmake")
  list(LENGTH config n)
  if(NOT n EQUAL 2)
    message(FATAL_ERROR "ts188Config.cmake and ts188ConfigVersion.cmake not installed: ${config}")
  endif()
  build_and_run_host("${prefix}" host-install)
  file(GLOB page "${prefix}/share/man/man1/ts188.1")
  if(NOT page)
    message(FATAL_ERROR "the manual page is not installed under ${prefix}/share/man/man1")
  endif()
  build_and_run_examples("${prefix}")
elseif(MODE STREQUAL "deb")
  find_program(DPKG_DEB dpkg-deb)
  if(NOT DPKG_DEB)
    set(reason "needs dpkg-deb: apt-get install dpkg")
    file(WRITE "${SKIP_DIR}/package.DebianPackage.txt" "package.DebianPackage\n${reason}\n")
    message("${reason}")  # ctest reads this line as the skip
    return()
  endif()
  run(${CPACK} -G DEB --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK}/deb")
  file(GLOB deb "${WORK}/deb/*.deb")
  list(LENGTH deb n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "cpack made no single .deb: ${deb}")
  endif()
  run(${DPKG_DEB} -c "${deb}")
  string(REPLACE "|" ";" expected "${EXPECTED}")
  foreach(path IN LISTS expected)
    string(REGEX REPLACE "([.+])" "\\\\\\1" pattern "${path}")
    if(NOT out MATCHES " \\./${pattern}( |\n)")
      message(FATAL_ERROR "${path} is not in the package:\n${out}")
    endif()
  endforeach()
  run(${DPKG_DEB} -x "${deb}" "${WORK}/root")
  run("${WORK}/root/usr/bin/ts188" --version)
  if(NOT out STREQUAL "ts188 ${VERSION}\n")
    message(FATAL_ERROR "the packaged command says: ${out}")
  endif()
  build_and_run_host("${WORK}/root/usr" host-deb)
else()
  message(FATAL_ERROR "MODE must be install or deb")
endif()
