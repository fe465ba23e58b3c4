# The layers of the tree, written once: each module folder and the folders it may use. A folder
# may use those it names and, through them, whatever they may use in turn (as a PUBLIC link passes
# its libraries on); never a folder above it. "*" sees the whole tree: the tests, the benchmarks
# and the fuzz targets. A folder that does not exist is skipped.
#
# Two things hold the rule:
# - Every target compiles against the include view of its folder (keldora_layer): a folder in the
#   build tree, layers/<module>, holding links to the module folders it may use and nothing else,
#   so includes stay by path from the root ("common/cpp/log.h") and an include from above is
#   "file not found".
# - At the end of the configure step (keldora_layers_finish) every quoted include in the module
#   folders and every link between the project's targets is checked against this table, and an
#   include that climbs out with "../" is refused. The message names the file, the include and
#   the rule.
set(KELDORA_LAYERS
    # The text rules everything calls. Uses nothing, not even the system layer.
    "base/text:"
    # The system as we use it.
    "platform/system:      base/text"
    "platform/registry:    platform/system"
    "platform/ipc:         platform/system"
    "platform/print:       platform/system"
    "platform/ghostscript: platform/system"
    "platform/telephony:   platform/registry platform/system"
    "platform/faxservice:  platform/registry platform/ghostscript platform/system"
    # The base library, and what the processes share about a fax and the block between them.
    "common/cpp:           base/text platform/registry platform/system"
    # The fax states come from the provider interface's own header in platform/faxservice.
    "common/fax:           common/cpp platform/faxservice"
    "common/bridge:        common/fax platform/ipc"
    # The user's passwords in the desktop's keyring (libsecret), for the programs that keep them.
    "common/secrets:       common/cpp"
    # Sockets, discovery, HTTP.
    "net:                  common/cpp"
    "net/ssdp:             net"
    "net/http:             net"
    # The client's libraries below its windows.
    "client/protocol:      common/fax net net/http"
    "client/faxdoc:        common/cpp"
    "client/spool:         client/protocol"
    "contacts/core:        common/cpp"
    # The window toolkit (Qt), below the client's and the contacts windows.
    "toolkit:              common/cpp"
    "contacts/ui:          toolkit contacts/core"
    "contacts/lib:         contacts/ui contacts/core"
    "client/ui:            toolkit client/protocol client/spool client/faxdoc contacts/lib"
    "client/app:           client/ui common/bridge common/secrets net/ssdp platform/faxservice"
    "                      platform/ipc platform/print platform/telephony"
    # The providers and the fax printer, each a program of its own.
    "callback:             common/bridge platform/telephony"
    "faxbridge:            common/bridge platform/faxservice"
    "faxprinter:           common/fax platform/ghostscript"
    # Command-line tools.
    "tools/bridge-request: common/bridge"
    "tools/deploykit:      tools/portlinker"
    "tools/faxdoc:         client/faxdoc"
    "tools/portlinker:     common/cpp"
    "tools/zorvcontacts:   contacts/core"
    "tools/zorvreg:        common/secrets"
    # The counterparts stand outside the client on purpose and share none of its code.
    "counterparts/server:"
    "tests: *"
    "bench: *"
    "fuzz:  *"
)

# Includes and links that still point upward, per folder pair, until the code they name has
# moved down. An entry lets its folder use the other one directly; it is not passed on to the
# folders that use it (their include views hold it all the same, so that its headers compile).
# Nothing else may go here: a new upward include is fixed, not listed.
set(KELDORA_LAYER_EXCEPTIONS
)

# ------------------------------------------------------------------------------------------------

set(_KELDORA_LAYER_ROOT "${PROJECT_SOURCE_DIR}")
set(_KELDORA_LAYER_VIEWS "${CMAKE_BINARY_DIR}/layers")
set(_KELDORA_LAYER_EXTENSIONS h hh hpp c cc cpp cxx inc ipp)

# Reads rows "folder: used folders"; a row that starts with blanks continues the one above.
function(_keldora_layer_parse rows prefix out_folders)
    set(folders "")
    set(current "")
    foreach(row IN LISTS rows)
        if(row MATCHES "^([^ \t:]+):(.*)$")
            set(current "${CMAKE_MATCH_1}")
            set(rest "${CMAKE_MATCH_2}")
            list(APPEND folders "${current}")
        elseif(row MATCHES "^[ \t]+(.*)$" AND current)
            set(rest "${CMAKE_MATCH_1}")
        else()
            message(FATAL_ERROR "cmake/Layers.cmake: unreadable row \"${row}\"")
        endif()
        string(REGEX MATCHALL "[^ \t]+" used "${rest}")
        set(${prefix}${current} ${${prefix}${current}} ${used})
        set(${prefix}${current} ${${prefix}${current}} PARENT_SCOPE)
    endforeach()
    list(REMOVE_DUPLICATES folders)
    set(${out_folders} "${folders}" PARENT_SCOPE)
