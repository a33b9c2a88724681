# Writes the bytes of the file INPUT into OUTPUT as C++, exactly (a final line feed included),
# in the namespace NAMESPACE under the name NAME:
#   OUTPUT ending in .hpp: a header holding `inline constexpr std::string_view NAME`;
#   OUTPUT ending in .cpp: a source file defining `std::string_view NAME()`, declared elsewhere.
# Every byte is written as a \x escape; each escape ends at the next backslash or quote.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
# Thirty-two bytes to a line.
string(REPEAT "\\\\x.." 32 line)
string(REGEX REPLACE "(${line})" "\\1\"\n    \"" escaped "${escaped}")
set(literal "\"${escaped}\"")
cmake_path(GET INPUT FILENAME input_name)
set(head "// Generated from ${input_name} by cmake/embed.cmake; do not edit.\n")
# The bytes as a view: NAME itself in a header, a file-local name behind the function otherwise.
macro(view_of name)
  set(view "constexpr std::string_view ${name}{\n    ${literal},\n    ${size}};\n")
endmacro()
if(OUTPUT MATCHES "\\.hpp$")
  view_of(${NAME})
  file(WRITE "${OUTPUT}" "${head}#pragma once\n\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n\n"
                         "inline ${view}\n}\n")
else()
  view_of(bytes)
  file(WRITE "${OUTPUT}" "${head}#include <string_view>\n\nnamespace ${NAMESPACE} {\n\n"
                         "namespace {\n${view}}\n\nstd::string_view ${NAME}() {\n  return bytes;\n}\n\n}\n")
endif()
