# Path mapping, Range reading and sniffing of the static file handler over arbitrary input.
ionrelay_add_fuzzer(static_path_range ${CMAKE_CURRENT_LIST_DIR}/static_path_range.cpp
                    LIBS ionrelay_static)
