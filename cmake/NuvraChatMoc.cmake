# moc only where a target needs it.
#
# CMAKE_AUTOMOC is on for every target, but few use Q_OBJECT and its kin. For
# each of the others an automatic moc step ran (a compiler run for the
# predefined macros, a scan) and an empty collection of moc output was
# compiled: two steps per target for nothing, a tenth of the CI build.
# nuvra_chat_moc_where_needed(), called once all targets exist, reads the
# files AUTOMOC would read for a target (its listed sources and headers, and
# the headers named like a source beside it) and turns AUTOMOC off where none
# has a moc macro or includes moc output.
#
# A file that gains Q_OBJECT later is caught before anything is compiled: the
# target nuvra_chat_moc_guard, which every target without moc waits for,
# reads those files again whenever one changes. On a find it marks the
# configuration stale and stops the build with the file's name; the next
# build configures again (turning moc on for that target) and goes on.

# What makes AUTOMOC run moc on a file (CMAKE_AUTOMOC_MACRO_NAMES, plugin
# metadata), or a source that includes moc output itself.
set(NUVRA_CHAT_MOC_PATTERN
  "Q_OBJECT|Q_GADGET|Q_NAMESPACE|Q_PLUGIN_METADATA|[.]moc[\">]|moc_[A-Za-z0-9_]*[.]cpp")
set(NUVRA_CHAT_MOC_HEADER_EXTENSIONS h hh h++ hm hpp hxx in txx)

# The files AUTOMOC would read for the given sources (absolute paths) that
# exist now: the sources, and beside each source the headers named <base> and
# <base>_p. Shared with the guard script.
function(nuvra_chat_moc_files out)
  set(files "")
  foreach(path IN LISTS ARGN)
    if(NOT EXISTS ${path})
      continue()
    endif()
    list(APPEND files ${path})
    get_filename_component(directory ${path} DIRECTORY)
    get_filename_component(base ${path} NAME_WLE)
    foreach(stem ${base} ${base}_p)
      foreach(extension IN LISTS NUVRA_CHAT_MOC_HEADER_EXTENSIONS)
        if(EXISTS ${directory}/${stem}.${extension})
          list(APPEND files ${directory}/${stem}.${extension})
        endif()
      endforeach()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# The first of the files that needs moc, or "" when none does.
function(nuvra_chat_moc_first_user out)
  foreach(file IN LISTS ARGN)
    file(STRINGS ${file} hits REGEX "${NUVRA_CHAT_MOC_PATTERN}" LIMIT_COUNT 1)
    if(hits)
      set(${out} ${file} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  return()
endif()

function(_nuvra_chat_targets_below directory out)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    _nuvra_chat_targets_below(${subdirectory} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The absolute paths of a target's sources, or NOTFOUND when one of them is
# generated or named by a generator expression (moc then stays on).
function(_nuvra_chat_target_source_paths target out)
  get_target_property(directory ${target} SOURCE_DIR)
  get_target_property(binary_directory ${target} BINARY_DIR)
  get_target_property(sources ${target} SOURCES)
  set(paths "")
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<TARGET_OBJECTS:")
      continue()
    endif()
    if(source MATCHES "\\$<")
      set(${out} NOTFOUND PARENT_SCOPE)
      return()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${directory} NORMALIZE OUTPUT_VARIABLE path)
    get_source_file_property(generated ${path} TARGET_DIRECTORY ${target} GENERATED)
    if(generated OR NOT EXISTS ${path})
      # A file written at configure time (an area's placeholder) is read
      # like any other; one made during the build cannot be.
      cmake_path(IS_PREFIX binary_directory ${path} in_build)
      if(generated OR NOT in_build)
        set(${out} NOTFOUND PARENT_SCOPE)
        return()
      endif()
    endif()
    list(APPEND paths ${path})
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

function(nuvra_chat_moc_where_needed)
  if(NOT CMAKE_AUTOMOC)
    return()
  endif()
  _nuvra_chat_targets_below(${PROJECT_SOURCE_DIR} targets)
  set(guarded_targets "")
  set(guarded_sources "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(automoc ${target} AUTOMOC)
    if(NOT automoc)
      continue()
    endif()
    _nuvra_chat_target_source_paths(${target} sources)
    if(sources STREQUAL "NOTFOUND")
      continue()
    endif()
    nuvra_chat_moc_files(files ${sources})
    nuvra_chat_moc_first_user(user ${files})
    if(user)
      continue()
    endif()
    set_target_properties(${target} PROPERTIES AUTOMOC OFF)
    list(APPEND guarded_targets ${target})
    list(APPEND guarded_sources ${sources})
  endforeach()
  if(NOT guarded_targets)
    return()
  endif()
  list(REMOVE_DUPLICATES guarded_sources)
  nuvra_chat_moc_files(guarded_files ${guarded_sources})

  # The guard reads the sources again (and the headers beside them, which may
  # be new) whenever one of the files read here changes. Touching the stale
  # marker, a file the configuration depends on, makes the next build
  # configure again.
  set(source_list ${PROJECT_BINARY_DIR}/nuvra_chat_moc_free_sources.txt)
  set(stale_marker ${PROJECT_BINARY_DIR}/nuvra_chat_moc_stale.txt)
  set(stamp ${PROJECT_BINARY_DIR}/nuvra_chat_moc_guard.stamp)
  string(REPLACE ";" "\n" source_lines "${guarded_sources}")
  file(CONFIGURE OUTPUT ${source_list} CONTENT "${source_lines}\n")
  if(NOT EXISTS ${stale_marker})
    file(WRITE ${stale_marker} "Touched when a source of a target without moc gains a moc macro.\n")
  endif()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${stale_marker})
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_LIST=${source_list} -DSTALE_MARKER=${stale_marker} -DSTAMP=${stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/NuvraChatMocGuard.cmake
    DEPENDS ${guarded_files} ${source_list} ${PROJECT_SOURCE_DIR}/cmake/NuvraChatMocGuard.cmake
            ${PROJECT_SOURCE_DIR}/cmake/NuvraChatMoc.cmake
    COMMENT "Checking that the targets built without moc still need none"
    VERBATIM)
  add_custom_target(nuvra_chat_moc_guard DEPENDS ${stamp})
  foreach(target IN LISTS guarded_targets)
    add_dependencies(${target} nuvra_chat_moc_guard)
  endforeach()
endfunction()
