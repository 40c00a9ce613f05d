# Project-wide helpers.
#
# Each area of the app library (src/<area>) is registered with
# nuvra_chat_add_area(): its sources compile once into an object library that
# the shared library nuvra_chat_app takes whole. Tests, tools and benchmarks
# name the areas they use (nuvra_chat_<area>) and get the app library with
# those areas' headers and outside libraries.

set_property(GLOBAL PROPERTY NUVRA_CHAT_AREAS "")

# Linking was most of a test build: a hundred test executables, each with its
# own static copy of every area it used (some 400 MB under the sanitizers).
# With the shared app library they link only their own code, and a singleton
# of the app exists once in a test process whatever its support libraries
# link. OFF gives each area a static library of its own again (to check that
# an area's users name every area they need).
option(NUVRA_SHARED_AREAS "Users of an area link the shared app library" ON)

# Precompiled headers. Every source here includes Qt, QCoro and nlohmann
# (and the tests GoogleTest), whose parsing is most of a debug compile; they
# are compiled once per kind of target instead of once per source.
option(NUVRA_PCH "Precompile the heavy outside headers" ON)
set(NUVRA_CHAT_PCH_HEADERS
  <QByteArray> <QDateTime> <QHash> <QList> <QObject> <QPainter> <QPointer> <QString>
  <QStringList> <QTimer> <QUrl> <QVariant> <QWidget>
  <QCoro/QCoroTask> <nlohmann/json.hpp>
  <chrono> <functional> <map> <memory> <optional> <string> <vector>)
