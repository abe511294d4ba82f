# The uninstall target's script: removes what the installs from one build folder wrote, from
# their record (cmake/InstallRecord.cmake), and nothing else.
#   cmake -DVELMOR_RECORD=BUILD/velmor-installed.txt -P cmake/Uninstall.cmake
#
# A file is removed only while it still holds the bytes the install wrote: one that another
# install (a package, a later build) has replaced since then is theirs now and stays. A folder
# is removed only when an install from this folder made it and it is empty once its files are
# gone, deepest first; folders that were there before, such as bin in /usr/local, stay. What
# cannot be removed (no permission: the install was made with sudo) stays in the record, so that
# the same command run as the installing user finishes the job.

if(NOT DEFINED VELMOR_RECORD)
    message(FATAL_ERROR "usage: cmake -DVELMOR_RECORD=RECORD -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/InstallRecord.cmake)

if(NOT EXISTS "${VELMOR_RECORD}")
    message(STATUS "Nothing to uninstall: no install from this build folder is recorded "
        "(${VELMOR_RECORD})")
    return()
endif()
velmor_read_record("${VELMOR_RECORD}" files folders)

set(removed 0)
set(left 0)
set(failed_files)
foreach(item IN LISTS files)
    string(SUBSTRING "${item}" 0 64 sha)
    string(SUBSTRING "${item}" 65 -1 path)
    if(NOT (EXISTS "${path}" OR IS_SYMLINK "${path}"))
        message(STATUS "Already gone: ${path}")
        continue()
    endif()
    if(IS_DIRECTORY "${path}")
        message(STATUS "Left: ${path} (a folder now)")
        math(EXPR left "${left} + 1")
        continue()
    endif()
    file(SHA256 "${path}" now)
    if(NOT now STREQUAL sha)
        message(STATUS "Left: ${path} (changed since this build folder installed it)")
        math(EXPR left "${left} + 1")
        continue()
    endif()
    file(REMOVE "${path}")
    if(EXISTS "${path}" OR IS_SYMLINK "${path}")
        message(STATUS "Could not remove: ${path}")
        list(APPEND failed_files "${item}")
    else()
        message(STATUS "Removed: ${path}")
        math(EXPR removed "${removed} + 1")
    endif()
endforeach()

# Sorted from the end, a folder comes before the folder holding it.
list(SORT folders ORDER DESCENDING)
set(removed_folders 0)
set(kept_folders)
foreach(folder IN LISTS folders)
    if(NOT IS_DIRECTORY "${folder}" OR IS_SYMLINK "${folder}")
        continue()
    endif()
    # The pattern matches hidden entries too.
    file(GLOB entries LIST_DIRECTORIES true "${folder}/*")
    if(entries STREQUAL "")
        file(REMOVE_RECURSE "${folder}")
    endif()
    if(IS_DIRECTORY "${folder}")
        list(APPEND kept_folders "${folder}")
    else()
        message(STATUS "Removed folder: ${folder}")
        math(EXPR removed_folders "${removed_folders} + 1")
    endif()
endforeach()

message(STATUS "Uninstalled: ${removed} files and ${removed_folders} folders removed, ${left} "
    "files left as another install changed them")
if(failed_files)
    velmor_write_record("${VELMOR_RECORD}" "${failed_files}" "${kept_folders}")
    list(LENGTH failed_files count)
    message(FATAL_ERROR "Could not remove ${count} of the files; they stay in ${VELMOR_RECORD}. "
        "Run the uninstall as the user who installed (sudo for /usr/local).")
endif()
file(REMOVE "${VELMOR_RECORD}")