endfunction()

_keldora_layer_parse("${KELDORA_LAYERS}" _KELDORA_USES_ _KELDORA_LAYER_FOLDERS)
_keldora_layer_parse("${KELDORA_LAYER_EXCEPTIONS}" _KELDORA_EXCEPT_ _KELDORA_EXCEPTION_FOLDERS)
foreach(_folder IN LISTS _KELDORA_EXCEPTION_FOLDERS)
    if(NOT _folder IN_LIST _KELDORA_LAYER_FOLDERS)
        message(FATAL_ERROR "cmake/Layers.cmake: the exception for ${_folder} names no folder of the table")
    endif()
endforeach()
set(_KELDORA_LAYER_EXISTING "")
foreach(_folder IN LISTS _KELDORA_LAYER_FOLDERS)
    if(IS_DIRECTORY "${_KELDORA_LAYER_ROOT}/${_folder}")
        list(APPEND _KELDORA_LAYER_EXISTING "${_folder}")
    endif()
endforeach()

# The views are made anew on every configure, so none keeps a link the table no longer gives.
file(REMOVE_RECURSE "${_KELDORA_LAYER_VIEWS}")
set_property(GLOBAL PROPERTY _KELDORA_LAYER_VIEWS_MADE "")

# Whether the path `path` is `folder` or lies below it (both relative to the root).
function(_keldora_layer_within path folder out)
    string(FIND "${path}/" "${folder}/" at)
    if(at EQUAL 0)
        set(${out} TRUE PARENT_SCOPE)
    else()
        set(${out} FALSE PARENT_SCOPE)
    endif()
endfunction()

# The table's folder a path (relative to the root) lies in: the longest one that holds it.
function(_keldora_layer_folder_of path out)
    set(best "")
    set(best_length 0)
    foreach(folder IN LISTS _KELDORA_LAYER_FOLDERS)
        _keldora_layer_within("${path}" "${folder}" inside)
        if(inside)
            string(LENGTH "${folder}" length)
            if(length GREATER best_length)
                set(best "${folder}")
                set(best_length ${length})
            endif()
        endif()
    endforeach()
    set(${out} "${best}" PARENT_SCOPE)
endfunction()

# Everything `folder` may use: its rows followed through, with the exceptions too when asked for
# (the include views need them, the rule itself does not pass them on).
function(_keldora_layer_closure folder with_exceptions out)
    set(seen "${folder}")
    set(queue "${folder}")
    while(queue)
        list(POP_FRONT queue current)
        set(next ${_KELDORA_USES_${current}})
        if(with_exceptions)
            list(APPEND next ${_KELDORA_EXCEPT_${current}})
        endif()
        foreach(used IN LISTS next)
            if(used STREQUAL "*")
                list(APPEND seen "*")  # everything; nothing further to follow
            elseif(NOT used IN_LIST seen)
                list(APPEND seen "${used}")
                list(APPEND queue "${used}")
            endif()
        endforeach()
    endwhile()
    set(${out} "${seen}" PARENT_SCOPE)
endfunction()

# Whether `folder` may use `used` directly; `rule` receives what it may use, for the message. An
# exception that allows it is noted, so that one nothing needs any more is found.
function(_keldora_layer_allows folder used out rule)
    get_property(known GLOBAL PROPERTY "_KELDORA_LAYER_RULE_${folder}" SET)
    if(NOT known)
        _keldora_layer_closure("${folder}" FALSE allowed)
        list(REMOVE_ITEM allowed "${folder}")
        list(REMOVE_DUPLICATES allowed)
        list(SORT allowed)
        set_property(GLOBAL PROPERTY "_KELDORA_LAYER_ALLOWED_${folder}" "${allowed}")
        list(JOIN allowed " " text)
        if(NOT text)
            set(text "nothing")
        endif()
        if(_KELDORA_EXCEPT_${folder})
            list(JOIN _KELDORA_EXCEPT_${folder} " " excepted)
            string(APPEND text " (and, by exception, ${excepted})")
        endif()
        set_property(GLOBAL PROPERTY "_KELDORA_LAYER_RULE_${folder}" "${folder} may use ${text}")
    endif()
    get_property(allowed GLOBAL PROPERTY "_KELDORA_LAYER_ALLOWED_${folder}")
    get_property(text GLOBAL PROPERTY "_KELDORA_LAYER_RULE_${folder}")
    set(${rule} "${text}" PARENT_SCOPE)
    if("*" IN_LIST allowed OR used IN_LIST allowed)
        set(${out} TRUE PARENT_SCOPE)
    elseif(used IN_LIST _KELDORA_EXCEPT_${folder})
        set_property(GLOBAL APPEND PROPERTY _KELDORA_LAYER_EXCEPTIONS_USED "${folder}:${used}")
        set(${out} TRUE PARENT_SCOPE)
    else()
        set(${out} FALSE PARENT_SCOPE)
    endif()
