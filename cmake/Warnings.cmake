# Warnings are errors everywhere in our own code.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wno-unused-parameter -Werror)

# keldora_add_test(NAME [NO_MAIN] SOURCES... LIBS ...): one GoogleTest program; each test case
# runs as its own CTest test so they run in parallel, each in its own sandbox tree
# (tests/harness). NO_MAIN: the program brings its own main() (window tests create the
# application object there) instead of GoogleTest's.
function(keldora_add_test name)
    cmake_parse_arguments(T "NO_MAIN" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE keldora_testing ${T_LIBS} GTest::gtest)
    if(NOT T_NO_MAIN)
        target_link_libraries(${name} PRIVATE GTest::gtest_main)
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
