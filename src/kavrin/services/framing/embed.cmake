# Writes the frontal-face cascade file IN into OUT as a C++ byte array, so that the classifier is
# carried inside the program and nothing is read from disk when faces are detected.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT}.tmp "// Generated from ${IN}; do not edit.\n#include \"kavrin/services/framing/faces.h\"\n\nnamespace kavrin::framing {\nnamespace {\nconst unsigned char kCascade[] = {${bytes}};\n}  // namespace\n\nstd::string_view CascadeData() {\n  return std::string_view(reinterpret_cast<const char*>(kCascade), ${size});\n}\n\n}  // namespace kavrin::framing\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
