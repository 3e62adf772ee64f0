# One static library per folder of src/: zud_<name>, built from every .cpp in that folder.
#
#   zud_module(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...])
#
# DEPS are the libraries the module's headers include (passed on to whoever uses the module),
# PRIVATE_DEPS those only its .cpp files include. Layers are enforced by the include path: a
# module sees its own headers and those of the modules it declares (and their DEPS), nothing
# else, so including an undeclared module's header fails to compile. Each module exports one
# directory of its own that holds a single link, <name> -> src/<name>, which keeps includes in
# the "<name>/file.hpp" form without exposing the rest of src/.
function(zud_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  add_library(zud_${name} STATIC ${sources})
  set(include_dir ${CMAKE_BINARY_DIR}/modules/${name})
  file(MAKE_DIRECTORY ${include_dir})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${name} ${include_dir}/${name} SYMBOLIC)
  target_include_directories(zud_${name} PUBLIC ${include_dir})
  target_link_libraries(zud_${name} PUBLIC ${M_DEPS} Threads::Threads PRIVATE ${M_PRIVATE_DEPS})
  if(ZUD_LTO)
    # Fat objects: intermediate code for the agent's optimised link, machine code for the rest.
    target_compile_options(zud_${name} PRIVATE -flto=auto -ffat-lto-objects)
  endif()
endfunction()

# One test executable per folder of tests/: test_<name>, from every .cpp in that folder.
# Tests are labelled with the folder's name; process-level tests add the label "process".
function(zud_test_folder name)
  cmake_parse_arguments(T "" "" "DEPS;LABELS" ${ARGN})
  # A cross build runs its tests under qemu-user: the unit tests only. The process-level tests
  # (real brokers, proxies, namespaces) run natively; the cross-built agent has a smoke of its
  # own (tests/arm64_process).
  if(CMAKE_CROSSCOMPILING AND "process" IN_LIST T_LABELS)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    ZUD_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZUD_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES)
  # Labels are set on the discovered tests afterwards: passed through gtest_discover_tests'
  # PROPERTIES, a list of labels loses all but its first element.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/test_${name}_labels.cmake)
  file(WRITE ${labels_file} "if(test_${name}_TESTS)\n  set_tests_properties(\${test_${name}_TESTS} PROPERTIES LABELS \"${name};${T_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()
