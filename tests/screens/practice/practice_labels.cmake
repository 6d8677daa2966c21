# Read by CTest after the click-through's discovered tests: each keeps its server's label and gains "clickthrough".
foreach(server pulseaudio pipewire)
    if(practice_clickthrough_${server}_tests)
        set_tests_properties(${practice_clickthrough_${server}_tests} PROPERTIES LABELS "clickthrough;${server}")
    endif()
endforeach()
