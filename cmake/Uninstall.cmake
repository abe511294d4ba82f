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
#
# A record is only a file in the build folder, and anyone who can write there can change it: an
# entry that names a place outside its prefix, or whose folder leads elsewhere than at the
# install, is refused, with nothing of it removed, and stays in the record; the rest is done
# and the uninstall then fails, naming them. A checked entry is removed by way of the folder
# the install resolved, so that a link swapped in after the check does not lead it astray.

if(NOT DEFINED VELMOR_RECORD)
    message(FATAL_ERROR "usage: cmake -DVELMOR_RECORD=RECORD -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/InstallRecord.cmake)

if(NOT EXISTS "${VELMOR_RECORD}")
    message(STATUS "Nothing to uninstall: no install from this build folder is recorded "
        "(${VELMOR_RECORD})")
    return()
endif()
velmor_read_record("${VELMOR_RECORD}" items)

set(removed 0)
set(left 0)
set(failed 0)
set(refused 0)
set(kept) # the entries that stay in the record
set(folders) # "SHOWN%|ITEM", for sorting
foreach(item IN LISTS items)
    velmor_record_fields("${item}" prefix resolved line)
    if(line MATCHES "^folder (.+)$")
        velmor_record_shown(shown "${prefix}" "${CMAKE_MATCH_1}")
        velmor_record_encode(shown "${shown}")
        list(APPEND folders "${shown}%|${item}")
        continue()
    elseif(NOT line MATCHES "^file ([0-9a-f]+) (.+)$")
        message(STATUS "Refused: a line that is neither a file nor a folder: ${line}")
        list(APPEND kept "${item}")
        math(EXPR refused "${refused} + 1")
        continue()
    endif()
    set(sha "${CMAKE_MATCH_1}")
    set(path "${CMAKE_MATCH_2}")
    velmor_record_shown(shown "${prefix}" "${path}")
    velmor_record_refusal(reason "${prefix}" "${resolved}" "${path}" file)
    if(NOT reason STREQUAL "")
        message(STATUS "Refused: ${shown} (${reason}); nothing of it removed")
        list(APPEND kept "${item}")
        math(EXPR refused "${refused} + 1")
        continue()
    endif()
    if(NOT (EXISTS "${shown}" OR IS_SYMLINK "${shown}"))
        message(STATUS "Already gone: ${shown}")
        continue()
    endif()
    if(IS_SYMLINK "${shown}")
        message(STATUS "Left: ${shown} (a link now)")
        math(EXPR left "${left} + 1")
        continue()
    endif()
    if(IS_DIRECTORY "${shown}")
        message(STATUS "Left: ${shown} (a folder now)")
        math(EXPR left "${left} + 1")
        continue()
    endif()
    velmor_record_join(real "${resolved}" "${path}")
    file(SHA256 "${real}" now)
    if(NOT now STREQUAL sha)
        message(STATUS "Left: ${shown} (changed since this build folder installed it)")
        math(EXPR left "${left} + 1")
        continue()
    endif()
    file(REMOVE "${real}")
    if(EXISTS "${real}" OR IS_SYMLINK "${real}")
        message(STATUS "Could not remove: ${shown}")
        list(APPEND kept "${item}")
        math(EXPR failed "${failed} + 1")
    else()
        message(STATUS "Removed: ${shown}")
        math(EXPR removed "${removed} + 1")
    endif()
endforeach()

# Sorted from the end, a folder comes before the folder holding it.
list(SORT folders ORDER DESCENDING)
set(removed_folders 0)
foreach(folder IN LISTS folders)
    string(FIND "${folder}" "%|" cut)
    math(EXPR cut "${cut} + 2")
    string(SUBSTRING "${folder}" ${cut} -1 item)
    velmor_record_fields("${item}" prefix resolved line)
    string(REGEX REPLACE "^folder " "" path "${line}")
    velmor_record_shown(shown "${prefix}" "${path}")
    velmor_record_refusal(reason "${prefix}" "${resolved}" "${path}" folder)
    if(NOT reason STREQUAL "")
        message(STATUS "Refused: the folder ${shown} (${reason}); nothing of it removed")
        list(APPEND kept "${item}")
        math(EXPR refused "${refused} + 1")
        continue()
    endif()
    if(NOT IS_DIRECTORY "${shown}" OR IS_SYMLINK "${shown}")
        continue()
    endif()
    velmor_record_join(real "${resolved}" "${path}")
    # The pattern matches hidden entries too.
    velmor_record_glob_escape(pattern "${real}")
    file(GLOB entries LIST_DIRECTORIES true "${pattern}/*")
    if(entries STREQUAL "")
        file(REMOVE_RECURSE "${real}")
    endif()
    if(IS_DIRECTORY "${real}")
        list(APPEND kept "${item}")
    else()
        message(STATUS "Removed folder: ${shown}")
        math(EXPR removed_folders "${removed_folders} + 1")
    endif()
endforeach()

message(STATUS "Uninstalled: ${removed} files and ${removed_folders} folders removed, ${left} "
    "files left as another install changed them")
if(failed EQUAL 0 AND refused EQUAL 0)
    file(REMOVE "${VELMOR_RECORD}")
    return()
endif()
velmor_write_record("${VELMOR_RECORD}" "${kept}")
set(why "")
if(refused GREATER 0)
    string(APPEND why "Refused ${refused} of the record's entries (named above, each with its "
        "reason): an entry that leads outside its prefix, or through a folder that no longer "
        "leads where it did at the install, means that the record or the prefix was changed "
        "since. Nothing of them was removed; they stay in ${VELMOR_RECORD}: look at them, and "
        "remove by hand what is yours. ")
endif()
if(failed GREATER 0)
    string(APPEND why "Could not remove ${failed} of the files; they stay in ${VELMOR_RECORD}. "
        "Run the uninstall as the user who installed (sudo for /usr/local).")
endif()
string(STRIP "${why}" why)
message(FATAL_ERROR "${why}")
