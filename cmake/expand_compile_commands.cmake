# Gives every file compiled in a batch its own entry in the build's
# compile_commands.json, so that tools that read one file at a time (an
# editor's language server, clang-tidy) find each source with the batch's
# flags. Run after CMake writes the database: each batch entry is kept and
# followed by one entry per file its batch includes.
#
#   cmake -DDATABASE=<build>/compile_commands.json -DSOURCE_DIR=<root> -DSTAMP=<file> -P expand_compile_commands.cmake
cmake_minimum_required(VERSION 3.25)
file(READ "${DATABASE}" database)
string(JSON count LENGTH "${database}")
set(entries "")
set(known "")
set(added FALSE)
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  # The files that have an entry already (all of them when the database was
  # expanded before).
  foreach(i RANGE ${last})
    string(JSON source GET "${database}" ${i} file)
    list(APPEND known "${source}")
  endforeach()
  foreach(i RANGE ${last})
    string(JSON entry GET "${database}" ${i})
    string(JSON source GET "${entry}" file)
    if(source MATCHES "/batches/[A-Za-z0-9_]+_[0-9]+\\.cpp$" AND EXISTS "${source}")
      file(STRINGS "${source}" includes REGEX "^#include \"")
      string(JSON command GET "${entry}" command)
      string(APPEND entries ",${entry}")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^#include \"([^\"]+)\".*$" "\\1" relative "${line}")
        set(path "${SOURCE_DIR}/${relative}")
        if(path IN_LIST known)
          continue()
        endif()
        set(added TRUE)
        string(REPLACE "${source}" "${path}" own_command "${command}")
        # Back into a JSON string: its backslashes and quotes escaped again.
        string(REPLACE "\\" "\\\\" own_command "${own_command}")
        string(REPLACE "\"" "\\\"" own_command "${own_command}")
        set(own "${entry}")
        string(JSON own SET "${own}" file "\"${path}\"")
        string(JSON own SET "${own}" command "\"${own_command}\"")
        string(APPEND entries ",${own}")
      endforeach()
    else()
      string(APPEND entries ",${entry}")
    endif()
  endforeach()
endif()
if(added)
  string(SUBSTRING "${entries}" 1 -1 entries)
  file(WRITE "${DATABASE}" "[${entries}]\n")
endif()
file(TOUCH "${STAMP}")
