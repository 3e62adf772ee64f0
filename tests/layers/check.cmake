# Configures the fixture once and builds each of its modules, expecting the include of
# low/low.hpp to compile only where it is declared (run with cmake -P, see CMakeLists.txt).
file(REMOVE_RECURSE ${WORK})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${FIXTURE} -B ${WORK} -G ${GENERATOR}
          -DCMAKE_CXX_COMPILER=${COMPILER} -DZUD_MODULES=${MODULES}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the fixture failed:\n${out}")
endif()

function(build_module module expect)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK} --target zud_${module}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expect STREQUAL "builds")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${module}: expected to build, but:\n${out}")
    endif()
  # Failing is not enough: it must fail for the missing header and nothing else.
  elseif(rc EQUAL 0 OR NOT out MATCHES "low/low.hpp: No such file or directory")
    message(FATAL_ERROR "${module}: expected the include of low/low.hpp to fail, got:\n${out}")
  endif()
  message(STATUS "${module}: ${expect} as expected")
endfunction()

build_module(declared builds)
build_module(undeclared fails)
build_module(indirect fails)
