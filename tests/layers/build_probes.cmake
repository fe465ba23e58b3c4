cmake_minimum_required(VERSION 3.25)

# Builds the probe targets of this folder: each upward probe must fail because its header is not
# found from its folder's view, and the allowed one must build.
include(${PROBES})
foreach(probe IN LISTS upward)
    string(REPLACE "=" ";" probe "${probe}")
    list(GET probe 0 target)
    list(GET probe 1 folder)
    list(GET probe 2 header)
    if(NOT EXISTS "${SOURCE_DIR}/${header}")
        message(FATAL_ERROR "${target}: ${header} is no longer in the tree; give the probe another header above ${folder}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(result EQUAL 0)
        message(FATAL_ERROR "${target}: ${folder} can include ${header}, which stands above it")
    endif()
    string(FIND "${output}" "${header}" named)
    if(named EQUAL -1 OR NOT output MATCHES "No such file or directory|file not found")
        message(FATAL_ERROR "${target} failed, but not for want of ${header}:\n${output}")
    endif()
    message(STATUS "${folder} cannot include ${header}")
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${allowed}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${allowed} does not build from its folder's view:\n${output}")
endif()
