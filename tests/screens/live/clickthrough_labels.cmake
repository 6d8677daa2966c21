# Read by CTest after the click-through's discovered tests: each keeps its server's label (scripts/test gives those a
# second run) and gains the label clickthrough.
foreach(server pulseaudio pipewire)
    if(live_clickthrough_${server}_tests)
        set_tests_properties(${live_clickthrough_${server}_tests} PROPERTIES LABELS "clickthrough;${server}")
    endif()
endforeach()
