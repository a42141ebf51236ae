# Writes OUTPUT, a C++ file that defines the bytes of INPUT as the array
# SYMBOL (with SYMBOL_size, its length), so that a file of the source tree
# is served from the library itself and stays its one copy.
# Run as: cmake -DINPUT=... -DOUTPUT=... -DSYMBOL=... -P bsk-embed-file.cmake
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
# Sixteen bytes a line keep the generated file readable in a debugger.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}"
    "// Generated from ${INPUT} by cmake/bsk-embed-file.cmake: edit that file.\n"
    "#include <cstddef>\n\n"
    "extern const unsigned char ${SYMBOL}[];\n"
    "extern const size_t ${SYMBOL}_size;\n"
    "const unsigned char ${SYMBOL}[] = {\n    ${bytes}0x00};\n"
    "const size_t ${SYMBOL}_size = ${size};\n")
