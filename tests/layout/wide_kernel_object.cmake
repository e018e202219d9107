# The object of a file compiled for AVX2 beside files compiled for any
# x86-64 processor (core/json_kernel_haswell.cpp): it must hold such code,
# and let none of it out but its entry, so that no call from another file
# (an inline function or a template both compile, the linker keeping one
# copy) lands in AVX2 code on a processor without it.
#   cmake -DOBJECTS=<objects;...> -DNAME=<file name of the object> -DENTRY=<demangled entry> -P wide_kernel_object.cmake
foreach(object IN LISTS OBJECTS)
  get_filename_component(name ${object} NAME)
  if(name STREQUAL NAME)
    set(kernel ${object})
  endif()
endforeach()
if(NOT kernel)
  message(FATAL_ERROR "no object ${NAME} among the library's")
endif()

execute_process(COMMAND nm -C --defined-only -g ${kernel} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" symbols "${symbols}")
set(entries 0)
foreach(line IN LISTS symbols)
  # Code the linker may share with other files: global, weak or indirect
  # functions ("T", "W", "i"); data and the empty objects of the standard
  # library's function objects ("C", "V", "B", "D", "R") hold no code.
  if(line MATCHES "^[0-9a-f]+ [TWi] (.*)$")
    if(CMAKE_MATCH_1 STREQUAL ENTRY)
      math(EXPR entries "${entries} + 1")
    else()
      message(SEND_ERROR "${NAME} lets out code of its own: ${CMAKE_MATCH_1}")
    endif()
  endif()
endforeach()
if(NOT entries EQUAL 1)
  message(SEND_ERROR "${NAME} does not define its entry ${ENTRY}")
endif()

execute_process(COMMAND objdump -d --no-show-raw-insn ${kernel} OUTPUT_VARIABLE code COMMAND_ERROR_IS_FATAL ANY)
# VEX-coded instructions ("vmovdqu", ...), which only a processor with AVX
# runs, are what the flags give it.
if(NOT code MATCHES "\tv[a-z]+ ")
  message(SEND_ERROR "${NAME} holds no VEX-coded instruction: it was not compiled for AVX2")
endif()
