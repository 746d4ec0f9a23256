# Turns the bytes of IN into a C++ source defining mailgauge::assets::SYM.
file(READ ${IN} _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _bytes "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _body "${_hex}")
file(WRITE ${OUT} "#include <string_view>\nnamespace mailgauge::assets {\nnamespace { const char kData[] = {${_body} 0}; }\nextern const std::string_view ${SYM};\nconst std::string_view ${SYM}(kData, ${_bytes});\n}  // namespace mailgauge::assets\n")
