# Writes a C++ source defining one byte array and its size, at build time:
# cmake -DINPUT=file -DOUTPUT=file.cpp -DHEADER=name.hpp -DNAMESPACE=ns -DSYMBOL=kName -P EmbedBytes.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR len "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}
  "#include \"${HEADER}\"\nnamespace ${NAMESPACE} {\nconst unsigned char ${SYMBOL}[] = {${bytes}};\nconst std::size_t ${SYMBOL}Size = ${len};\n}\n")
