# The key that opens sealed model and voice files is never written whole anywhere: the build is given two
# 32-byte tables (hex) and the program combines them each time it needs the key. Set both to the tables the
# shipped sealed files were made with; the defaults are placeholders that open nothing real.
set(VANTORELLE_ARTIFACT_KEY_TABLE_A "0000000000000000000000000000000000000000000000000000000000000000"
    CACHE STRING "First 32-byte table of the sealed-file key, 64 hex digits")
set(VANTORELLE_ARTIFACT_KEY_TABLE_B "0000000000000000000000000000000000000000000000000000000000000000"
    CACHE STRING "Second 32-byte table of the sealed-file key, 64 hex digits")

function(vantorelle_hex_table_to_cpp hex out)
    string(STRIP "${hex}" hex)
    string(LENGTH "${hex}" len)
    if(NOT len EQUAL 64 OR NOT hex MATCHES "^[0-9A-Fa-f]+$")
        message(FATAL_ERROR "A sealed-file key table must be exactly 64 hex digits, got '${hex}'")
    endif()
    set(bytes "")
    foreach(i RANGE 0 62 2)
        string(SUBSTRING "${hex}" ${i} 2 byte)
        list(APPEND bytes "0x${byte}")
    endforeach()
    list(JOIN bytes ", " joined)
    set(${out} "${joined}" PARENT_SCOPE)
endfunction()

vantorelle_hex_table_to_cpp("${VANTORELLE_ARTIFACT_KEY_TABLE_A}" VANTORELLE_KEY_TABLE_A_BYTES)
vantorelle_hex_table_to_cpp("${VANTORELLE_ARTIFACT_KEY_TABLE_B}" VANTORELLE_KEY_TABLE_B_BYTES)
