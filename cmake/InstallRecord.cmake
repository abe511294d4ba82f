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
# A record line is "file SHA256 PATH" or "folder PATH"; PATH is the rest of the line.

# An install script sets no policies of its own; these functions keep the ones given here.
cmake_policy(VERSION 3.25)

# velmor_read_record(RECORD FILES FOLDERS): FILES gets "SHA256 PATH" items, FOLDERS paths; both
# empty when there is no record.
function(velmor_read_record record files_var folders_var)
    set(files)
    set(folders)
    if(EXISTS "${record}")
        file(STRINGS "${record}" lines)
        foreach(line IN LISTS lines)
            if(line MATCHES "^file ([0-9a-f]+ .+)$")
                list(APPEND files "${CMAKE_MATCH_1}")
            elseif(line MATCHES "^folder (.+)$")
                list(APPEND folders "${CMAKE_MATCH_1}")
            elseif(NOT line STREQUAL "")
                message(FATAL_ERROR "${record}: a line that is neither a file nor a folder: ${line}")
            endif()
        endforeach()
    endif()
    set(${files_var} "${files}" PARENT_SCOPE)
    set(${folders_var} "${folders}" PARENT_SCOPE)
endfunction()

# velmor_write_record(RECORD FILES FOLDERS): the whole record at once, through a temporary file
# so that a failed write never leaves half of it; no items, no record.
function(velmor_write_record record files folders)
    if(files STREQUAL "" AND folders STREQUAL "")
        file(REMOVE "${record}")
        return()
    endif()
    set(text "")
    foreach(item IN LISTS files)
        string(APPEND text "file ${item}\n")
    endforeach()
    foreach(folder IN LISTS folders)
        string(APPEND text "folder ${folder}\n")
    endforeach()
    file(WRITE "${record}.new" "${text}")
    file(RENAME "${record}.new" "${record}")
endfunction()

# velmor_record_begin(FOLDER...): the folders named (relative to the prefix, or absolute) and
# those above them that do not exist yet, into velmor_record_missing.
function(velmor_record_begin)
    set(missing)
    if("$ENV{DESTDIR}" STREQUAL "")
        foreach(folder IN LISTS ARGN)
            get_filename_component(folder "${folder}" ABSOLUTE BASE_DIR "${CMAKE_INSTALL_PREFIX}")
            while(NOT EXISTS "${folder}")
                list(APPEND missing "${folder}")
                get_filename_component(folder "${folder}" DIRECTORY)
            endwhile()
        endforeach()
        list(REMOVE_DUPLICATES missing)
    endif()
    set(velmor_record_missing "${missing}" PARENT_SCOPE)
endfunction()

# velmor_record_end(RECORD): the files this install wrote (CMake's own list of them) and the
# folders it made, merged into RECORD.
function(velmor_record_end record)
    if(NOT "$ENV{DESTDIR}" STREQUAL "")
        return()
    endif()
    velmor_read_record("${record}" old_files folders)
    set(files)
    set(paths)
    foreach(path IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
        get_filename_component(path "${path}" ABSOLUTE)
        file(SHA256 "${path}" sha)
        list(APPEND files "${sha} ${path}")
        list(APPEND paths "${path}")
    endforeach()
    foreach(item IN LISTS old_files)
        string(SUBSTRING "${item}" 65 -1 path)
        if(NOT path IN_LIST paths)
            list(APPEND files "${item}")
        endif()
    endforeach()
    # A folder made earlier that is gone since then is no longer this build's to remove.
    set(made)
    foreach(folder IN LISTS folders velmor_record_missing)
        if(IS_DIRECTORY "${folder}")
            list(APPEND made "${folder}")
        endif()
    endforeach()
    list(REMOVE_DUPLICATES made)
    set(folders "${made}")
    velmor_write_record("${record}" "${files}" "${folders}")
    list(LENGTH files file_count)
    list(LENGTH folders folder_count)
    message(STATUS "Recorded for the uninstall target: ${file_count} files and ${folder_count} "
        "folders made for them, in ${record}")
endfunction()
