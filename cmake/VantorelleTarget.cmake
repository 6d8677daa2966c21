# Warnings for our own targets only: third-party headers come in as SYSTEM and stay quiet.
function(vantorelle_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(VANTORELLE_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
