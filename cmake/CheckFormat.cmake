# Fails listing every C++ file of ours that clang-format would change.
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
     ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.h.in ${SOURCE_DIR}/*.cpp.in)
list(FILTER sources EXCLUDE REGEX "^(build|\\.git)")
set(bad "")
foreach(f IN LISTS sources)
    execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror --style=file ${f}
                    WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
        list(APPEND bad ${f})
    endif()
endforeach()
if(bad)
    list(JOIN bad "\n  " shown)
    message(FATAL_ERROR "Not formatted with clang-format (run clang-format -i on them):\n  ${shown}")
endif()
list(LENGTH sources n)
message(STATUS "${n} files follow .clang-format")
