# The record of what the installs from one build folder put on this machine, which its
# `uninstall` target reads: each file with the SHA-256 of the bytes the install left there, and
# each folder an install had to make. The install script includes this file itself:
# velmor_record_begin runs before the first file is installed and notes which of the folders
# about to be filled are missing; velmor_record_end runs after the last one (and after the
# stripping, which changes the programs' bytes) and merges this install into the record, so
# that a second install into the same prefix still knows the folders the first one made.
#
# Only an install straight into its prefix is recorded. An install under DESTDIR fills a
# staging tree for a package (cpack's, or a distribution's): those files belong to the package,
# and the record of a hand install from the same folder is left as it was.
#
# The record, BUILD/velmor-installed.txt, is plain text, one entry a line; a PATH is the rest
# of its line, so it may hold spaces and `;`:
#   # ...                      a comment
#   prefix PATH                the prefix of the entries below it, as a full path
#   resolved PATH              where that prefix led at the install, every link followed
#   file SHA256 PATH           a file, relative to the prefix
#   folder PATH                a folder the install made, relative to the prefix ("." for the
#                              prefix itself)
# The uninstall touches nothing outside the prefix: it refuses an absolute PATH, a PATH with a
# ".." in it, and one whose folder no longer leads where it did, that is to `resolved` and the
# same relative folder below it (a link planted in the prefix since then must not take it into
# another tree). An install records only what it can uninstall so: a file it put outside the
# prefix (an absolute CMAKE_INSTALL_*DIR) or below a link in it is named at the install and
# left out. Folders the install made above its prefix are not recorded either.
#
# CMake's lists cannot hold these paths (`;` splits an item, `[` and `\` change the splitting),
# so every list below holds them encoded (velmor_record_encode), and an entry of the record is
# one item "PREFIX%|RESOLVED%|LINE": "%|" never occurs in encoded text.

# An install script sets no policies of its own; these functions keep the ones given here.
cmake_policy(VERSION 3.25)

# velmor_record_encode(VAR TEXT) and velmor_record_decode(VAR TEXT): TEXT made safe for a list
# item, and back.
function(velmor_record_encode var text)
    string(REPLACE "%" "%25" text "${text}")
    string(REPLACE ";" "%3B" text "${text}")
    string(REPLACE "[" "%5B" text "${text}")
    string(REPLACE "]" "%5D" text "${text}")
    string(REPLACE "\\" "%5C" text "${text}")
    set(${var} "${text}" PARENT_SCOPE)
endfunction()
function(velmor_record_decode var text)
    string(REPLACE "%5C" "\\" text "${text}")
    string(REPLACE "%5D" "]" text "${text}")
    string(REPLACE "%5B" "[" text "${text}")
    string(REPLACE "%3B" ";" text "${text}")
    string(REPLACE "%25" "%" text "${text}")
    set(${var} "${text}" PARENT_SCOPE)
endfunction()

# velmor_record_item(VAR PREFIX RESOLVED LINE): an entry as one list item.
function(velmor_record_item var prefix resolved line)
    foreach(field prefix resolved line)
        velmor_record_encode(${field} "${${field}}")
    endforeach()
    set(${var} "${prefix}%|${resolved}%|${line}" PARENT_SCOPE)
endfunction()

# velmor_record_fields(ITEM PREFIX_VAR RESOLVED_VAR LINE_VAR): an item's fields, decoded.
function(velmor_record_fields item prefix_var resolved_var line_var)
    string(REPLACE "%|" ";" fields "${item}")
    list(GET fields 0 prefix)
    list(GET fields 1 resolved)
    list(GET fields 2 line)
    foreach(field prefix resolved line)
        velmor_record_decode(${field} "${${field}}")
        set(${${field}_var} "${${field}}" PARENT_SCOPE)
    endforeach()
endfunction()

# velmor_record_join(VAR FOLDER PATH): PATH below FOLDER, "." being FOLDER itself.
function(velmor_record_join var folder path)
    if(path STREQUAL ".")
        set(${var} "${folder}" PARENT_SCOPE)
    elseif(folder MATCHES "/$")
        set(${var} "${folder}${path}" PARENT_SCOPE)
    else()
        set(${var} "${folder}/${path}" PARENT_SCOPE)
    endif()
