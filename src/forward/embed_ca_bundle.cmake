# cmake -DIN=<pem> -DOUT=<cpp> -P embed_ca_bundle.cmake: writes the PEM bundle as a byte array.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
       "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n"
     "#include \"forward/ca_bundle.hpp\"\n\n"
     "namespace tvcr::forward {\nnamespace {\nconst unsigned char kBundle[] = {\n${bytes}0x00};\n}\n\n"
     "std::string_view builtin_root_cas() {\n"
     "  return {reinterpret_cast<const char*>(kBundle), ${size}};\n}\n\n"
     "}  // namespace tvcr::forward\n")
