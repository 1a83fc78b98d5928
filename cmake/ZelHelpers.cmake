# SPDX-License-Identifier: LGPL-2.1-or-later
# Build helpers shared by every folder.

# zel_expose_headers(TARGET DIR PREFIX)
# Makes the headers directly in DIR reachable as "PREFIX/<name>.h" for TARGET and for whatever
# links it, and nothing more: the target's include root is a build-tree folder of links to its
# own headers (include/<target>/<prefix>/), so including a header of an area the target does not
# link fails to compile. Include paths in the code stay rooted at the area ("image/varray.h").
function(zel_expose_headers target dir prefix)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${prefix})
  file(GLOB headers CONFIGURE_DEPENDS ${dir}/*.h)
  foreach(header IN LISTS headers)
    get_filename_component(name ${header} NAME)
    file(CREATE_LINK ${header} ${root}/${prefix}/${name} SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# zel_add_library(NAME SOURCES ... [LIBS ...])
# A static area library for the folder it is declared in (src/image/bitmap is the area
# "image/bitmap"). It exposes that folder's headers only; LIBS are the areas it stands on.
function(zel_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  file(RELATIVE_PATH area ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  zel_expose_headers(${name} ${CMAKE_CURRENT_SOURCE_DIR} ${area})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} Threads::Threads)
endfunction()

# zel_vectorise(TARGET [FLAGS ...])
# A library whose loops are written for the auto-vectoriser builds with -O3 (and FLAGS) in
# every configuration but Debug; -O2 leaves most of such loops scalar.
function(zel_vectorise target)
  target_compile_options(${target} PRIVATE "$<$<NOT:$<CONFIG:Debug>>:-O3;${ARGN}>")
endfunction()

# zel_add_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [ENVIRONMENT VAR=value ...])
# One GoogleTest binary; each test case becomes its own CTest test, so `ctest -j` runs them
# in separate processes. The shared test main isolates named objects and hives per process.
# LABELS concurrency: threads of one process share state in these tests, and the race detector
# runs them (scripts/tsan.sh builds the target zel_concurrency_tests, every binary so labelled).
function(zel_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zel_test_support GTest::gtest GTest::gmock)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  if("concurrency" IN_LIST ARG_LABELS)
    if(NOT TARGET zel_concurrency_tests)
      add_custom_target(zel_concurrency_tests)
    endif()
    add_dependencies(zel_concurrency_tests ${name})
  endif()
endfunction()

# zel_forbid_links(TARGET FORBID lib ...)
# Fails the configuration when TARGET links any of the libraries named, directly or through
# what it links: a layer rule the build keeps, not a convention. Checked once every target of
# the project is declared.
function(zel_forbid_links target)
  cmake_parse_arguments(ARG "" "" "FORBID" ${ARGN})
  # A deferred call expands its arguments when it runs: the values go in as text now.
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY \"${PROJECT_SOURCE_DIR}\" CALL _zel_check_links ${target} ${ARG_FORBID})")
endfunction()

function(_zel_check_links target)
  set(forbidden ${ARGN})
  get_target_property(pending ${target} LINK_LIBRARIES)
  set(seen)
  while(pending)
    list(POP_FRONT pending lib)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
    if(lib IN_LIST seen OR NOT TARGET ${lib})
      continue()
    endif()
    list(APPEND seen ${lib})
    if(lib IN_LIST forbidden)
      message(FATAL_ERROR "${target} links ${lib}, which it must not (see zel_forbid_links)")
    endif()
    get_target_property(next ${lib} INTERFACE_LINK_LIBRARIES)
    if(next)
      list(APPEND pending ${next})
    endif()
  endwhile()
endfunction()
