ionrelay_add_fuzzer(websocket_handshake ${CMAKE_CURRENT_LIST_DIR}/websocket_handshake.cpp
                    LIBS ionrelay_websocket)
