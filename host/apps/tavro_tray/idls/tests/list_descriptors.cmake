# Writes one "&<name>__descriptor," line per message descriptor that the
# generated protobuf-c headers declare.
set(lines "")
foreach(header ${HEADERS})
    file(STRINGS ${header} decls REGEX "^extern const ProtobufCMessageDescriptor [a-z0-9_]+__descriptor;$")
    foreach(decl ${decls})
        string(REGEX REPLACE "^extern const ProtobufCMessageDescriptor ([a-z0-9_]+);$" "&\\1,\n" line "${decl}")
        string(APPEND lines "${line}")
    endforeach()
endforeach()
file(WRITE ${OUTPUT} "${lines}")