endfunction()

# velmor_record_shown(VAR PREFIX PATH): an entry's path as messages name it.
function(velmor_record_shown var prefix path)
    if(prefix STREQUAL "" OR IS_ABSOLUTE "${path}")
        set(${var} "${path}" PARENT_SCOPE)
    else()
        velmor_record_join(shown "${prefix}" "${path}")
        set(${var} "${shown}" PARENT_SCOPE)
    endif()
endfunction()

# velmor_record_refusal(VAR PREFIX RESOLVED PATH KIND): why the entry PATH (a file or a folder,
# as KIND says) under PREFIX must not be touched, or "" when it may. A folder that is not there
# any more gives no reason: there is nothing in it to remove.
function(velmor_record_refusal var prefix resolved path kind)
    set(reason "")
    if(prefix STREQUAL "")
        set(reason "no prefix is recorded above it")
    elseif(NOT IS_ABSOLUTE "${prefix}")
        set(reason "the recorded prefix ${prefix} is not a full path")
    elseif(NOT IS_ABSOLUTE "${resolved}")
        set(reason "no resolved folder is recorded for the prefix ${prefix}")
    elseif(path MATCHES "(^|[/\\\\])\\.\\.([/\\\\]|$)")
        set(reason "a \"..\" in the path, which can lead out of the prefix ${prefix}")
    elseif(IS_ABSOLUTE "${path}")
        set(reason "outside the prefix ${prefix}")
    else()
        set(folder "${path}")
        if(kind STREQUAL "file")
            get_filename_component(folder "${path}" DIRECTORY)
            if(folder STREQUAL "")
                set(folder ".")
            endif()
        endif()
        velmor_record_join(at "${prefix}" "${folder}")
        velmor_record_join(expected "${resolved}" "${folder}")
        if(IS_DIRECTORY "${at}" OR IS_SYMLINK "${at}")
            file(REAL_PATH "${at}" now)
            if(NOT now STREQUAL expected)
                set(reason "${at} leads to ${now} now, not to ${expected} as at the install")
            endif()
        endif()
    endif()
    set(${var} "${reason}" PARENT_SCOPE)
endfunction()

# velmor_record_glob_escape(VAR PATH): PATH as a file(GLOB) pattern that matches only itself.
function(velmor_record_glob_escape var path)
    string(REGEX REPLACE "([][*?])" "[\\1]" path "${path}")
    set(${var} "${path}" PARENT_SCOPE)
endfunction()

# velmor_read_record(RECORD ITEMS): the entries of RECORD in their order, one item each (an
# entry above every prefix line has an empty prefix; a line of no known kind is kept as it is,
# for the uninstall to refuse); empty when there is no record.
function(velmor_read_record record items_var)
    set(items)
    if(EXISTS "${record}")
        file(READ "${record}" text)
        velmor_record_encode(text "${text}")
        string(REPLACE "\n" ";" lines "${text}")
        set(prefix "")
        set(resolved "")
        foreach(line IN LISTS lines)
            velmor_record_decode(line "${line}")
            if(line MATCHES "^prefix (.+)$")
                set(prefix "${CMAKE_MATCH_1}")
                set(resolved "")
            elseif(line MATCHES "^resolved (.+)$")
                set(resolved "${CMAKE_MATCH_1}")
            elseif(NOT line STREQUAL "" AND NOT line MATCHES "^#")
                velmor_record_item(item "${prefix}" "${resolved}" "${line}")
                list(APPEND items "${item}")
            endif()
        endforeach()
    endif()
    set(${items_var} "${items}" PARENT_SCOPE)
endfunction()

