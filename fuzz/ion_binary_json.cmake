# End-to-end fuzzing of the binary conversion (the shared conversion loop); needs both readers.
ionrelay_add_fuzzer(ion_binary_json ${CMAKE_CURRENT_LIST_DIR}/ion_binary_json.cpp
                    LIBS ionrelay_convert_stream ionrelay_convert_reference)
target_include_directories(ion_binary_json PRIVATE ${CMAKE_CURRENT_LIST_DIR})
