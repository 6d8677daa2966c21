# Read by CTest after the Live screen's discovered sound-server tests: each keeps its server's label and gains its
# suite's own.
foreach(suite IN ITEMS "live_clickthrough;clickthrough" "live_screenshots;screenshots")
    list(GET suite 0 name)
    list(GET suite 1 label)
    foreach(server pulseaudio pipewire)
        if(${name}_${server}_tests)
            set_tests_properties(${${name}_${server}_tests} PROPERTIES LABELS "${label};${server}")
        endif()
    endforeach()
endforeach()
