# Compiles format_calls.cpp twice (run with cmake -P, see ../CMakeLists.txt): its well-formed
# calls must compile, and with BAD each call on the line below a "refused: <fault>" mark must be
# refused for that fault, and nothing else.
function(compile)
  execute_process(
    COMMAND ${COMPILER} -std=c++23 -fsyntax-only -Wall -Wextra -Werror -I${INCLUDE} ${ARGN}
            ${CMAKE_CURRENT_LIST_DIR}/format_calls.cpp
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(rc ${rc} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

compile()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the well-formed calls do not compile:\n${out}")
endif()

compile(-DBAD)
if(rc EQUAL 0)
  message(FATAL_ERROR "the calls marked as refused compile")
endif()
# One error block per refused call: the expansion that names the call's line, then the fault.
string(REGEX MATCHALL "format_calls.cpp:[0-9]+:[0-9]+:[^\n]*expansion of[^\n]*\n[^\n]*\n[^\n]*error: call to non-[^\n]*format_check::[a-z_]+"
       blocks "${out}")
set(found "")
foreach(block ${blocks})
  string(REGEX REPLACE "^format_calls.cpp:([0-9]+):.*format_check::([a-z_]+)$" "\\1 \\2" pair "${block}")
  list(APPEND found "${pair}")
endforeach()
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/format_calls.cpp lines)
set(expected "")
set(number 0)
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  if(line MATCHES "^// refused: ([a-z_]+)$")
    math(EXPR call "${number} + 1")
    list(APPEND expected "${call} ${CMAKE_MATCH_1}")
  endif()
endforeach()
string(REGEX MATCHALL "error:" errors "${out}")
list(LENGTH errors error_count)
list(LENGTH expected expected_count)
if(NOT found STREQUAL expected OR NOT error_count EQUAL expected_count)
  message(FATAL_ERROR "expected refusals (line fault): ${expected}\nfound: ${found}\n"
                      "errors: ${error_count}\ncompiler output:\n${out}")
endif()
message(STATUS "refused as expected: ${found}")