# velmor_write_record(RECORD ITEMS): the whole record at once, through a temporary file so
# that a failed write never leaves half of it; no items, no record.
function(velmor_write_record record items)
    if(items STREQUAL "")
        file(REMOVE "${record}")
        return()
    endif()
    string(CONCAT text
        "# What the installs from this build folder wrote, for its uninstall target. The\n"
        "# paths are relative to the prefix above them; cmake/InstallRecord.cmake in the\n"
        "# source tree describes the lines.\n")
    set(last "")
    foreach(item IN LISTS items)
        velmor_record_fields("${item}" prefix resolved line)
        string(FIND "${item}" "%|" cut REVERSE)
        string(SUBSTRING "${item}" 0 ${cut} section)
        if(NOT section STREQUAL last)
            if(NOT prefix STREQUAL "")
                string(APPEND text "prefix ${prefix}\n")
            endif()
            if(NOT resolved STREQUAL "")
                string(APPEND text "resolved ${resolved}\n")
            endif()
            set(last "${section}")
        endif()
        string(APPEND text "${line}\n")
    endforeach()
    file(WRITE "${record}.new" "${text}")
    file(RENAME "${record}.new" "${record}")
endfunction()

# velmor_record_prefix(VAR): the install's prefix as a full path, spelled as the install's own
# destinations spell it (CMake joins a relative prefix to the folder the install runs in).
function(velmor_record_prefix var)
    set(prefix "${CMAKE_INSTALL_PREFIX}")
    if(prefix STREQUAL "")
        set(prefix "/") # cmake_install.cmake takes the slash off the end of "/"
    elseif(NOT IS_ABSOLUTE "${prefix}")
        set(prefix "${CMAKE_CURRENT_SOURCE_DIR}/${prefix}")
    endif()
    set(${var} "${prefix}" PARENT_SCOPE)
endfunction()

# velmor_record_begin(FOLDER...): the folders named relative to the prefix and those above them
# that do not exist yet, into velmor_record_missing (encoded); the highest folder above the
# prefix that the install is about to make, into velmor_record_above.
function(velmor_record_begin)
    set(missing)
    set(above "")
    if("$ENV{DESTDIR}" STREQUAL "")
        velmor_record_prefix(prefix)
        if(prefix MATCHES "\n")
            message(FATAL_ERROR "The prefix \"${prefix}\" holds a line break, which the "
                "uninstall's record cannot hold; nothing is installed: choose a prefix without one")
        endif()
        foreach(folder IN LISTS ARGN)
            if(IS_ABSOLUTE "${folder}")
                continue() # velmor_record_end names its files
            endif()
            while(NOT folder STREQUAL "" AND NOT EXISTS "${prefix}/${folder}")
                velmor_record_encode(item "${folder}")
                list(APPEND missing "${item}")
                get_filename_component(folder "${folder}" DIRECTORY)
            endwhile()
        endforeach()
        if(NOT EXISTS "${prefix}")
            list(APPEND missing ".")
            get_filename_component(folder "${prefix}" DIRECTORY)
            while(NOT EXISTS "${folder}")
                set(above "${folder}")
                get_filename_component(folder "${folder}" DIRECTORY)
            endwhile()
        endif()
        list(REMOVE_DUPLICATES missing)
    endif()
    set(velmor_record_missing "${missing}" PARENT_SCOPE)
    set(velmor_record_above "${above}" PARENT_SCOPE)
endfunction()

# velmor_record_installed(VAR PREFIX): the files this install wrote (CMake's list of them) as
# encoded paths, relative to PREFIX, the prefix as the install spelled it, or absolute outside
# it. CMake joins the full paths with bare `;`, so a `;` in the prefix splits them: every item
# of the prefix starts with PREFIX/, so the `;` that come before one of those are the ones that
# separate; the folders below the prefix hold none (cmake/Install.cmake refuses them).
function(velmor_record_installed var prefix)
    velmor_record_encode(files "${CMAKE_INSTALL_MANIFEST_FILES}")
    velmor_record_join(start "${prefix}" "")
    velmor_record_encode(start "${start}")
    string(LENGTH "${start}" length)
    string(FIND "${files}" "${start}" at)
    if(at EQUAL 0)
        string(SUBSTRING "${files}" ${length} -1 files)
    endif()
    string(REPLACE "%3B${start}" ";" files "${files}")
    string(REPLACE "%3B" ";" files "${files}")
    set(${var} "${files}" PARENT_SCOPE)
endfunction()

