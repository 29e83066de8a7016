ionrelay_add_fuzzer(http_request ${CMAKE_CURRENT_LIST_DIR}/http_request.cpp LIBS ionrelay_http)