endfunction()

# Links `rel` of the source tree into `view`: the folder itself when no module of the table lies
# below it, else a folder of links to its entries, leaving out the modules below it.
function(_keldora_layer_link view rel)
    set(nested FALSE)
    foreach(folder IN LISTS _KELDORA_LAYER_EXISTING)
        _keldora_layer_within("${folder}" "${rel}" inside)
        if(inside AND NOT folder STREQUAL rel)
            set(nested TRUE)
        endif()
    endforeach()
    if(NOT nested)
        get_filename_component(parent "${view}/${rel}" DIRECTORY)
        file(MAKE_DIRECTORY "${parent}")
        file(CREATE_LINK "${_KELDORA_LAYER_ROOT}/${rel}" "${view}/${rel}" SYMBOLIC RESULT result)
        if(result)
            message(FATAL_ERROR "include view ${view}: cannot link ${rel}: ${result}")
        endif()
        return()
    endif()
    file(MAKE_DIRECTORY "${view}/${rel}")
    # CONFIGURE_DEPENDS: a file added here later reaches the view at the next build.
    file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS RELATIVE "${_KELDORA_LAYER_ROOT}"
         "${_KELDORA_LAYER_ROOT}/${rel}/*")
    foreach(child IN LISTS children)
        if(NOT child IN_LIST _KELDORA_LAYER_FOLDERS)
            _keldora_layer_link("${view}" "${child}")
        endif()
    endforeach()
endfunction()

# The include view of `folder` (made once per configure): its path in `out`.
function(_keldora_layer_view folder out)
    _keldora_layer_closure("${folder}" TRUE visible)
    if("*" IN_LIST visible)
        set(${out} "${_KELDORA_LAYER_ROOT}" PARENT_SCOPE)
        return()
    endif()
    string(REPLACE "/" "_" name "${folder}")
    set(view "${_KELDORA_LAYER_VIEWS}/${name}")
    set(${out} "${view}" PARENT_SCOPE)
    get_property(made GLOBAL PROPERTY _KELDORA_LAYER_VIEWS_MADE)
    if(folder IN_LIST made)
        return()
    endif()
    file(MAKE_DIRECTORY "${view}")
    foreach(used IN LISTS visible)
        if(used IN_LIST _KELDORA_LAYER_EXISTING)
            _keldora_layer_link("${view}" "${used}")
        endif()
    endforeach()
    set_property(GLOBAL APPEND PROPERTY _KELDORA_LAYER_VIEWS_MADE "${folder}")
endfunction()

# keldora_layer(<target> [FOLDER <folder>]): compiles <target> against the include view of its
# folder, by default the table's folder its CMakeLists.txt lies in. keldora_layers_finish() calls
# it for every target that has not had it; FOLDER is for a target that stands elsewhere.
function(keldora_layer target)
    cmake_parse_arguments(arg "" "FOLDER" "" ${ARGN})
    if(arg_FOLDER)
        set(folder "${arg_FOLDER}")
        if(NOT folder IN_LIST _KELDORA_LAYER_FOLDERS)
            message(FATAL_ERROR "keldora_layer(${target}): ${folder} is no folder of the layer table (cmake/Layers.cmake)")
        endif()
    else()
        get_target_property(dir ${target} SOURCE_DIR)
        file(RELATIVE_PATH rel "${_KELDORA_LAYER_ROOT}" "${dir}")
        _keldora_layer_folder_of("${rel}" folder)
        if(NOT folder)
            message(FATAL_ERROR "target ${target} is defined in ${rel}/, which has no row in the layer table (cmake/Layers.cmake)")
        endif()
    endif()
    set_property(TARGET ${target} PROPERTY KELDORA_LAYER "${folder}")
    _keldora_layer_view("${folder}" view)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
        target_include_directories(${target} PRIVATE "${view}")
    endif()
endfunction()

function(_keldora_layer_targets dir out)
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    foreach(sub IN LISTS subdirs)
        _keldora_layer_targets("${sub}" more)
        list(APPEND targets ${more})
    endforeach()
    set(${out} "${targets}" PARENT_SCOPE)
endfunction()