# The tests' header carries how GoogleTest prints Qt's values, so that every
# test source prints them one way (tests/support/nuvra_chat_qt_printers.h).
set(NUVRA_CHAT_QT_PRINTERS_HEADER ${PROJECT_SOURCE_DIR}/tests/support/nuvra_chat_qt_printers.h)
# What LeakSanitizer may find unfreed at a test process's end without a
# fault of ours (outside libraries' caches), each entry with its reason.
set(NUVRA_CHAT_LEAK_SUPPRESSIONS ${PROJECT_SOURCE_DIR}/tests/support/leak_suppressions.txt)
set(NUVRA_CHAT_PCH_TEST_HEADERS ${NUVRA_CHAT_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h> ${NUVRA_CHAT_QT_PRINTERS_HEADER})

# GCC takes a precompiled header only when it was made with the same
# position-independence flags and with no macro that the using source lacks.
# So the donors see Qt's headers without Qt's QT_*_LIB macros, which every
# user has some of, and executables are compiled as position-independent
# code like the libraries (-fPIC, which Qt asks for anyway) rather than with
# -fPIE: one donor serves all code, one more all tests. Users take the
# donor's header with REUSE_FROM. (Each header is some 200 MB per build.)
function(_nuvra_chat_pch_donor kind out)
  set(donor nuvra_chat_pch_${kind})
  if(NOT TARGET ${donor})
    set(source ${PROJECT_BINARY_DIR}/pch/${donor}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Precompiled headers only.\n")
    add_library(${donor} OBJECT EXCLUDE_FROM_ALL ${source})
    set(headers ${NUVRA_CHAT_PCH_HEADERS})
    if(kind MATCHES "test")
      set(headers ${NUVRA_CHAT_PCH_TEST_HEADERS})
      # GoogleTest's own macros (GTEST_HAS_PTHREAD) shape its headers: the
      # donor takes them as every test does.
      target_link_libraries(${donor} PRIVATE GTest::gmock)
    endif()
    foreach(dependency Qt6::Platform Qt6::Core Qt6::Gui Qt6::Widgets Qt6::Network Qt6::Concurrent QCoro6::Core
                       nlohmann_json::nlohmann_json)
      target_include_directories(${donor} SYSTEM PRIVATE
        $<TARGET_PROPERTY:${dependency},INTERFACE_INCLUDE_DIRECTORIES>)
    endforeach()
    # What Qt's targets add to every user's command line. Qt's headers test
    # QT_NO_DEBUG, which Qt defines outside Debug builds.
    target_compile_options(${donor} PRIVATE -fPIC)
    target_compile_definitions(${donor} PRIVATE $<$<NOT:$<CONFIG:Debug>>:QT_NO_DEBUG>)
    set_target_properties(${donor} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
    target_precompile_headers(${donor} PRIVATE ${headers})
  endif()
  set(${out} ${donor} PARENT_SCOPE)
endfunction()

#   nuvra_chat_precompile_headers(target [TESTS])
# Gives a target the shared precompiled headers (with GoogleTest's for TESTS).
function(nuvra_chat_precompile_headers target)
  cmake_parse_arguments(ARG "TESTS" "" "" ${ARGN})
  if(NOT NUVRA_PCH)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  endif()
  set(kind lib)
  if(ARG_TESTS)
    set(kind test)
  endif()
  _nuvra_chat_pch_donor(${kind} donor)
  # The moc collection takes the header too: only a target that uses moc
  # has one (NuvraChatMoc.cmake), and the shell's compiles in half the time.
  target_precompile_headers(${target} REUSE_FROM ${donor})
endfunction()

# AREAS names other areas (without prefix); LIBS are outside libraries, which
# the shared library passes on to its own users.
#   nuvra_chat_add_area(database SOURCES ... AREAS core LIBS PkgConfig::SQLITE3 [NO_PCH])
# NO_PCH for an area whose sources include none of the precompiled headers.
function(nuvra_chat_add_area name)
  cmake_parse_arguments(ARG "NO_PCH" "" "SOURCES;AREAS;LIBS" ${ARGN})
  set(target nuvra_chat_${name})
  # The objects are compiled once and go both into the area's static library
  # (for tests) and straight into the shared app library.
  add_library(${target}_objects OBJECT ${ARG_SOURCES})
  target_link_libraries(${target}_objects PUBLIC nuvra_chat_deps ${ARG_LIBS})
  if(NOT ARG_NO_PCH)
    nuvra_chat_precompile_headers(${target}_objects)
  endif()
  foreach(area IN LISTS ARG_AREAS)
    target_link_libraries(${target}_objects PUBLIC nuvra_chat_${area}_objects)
  endforeach()
  if(NUVRA_SHARED_AREAS)
    # An object library named in an interface gives its usage requirements
    # only, never its objects: those are in the app library.
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${target}_objects nuvra_chat_app)
  else()
    add_library(${target} STATIC)
    target_link_libraries(${target} PUBLIC ${target}_objects)
    foreach(area IN LISTS ARG_AREAS)
      target_link_libraries(${target} PUBLIC nuvra_chat_${area})
    endforeach()
  endif()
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
  set_source_files_properties(${_placeholder} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  list(REMOVE_DUPLICATES AREA_AREAS)
  nuvra_chat_add_area(${name} SOURCES ${_placeholder} ${AREA_SOURCES} AREAS ${AREA_AREAS} LIBS ${AREA_LIBS})
endmacro()

# Compiles the code of the current folder and below as test code: the tests'
# own and the test doubles (tools/).
#
# With AddressSanitizer only: the product's sources keep
# UndefinedBehaviorSanitizer, whose checks in the tests' own code (mostly
# GoogleTest's and Qt's templates at -O0) cost more than a third of the
# tests' compile time and have found nothing there.
#
# Without debug information: the test executables are linked with
# --strip-debug (nuvra_chat_add_test), so the line tables of the tests' own
# objects never reach them: compiling them took a seventh of a test source's
# compile time for nothing. A report still names the test's functions, and
# the app library keeps its file and line.
function(nuvra_chat_compile_as_test_code)
  if(NUVRA_SANITIZE)
    add_compile_options(-fno-sanitize=undefined,float-cast-overflow)
  endif()
  if(NOT NUVRA_TEST_DEBUG_INFO)
    add_compile_options(-g0)
  endif()
endfunction()

# nuvra_chat_add_test(NAME n LABEL l SOURCES ... LIBS ... [DBUS] [TIMEOUT s]
#                     [LEAK_SUPPRESSIONS file] [LEAK_CHECK_OPTIONS a=1:b=2])
# Tests run under the offscreen platform with a fixed time zone; DBUS tests
# get a private session bus of their own. LEAK_SUPPRESSIONS adds a test's
# own entries to the shared ones, for what only that test's process meets;
# LEAK_CHECK_OPTIONS are LeakSanitizer options of that test alone.
function(nuvra_chat_add_test)
  cmake_parse_arguments(ARG "DBUS;NO_MAIN" "NAME;LABEL;TIMEOUT;LEAK_SUPPRESSIONS;LEAK_CHECK_OPTIONS" "SOURCES;LIBS"
                        ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gmock Qt6::Test)
  if(NOT NUVRA_TEST_DEBUG_INFO)
    # Every test links the static libraries it uses, debug information and
    # all: a hundred executables of 20-50 MB each. Without it a failure still
    # names its functions; configure with NUVRA_TEST_DEBUG_INFO=ON to step
    # through a test in a debugger.
    target_link_options(${ARG_NAME} PRIVATE -Wl,--strip-debug)
  endif()
  nuvra_chat_precompile_headers(${ARG_NAME} TESTS)
  if(NOT ARG_NO_MAIN)
    target_link_libraries(${ARG_NAME} PRIVATE nuvra_chat_test_support)
  endif()
  if(ARG_DBUS)
    add_test(NAME ${ARG_NAME} COMMAND dbus-run-session -- $<TARGET_FILE:${ARG_NAME}>)
  else()
    add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
  endif()
  # A guard against a hang, not a measure of speed: a test executable of
  # many cases that each start an app runs for minutes on a loaded machine.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  set_tests_properties(${ARG_NAME} PROPERTIES
    LABELS "${ARG_LABEL}"
    TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TZ=Europe/Berlin;NUVRA_CHAT_BUILD_DIR=${CMAKE_BINARY_DIR};NUVRA_CHAT_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(NUVRA_SANITIZE)
    # The sanitizers' options belong to the test, so that a plain ctest in
    # the build folder runs what CI runs. Leaks are looked for; what outside
    # libraries keep until the process ends is named in the suppression file.
    # Options already in the environment come after these and win (a run
    # that wants no leak check says detect_leaks=0); every option here ends
    # with the separator, so that theirs still parse.
    set(suppressions ${NUVRA_CHAT_LEAK_SUPPRESSIONS})
    if(ARG_LEAK_SUPPRESSIONS)
      # LeakSanitizer reads one suppression file: the shared entries and
      # the test's own, joined in the build folder.
      file(READ ${NUVRA_CHAT_LEAK_SUPPRESSIONS} shared_entries)
      file(READ ${ARG_LEAK_SUPPRESSIONS} own_entries)
      set(suppressions ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_leak_suppressions.txt)
      file(WRITE ${suppressions} "${shared_entries}\n${own_entries}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${NUVRA_CHAT_LEAK_SUPPRESSIONS}
                                                                      ${ARG_LEAK_SUPPRESSIONS})
    endif()
    set(leak_options "suppressions=${suppressions}:print_suppressions=0:")
    if(ARG_LEAK_CHECK_OPTIONS)
      string(APPEND leak_options "${ARG_LEAK_CHECK_OPTIONS}:")
    endif()
    set_property(TEST ${ARG_NAME} PROPERTY ENVIRONMENT_MODIFICATION
      "ASAN_OPTIONS=string_prepend:detect_leaks=1:"
      "LSAN_OPTIONS=string_prepend:${leak_options}"
      "UBSAN_OPTIONS=string_prepend:print_stacktrace=1:")
  endif()
  # The long tests start first (NUVRA_CHAT_TEST_COSTS, tests/CMakeLists.txt).
  list(FIND NUVRA_CHAT_TEST_COSTS ${ARG_NAME} cost_index)
  if(cost_index GREATER_EQUAL 0)
    math(EXPR cost_index "${cost_index} + 1")
    list(GET NUVRA_CHAT_TEST_COSTS ${cost_index} cost)
    set_tests_properties(${ARG_NAME} PROPERTIES COST ${cost})
  endif()
endfunction()

function(nuvra_chat_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  nuvra_chat_precompile_headers(${name})
endfunction()
