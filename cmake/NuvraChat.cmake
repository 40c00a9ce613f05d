# Project-wide helpers.
#
# Each area of the app library (src/<area>) is a static library registered
# with nuvra_chat_add_area(); the shared library nuvra_chat_app takes all of
# them whole, and tests link only the areas they exercise, so one area's
# work in progress never holds up another area's build.

set_property(GLOBAL PROPERTY NUVRA_CHAT_AREAS "")

#   nuvra_chat_add_area(database SOURCES ... AREAS core LIBS PkgConfig::SQLITE3)
# AREAS names other areas (without prefix); LIBS are outside libraries, which
# the shared library passes on to its own users.
function(nuvra_chat_add_area name)
  cmake_parse_arguments(ARG "" "" "SOURCES;AREAS;LIBS" ${ARGN})
  set(target nuvra_chat_${name})
  # The objects are compiled once and go both into the area's static library
  # (for tests) and straight into the shared app library.
  add_library(${target}_objects OBJECT ${ARG_SOURCES})
  target_link_libraries(${target}_objects PUBLIC nuvra_chat_deps ${ARG_LIBS})
  add_library(${target} STATIC)
  target_link_libraries(${target} PUBLIC ${target}_objects)
  foreach(area IN LISTS ARG_AREAS)
    target_link_libraries(${target}_objects PUBLIC nuvra_chat_${area}_objects)
    target_link_libraries(${target} PUBLIC nuvra_chat_${area})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY NUVRA_CHAT_AREAS ${target}_objects)
  set_property(GLOBAL APPEND PROPERTY NUVRA_CHAT_AREA_LIBS ${ARG_LIBS})
endfunction()

# An area folder whose sources are listed by several independent pieces of
# work: each piece owns one "<piece>.cmake" fragment beside the area's
# CMakeLists.txt that appends to AREA_SOURCES, AREA_AREAS and AREA_LIBS.
macro(nuvra_chat_area_from_fragments name)
  set(AREA_SOURCES "")
  set(AREA_AREAS ${ARGN})
  set(AREA_LIBS "")
  file(GLOB _fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _fragments)
  foreach(_fragment IN LISTS _fragments)
    include(${_fragment})
  endforeach()
  # An area with nothing in it yet still exists, so that others may name it.
  # The placeholder names the area's source list: when the list changes the
  # file changes, and that re-runs the area's moc step, which otherwise keeps
  # the empty result it found while the area had no sources.
  set(_placeholder ${CMAKE_CURRENT_BINARY_DIR}/nuvra_chat_${name}_area.cpp)
  string(SHA1 _sources_hash "${AREA_SOURCES}")
  file(CONFIGURE OUTPUT ${_placeholder} CONTENT "// The ${name} area (sources ${_sources_hash}).\n")
  list(REMOVE_DUPLICATES AREA_AREAS)
  nuvra_chat_add_area(${name} SOURCES ${_placeholder} ${AREA_SOURCES} AREAS ${AREA_AREAS} LIBS ${AREA_LIBS})
endmacro()

# nuvra_chat_add_test(NAME n LABEL l SOURCES ... LIBS ... [DBUS] [TIMEOUT s])
# Tests run under the offscreen platform with a fixed time zone; DBUS tests
# get a private session bus of their own.
function(nuvra_chat_add_test)
  cmake_parse_arguments(ARG "DBUS;NO_MAIN" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gmock Qt6::Test)
  if(NOT ARG_NO_MAIN)
    target_link_libraries(${ARG_NAME} PRIVATE nuvra_chat_test_support)
  endif()
  if(ARG_DBUS)
    add_test(NAME ${ARG_NAME} COMMAND dbus-run-session -- $<TARGET_FILE:${ARG_NAME}>)
  else()
    add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${ARG_NAME} PROPERTIES
    LABELS "${ARG_LABEL}"
    TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TZ=Europe/Berlin;NUVRA_CHAT_BUILD_DIR=${CMAKE_BINARY_DIR};NUVRA_CHAT_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

function(nuvra_chat_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()