# The quoted includes of every file in the module folders, against the table. Appends the
# breaches to the list named `out`.
function(_keldora_layer_check_includes out)
    set(found "")
    set(globs "")
    foreach(folder IN LISTS _KELDORA_LAYER_EXISTING)
        foreach(ext IN LISTS _KELDORA_LAYER_EXTENSIONS)
            list(APPEND globs "${_KELDORA_LAYER_ROOT}/${folder}/*.${ext}")
        endforeach()
    endforeach()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${globs})
    list(REMOVE_DUPLICATES files)
    foreach(file IN LISTS files)
        file(RELATIVE_PATH name "${_KELDORA_LAYER_ROOT}" "${file}")
        _keldora_layer_folder_of("${name}" folder)
        get_filename_component(file_dir "${file}" DIRECTORY)
        file(STRINGS "${file}" lines ENCODING UTF-8
             REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
        foreach(line IN LISTS lines)
            string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" include "${line}")
            if(include MATCHES "(^|/)\\.\\.(/|$)")
                list(APPEND found "${name}: #include \"${include}\" climbs out of its folder; include by the path from the root")
                continue()
            endif()
            # Beside the including file first, as the compiler looks; else from the root.
            if(EXISTS "${file_dir}/${include}")
                file(RELATIVE_PATH target_name "${_KELDORA_LAYER_ROOT}" "${file_dir}/${include}")
            else()
                string(REGEX REPLACE "/.*$" "" top "${include}")
                if(include STREQUAL top OR NOT IS_DIRECTORY "${_KELDORA_LAYER_ROOT}/${top}")
                    continue()  # a generated file, or a library's header outside the tree
                endif()
                set(target_name "${include}")
            endif()
            _keldora_layer_folder_of("${target_name}" used)
            if(NOT used)
                list(APPEND found "${name}: #include \"${include}\" reaches ${target_name}, which lies in no folder of the layer table")
                continue()
            endif()
            if(used STREQUAL folder)
                continue()
            endif()
            _keldora_layer_allows("${folder}" "${used}" ok rule)
            if(NOT ok)
                list(APPEND found "${name}: #include \"${include}\" uses ${used}, but ${rule}")
            endif()
        endforeach()
    endforeach()
    set(${out} ${${out}} ${found} PARENT_SCOPE)
endfunction()

# The links between the project's targets, against the table. Appends the breaches to the list named `out`.
function(_keldora_layer_check_links targets out)
    set(found "")
    foreach(target IN LISTS targets)
        get_target_property(folder ${target} KELDORA_LAYER)
        if(NOT folder)
            continue()
        endif()
        get_target_property(links ${target} LINK_LIBRARIES)
        get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
        foreach(item IN LISTS links interface)
            if(item MATCHES "^\\$<LINK_ONLY:([^>]+)>$")
                set(item "${CMAKE_MATCH_1}")
            endif()
            if(item MATCHES "^\\$<" OR NOT TARGET "${item}")
                continue()
            endif()
            set(library "${item}")
            get_target_property(aliased ${library} ALIASED_TARGET)
            if(aliased)
                set(library "${aliased}")
            endif()
            get_target_property(imported ${library} IMPORTED)
            if(imported)
                continue()
            endif()
            get_target_property(used ${library} KELDORA_LAYER)
            if(NOT used OR used STREQUAL folder)
                continue()
            endif()
            _keldora_layer_allows("${folder}" "${used}" ok rule)
            if(NOT ok)
                list(APPEND found "target ${target} (${folder}) links ${item} (${used}), but ${rule}")
            endif()
        endforeach()
    endforeach()
    set(${out} ${${out}} ${found} PARENT_SCOPE)
endfunction()

# Called once at the end of the top CMakeLists.txt: gives every target its include view and
# checks every include and link against the table.
function(keldora_layers_finish)
    _keldora_layer_targets("${_KELDORA_LAYER_ROOT}" targets)
    set(checked "")
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "UTILITY")
            continue()
        endif()
        get_target_property(folder ${target} KELDORA_LAYER)
        if(NOT folder)
            keldora_layer(${target})
        endif()
        list(APPEND checked ${target})
    endforeach()
    set(errors "")
    _keldora_layer_check_includes(errors)
    _keldora_layer_check_links("${checked}" errors)
    get_property(used GLOBAL PROPERTY _KELDORA_LAYER_EXCEPTIONS_USED)
    foreach(folder IN LISTS _KELDORA_EXCEPTION_FOLDERS)
        foreach(excepted IN LISTS _KELDORA_EXCEPT_${folder})
            if(folder IN_LIST _KELDORA_LAYER_EXISTING AND NOT "${folder}:${excepted}" IN_LIST used)
                message(WARNING "cmake/Layers.cmake: nothing in ${folder} uses ${excepted} any more; delete the exception")
            endif()
        endforeach()
    endforeach()
    if(errors)
        list(LENGTH errors count)
        list(JOIN errors "\n  " text)
        message(FATAL_ERROR "${count} breach(es) of the layers (cmake/Layers.cmake):\n  ${text}\n")
    endif()
endfunction()
