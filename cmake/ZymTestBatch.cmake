# cmake -DOUTPUT=<file> -DSOURCES=<a.cpp;b.cpp;...> -P ZymTestBatch.cmake
#
# Writes one translation unit for several test files: first every header that the files
# include, then each file inside a namespace of its own, so that file-local helpers of the
# same name in two files do not meet (the files' own includes find their headers already
# read and add nothing inside the namespaces). A file that opens a named namespace (to
# define a class that a product class names as its friend, say) is included as it is,
# after the others.
cmake_minimum_required(VERSION 3.25)
set(_headers "")
set(_wrapped "")
set(_plain "")
set(_n 0)
foreach(_src IN LISTS SOURCES)
  file(STRINGS "${_src}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(_line IN LISTS _lines)
    string(STRIP "${_line}" _line)
    if(NOT _line IN_LIST _headers)
      list(APPEND _headers "${_line}")
    endif()
  endforeach()
  file(STRINGS "${_src}" _named REGEX "^namespace [A-Za-z_][A-Za-z0-9_:]* *{")
  if(_named)
    string(APPEND _plain "#include \"${_src}\"\n")
  else()
    string(APPEND _wrapped "namespace zym_test_file_${_n} {\n#include \"${_src}\"\n}\n")
  endif()
  math(EXPR _n "${_n} + 1")
endforeach()
string(JOIN "\n" _prelude ${_headers})
file(WRITE "${OUTPUT}" "// Generated from the test files below; edit those.\n${_prelude}\n${_wrapped}${_plain}")
