# Fails, naming the files and lines, when clang-format would change any C++ file of ours. One clang-format run for
# all files: one process per file took most of a minute.
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
     ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.h.in ${SOURCE_DIR}/*.cpp.in)
list(FILTER sources EXCLUDE REGEX "^(build|\\.git)")
execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror --style=file ${sources}
                WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Not formatted with clang-format (run clang-format -i on these files):\n${err}${out}")
endif()
list(LENGTH sources n)
message(STATUS "${n} files follow .clang-format")
