# Checks the dynamic symbol table of a shared library: every name in SYMBOLS
# is exported as a defined function, and no C++ (mangled) function is
# exported. (UBSan's function check exports type names, weak objects: V.)
# cmake -DNM=<nm> -DLIB=<library> -DSYMBOLS=<a;b;...> -P check_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
    OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()
set(failed "")
foreach(symbol ${SYMBOLS})
    if(NOT table MATCHES "[0-9a-f]+ T ${symbol}\n")
        string(APPEND failed "not exported: ${symbol}\n")
    endif()
endforeach()
string(REGEX MATCHALL "[0-9a-f]+ [TWi] _Z[^\n]*" mangled "${table}")
foreach(line ${mangled})
    string(APPEND failed "mangled export: ${line}\n")
endforeach()
if(failed)
    message(FATAL_ERROR "${failed}")
endif()
