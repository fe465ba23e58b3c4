cmake_minimum_required(VERSION 3.25)

# Configures one small tree per case against the real layer table: each breach must stop the
# configure step with a message naming the file or target, the include or link, and the rule; the
# clean tree must configure, with include views that hold what the table gives and nothing more.

# The tree every case starts from: a header in each folder the cases use.
set(base_files
    "base/text/utf8.h="
    "platform/system/files.h="
    "common/cpp/log.h=#include \"platform/system/files.h\"\n"
    "net/socket.h=#include \"common/cpp/log.h\"\n"
    "net/ssdp/discovery.h=#include \"net/socket.h\"\n"
    "client/ui/controls.h="
    "contacts/core/database.h="
    "scripts/tool.h=")

# name | files (path=content, separated by "|") | expected text, or "" for a clean configure
set(cases
    "upward include"
    "common/cpp/log.cpp=#include \"client/ui/controls.h\"\n"
    "common/cpp/log.cpp: #include \"client/ui/controls.h\" uses client/ui, but common/cpp may use"

    "climbing out of the folder"
    "contacts/core/database.cpp=#include \"../../client/ui/controls.h\"\n"
    "contacts/core/database.cpp: #include \"../../client/ui/controls.h\" climbs out of its folder"

    "climbing out to an allowed folder"
    "net/ssdp/discovery.cpp=  #  include \"../socket.h\"\n"
    "net/ssdp/discovery.cpp: #include \"../socket.h\" climbs out of its folder"

    "beside the file into a folder above"
    "net/socket.cpp=#include \"ssdp/discovery.h\"\n"
    "net/socket.cpp: #include \"ssdp/discovery.h\" uses net/ssdp, but net may use"

    "a folder without a row"
    "common/cpp/log.cpp=#include \"scripts/tool.h\"\n"
    "common/cpp/log.cpp: #include \"scripts/tool.h\" reaches scripts/tool.h, which lies in no folder"

    "upward link through an alias"
    "common/cpp/CMakeLists.txt=add_library(keldora_base INTERFACE)\ntarget_link_libraries(keldora_base INTERFACE keldora::ui)\n|client/ui/CMakeLists.txt=add_library(keldora_ui INTERFACE)\nadd_library(keldora::ui ALIAS keldora_ui)\n"
    "target keldora_base (common/cpp) links keldora::ui (client/ui), but common/cpp may use"

    "target in a folder without a row"
    "scripts/CMakeLists.txt=add_library(tool INTERFACE)\n"
    "target tool is defined in scripts/, which has no row in the layer table"

    "clean tree"
    "net/ssdp/discovery.cpp=#include \"discovery.h\"\n#include \"net/socket.h\"\n#include \"common/cpp/log.h\"\n#include \"platform/system/files.h\"\n#include \"nlohmann/json.hpp\"\n#include \"moc_discovery.cpp\"\n|net/ssdp/CMakeLists.txt=add_library(keldora_ssdp INTERFACE)\ntarget_link_libraries(keldora_ssdp INTERFACE keldora_net keldora_base)\n|net/CMakeLists.txt=add_library(keldora_net INTERFACE)\ntarget_link_libraries(keldora_net INTERFACE keldora_base)\n|common/cpp/CMakeLists.txt=add_library(keldora_base INTERFACE)\n"
    "")

function(write_files root entries)
    foreach(entry IN LISTS entries)
        string(FIND "${entry}" "=" at)
        string(SUBSTRING "${entry}" 0 ${at} path)
        math(EXPR at "${at} + 1")
        string(SUBSTRING "${entry}" ${at} -1 content)
        file(WRITE "${root}/${path}" "${content}")
    endforeach()
endfunction()

set(failures "")
list(LENGTH cases count)
math(EXPR last "${count} - 1")
foreach(at RANGE 0 ${last} 3)
    math(EXPR files_at "${at} + 1")
    math(EXPR expected_at "${at} + 2")
    list(GET cases ${at} name)
    list(GET cases ${files_at} files)
    list(GET cases ${expected_at} expected)
    string(REPLACE " " "_" dir "${name}")
    set(src "${WORK}/${dir}/src")
    set(bin "${WORK}/${dir}/bin")
    file(REMOVE_RECURSE "${WORK}/${dir}")
    write_files("${src}" "${base_files}")
    string(REPLACE "|" ";" files "${files}")
    write_files("${src}" "${files}")
    set(subdirs "")
    foreach(entry IN LISTS files)
        if(entry MATCHES "^([^=]+)/CMakeLists.txt=")
            string(APPEND subdirs "add_subdirectory(${CMAKE_MATCH_1})\n")
        endif()
    endforeach()
    file(WRITE "${src}/CMakeLists.txt"
         "cmake_minimum_required(VERSION 3.25)\nproject(layer_case LANGUAGES NONE)\n"
         "include(${LAYERS})\n${subdirs}keldora_layers_finish()\n")
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${src} -B ${bin} -G ${GENERATOR}
                            -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    string(REGEX REPLACE "[ \t\r\n]+" " " flat "${output}")
    if(expected STREQUAL "")
        if(NOT result EQUAL 0)
            list(APPEND failures "${name}: the configure step failed:\n${output}")
        endif()
    elseif(result EQUAL 0)
        list(APPEND failures "${name}: configured without complaint")
    else()
        string(FIND "${flat}" "${expected}" found)
        if(found EQUAL -1)
            list(APPEND failures "${name}: expected \"${expected}\" in:\n${output}")
        endif()
    endif()
endforeach()

# The views of the clean tree: net/ssdp sees net's own files and what net may use; net does not
# see net/ssdp, and neither sees the windows.
set(views "${WORK}/clean_tree/bin/layers")
foreach(path net_ssdp/net/socket.h net_ssdp/net/ssdp/discovery.h net_ssdp/common/cpp/log.h
             net_ssdp/platform/system/files.h net/net/socket.h)
    if(NOT EXISTS "${views}/${path}")
        list(APPEND failures "clean tree: the view lacks ${path}")
    endif()
endforeach()
foreach(path net/net/ssdp net_ssdp/client net_ssdp/contacts common_cpp/net)
    if(EXISTS "${views}/${path}")
        list(APPEND failures "clean tree: the view holds ${path}")
    endif()
endforeach()

if(failures)
    list(JOIN failures "\n" text)
    message(FATAL_ERROR "${text}")
endif()
