# Builds each of TARGETS in BUILD_DIR and fails unless every build fails
# with the library's strand layout error (and not for another reason).
foreach(target IN LISTS TARGETS)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(status EQUAL 0)
    message(FATAL_ERROR "${target} compiled with another strand layout than the library's")
  endif()
  if(NOT out MATCHES "Boost.Asio strand layout differs from the vxprobe library's")
    message(FATAL_ERROR "${target} failed, but not for its strand layout:\n${out}")
  endif()
  message(STATUS "${target}: refused for its strand layout")
endforeach()
