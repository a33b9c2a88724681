# Writes the PEM bundle INPUT into OUTPUT as a C++ byte array (zelk::https::builtin_roots).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.\n#include <cstddef>\n#include <string_view>\nnamespace zelk::https {\nnamespace {\nconst unsigned char roots[] = {\n${bytes}0x00};\n}\nstd::string_view builtin_roots() { return {reinterpret_cast<const char*>(roots), ${size}}; }\n}\n")