# velmor_record_end(RECORD): the files this install wrote and the folders it made, merged into
# RECORD under this install's prefix.
function(velmor_record_end record)
    if(NOT "$ENV{DESTDIR}" STREQUAL "")
        return()
    endif()
    velmor_record_prefix(spelled)
    file(REAL_PATH "${spelled}" resolved)
    # The prefix is recorded in its shortest form when that leads to the same place ("a/../b"
    # does not when a is a link).
    cmake_path(SET prefix NORMALIZE "${spelled}")
    string(REGEX REPLACE "(.)/$" "\\1" prefix "${prefix}")
    file(REAL_PATH "${prefix}" normal_resolved)
    if(NOT normal_resolved STREQUAL resolved)
        set(prefix "${spelled}")
    endif()

    set(items)
    set(paths)
    velmor_record_installed(installed "${spelled}")
    foreach(path IN LISTS installed)
        velmor_record_decode(path "${path}")
        if(IS_ABSOLUTE "${path}")
            message(STATUS "Not recorded for the uninstall target: ${path} (outside the prefix "
                "${prefix}); the uninstall leaves it")
            continue()
        endif()
        velmor_record_join(file "${prefix}" "${path}")
        if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
            message(FATAL_ERROR "The files this install wrote cannot be read back under the "
                "prefix ${prefix} (there is no file ${file}): nothing of it is recorded for the "
                "uninstall target; remove its files by hand")
        endif()
        velmor_record_refusal(reason "${prefix}" "${resolved}" "${path}" file)
        if(NOT reason STREQUAL "")
            message(STATUS "Not recorded for the uninstall target: ${file} (${reason}); the "
                "uninstall leaves it")
            continue()
        endif()
        file(SHA256 "${file}" sha)
        velmor_record_item(item "${prefix}" "${resolved}" "file ${sha} ${path}")
        list(APPEND items "${item}")
        velmor_record_encode(path "${path}")
        list(APPEND paths "${path}")
    endforeach()
    list(LENGTH items file_count)

    # Merged with what earlier installs into the same prefix recorded: their files that this
    # one did not write again, and their folders. A folder made earlier that is gone since then
    # is no longer this build's to remove.
    velmor_read_record("${record}" old_items)
    set(others)
    set(folders "${velmor_record_missing}")
    foreach(item IN LISTS old_items)
        velmor_record_fields("${item}" old_prefix old_resolved line)
        if(NOT (old_prefix STREQUAL prefix AND old_resolved STREQUAL resolved))
            list(APPEND others "${item}")
        elseif(line MATCHES "^file [0-9a-f]+ (.+)$")
            velmor_record_encode(path "${CMAKE_MATCH_1}")
            if(NOT path IN_LIST paths)
                list(APPEND items "${item}")
            endif()
        elseif(line MATCHES "^folder (.+)$")
            velmor_record_encode(path "${CMAKE_MATCH_1}")
            list(APPEND folders "${path}")
        else()
            list(APPEND others "${item}")
        endif()
    endforeach()
    list(REMOVE_DUPLICATES folders)
    set(folder_count 0)
    foreach(folder IN LISTS folders)
        velmor_record_decode(folder "${folder}")
        velmor_record_join(path "${prefix}" "${folder}")
        velmor_record_refusal(reason "${prefix}" "${resolved}" "${folder}" folder)
        if(NOT IS_DIRECTORY "${path}")
            continue()
        elseif(NOT reason STREQUAL "")
            message(STATUS "Not recorded for the uninstall target: the folder ${path} "
                "(${reason}); the uninstall leaves it")
            continue()
        endif()
        velmor_record_item(item "${prefix}" "${resolved}" "folder ${folder}")
        list(APPEND items "${item}")
        math(EXPR folder_count "${folder_count} + 1")
    endforeach()
    list(APPEND others ${items})
    velmor_write_record("${record}" "${others}")
    message(STATUS "Recorded for the uninstall target: ${file_count} files and ${folder_count} "
        "folders made for them in ${prefix}, in ${record}")
    if(NOT velmor_record_above STREQUAL "")
        message(STATUS "Not recorded for the uninstall target: the folders this install made "
            "above the prefix, from ${velmor_record_above}; the uninstall leaves them")
    endif()
endfunction()
