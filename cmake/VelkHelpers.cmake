# Shared build helpers: warnings, sanitizers, tests, embedded assets.

function(velk_add_subdirectory_if_present dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# Our own code is built with every warning as an error. GCC 12 reports false
# -Wmaybe-uninitialized/-Wrestrict/-Wuse-after-free (<stop_token> under TSan) in
# optimised builds of standard headers; they stay warnings there.
function(velk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE
      $<$<NOT:$<CONFIG:Debug>>:-Wno-error=maybe-uninitialized -Wno-error=restrict -Wno-error=use-after-free>)
  endif()
endfunction()

if(VELK_SANITIZE STREQUAL "address")
  # The type check of virtual calls stays recoverable so that one known report
  # can be suppressed (scripts/sanitizers/ubsan.supp); every other one still
  # halts the process through UBSAN_OPTIONS.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      -fsanitize-recover=vptr)
  add_link_options(-fsanitize=address,undefined)
elseif(VELK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# velk_library(NAME SOURCES ... PUBLIC_LIBS ... PRIVATE_LIBS ...)
# Public headers live in <dir>/include; everything else is private to the target.
function(velk_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  velk_warnings(${name})
endfunction()

# add_velk_test(NAME SOURCES ... LIBS ... [LABELS ...] [GUI])
# GUI tests need a display (Xvfb) and are labelled "gui"; the tsan preset skips them.
function(add_velk_test name)
  cmake_parse_arguments(A "GUI" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(A_GUI AND NOT VELK_WITH_GUI)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  velk_warnings(${name})
  set(labels ${A_LABELS})
  if(A_GUI)
    list(APPEND labels gui)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # An empty LABELS value would swallow the next property name, so list it only when set.
  set(props TIMEOUT ${A_TIMEOUT})
  if(labels)
    list(APPEND props LABELS "${labels}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props}
    ENVIRONMENT "VELK_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELK_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# velk_embed(TARGET NAMESPACE FILES file... [BROTLI])
# Compiles files into the target as `std::span<const unsigned char>` values
# reachable by their base name through <ns>::embedded(name).
function(velk_embed target ns)
  cmake_parse_arguments(A "BROTLI" "" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_${ns}_embedded.cpp)
  set(args)
  foreach(f ${A_FILES})
    get_filename_component(abs ${f} ABSOLUTE)
    list(APPEND args ${abs})
  endforeach()
  set(mode plain)
  if(A_BROTLI)
    set(mode brotli)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNS=${ns} -DMODE=${mode} "-DFILES=${args}"
            -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${args} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# A library whose folder holds no source yet still builds (modules land one at a time).
file(WRITE ${CMAKE_BINARY_DIR}/generated/velk_empty.cpp "// intentionally empty\n")
set(VELK_EMPTY_SOURCE ${CMAKE_BINARY_DIR}/generated/velk_empty.cpp)
