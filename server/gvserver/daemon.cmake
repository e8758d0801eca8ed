# The daemon: the event loop that joins the game servers' link, the
# sessions, the store worker and the control socket; gvserver's main.
add_library(gvserver_daemon STATIC
    ${CMAKE_CURRENT_LIST_DIR}/daemon.cpp
    ${CMAKE_CURRENT_LIST_DIR}/link_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/game_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/control_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/store_worker.cpp
    ${CMAKE_CURRENT_LIST_DIR}/log.cpp)
target_include_directories(gvserver_daemon PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(gvserver_daemon PUBLIC ASIO_NO_DEPRECATED)
target_link_libraries(gvserver_daemon PUBLIC gvserver_control_request gvserver_session gvserver_store gvserver_config
    gvlink_codec OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

# The control socket's request parsing, on its own for the fuzz target.
add_library(gvserver_control_request STATIC ${CMAKE_CURRENT_LIST_DIR}/control_request.cpp)
target_include_directories(gvserver_control_request PUBLIC ${CMAKE_CURRENT_LIST_DIR}
    ${CMAKE_SOURCE_DIR}/server/link/include)

add_executable(gvserver ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(gvserver PRIVATE gvserver_daemon)

foreach(target gvserver_daemon gvserver_control_request gvserver)
    set_target_properties(${target} PROPERTIES CXX_STANDARD ${GV_SERVER_CXX_STANDARD} CXX_STANDARD_REQUIRED ON)
    target_compile_options(${target} PRIVATE ${GV_SERVER_FLAGS})
endforeach()

if(GV_FUZZ)
    add_executable(control_request_fuzz ${CMAKE_SOURCE_DIR}/fuzz/control_request_fuzz.cpp)
    target_compile_options(control_request_fuzz PRIVATE ${GV_FUZZ_FLAGS} -fsanitize=fuzzer-no-link,address,undefined)
    target_link_options(control_request_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(control_request_fuzz PRIVATE gvserver_control_request)
    # make fuzz runs every target from the fuzz build's fuzz/ folder.
    set_target_properties(control_request_fuzz PROPERTIES CXX_STANDARD ${GV_SERVER_CXX_STANDARD}
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
else()
    add_executable(control_request_fuzz_replay ${CMAKE_SOURCE_DIR}/fuzz/control_request_fuzz.cpp
        ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    set_target_properties(control_request_fuzz_replay PROPERTIES CXX_STANDARD ${GV_SERVER_CXX_STANDARD})
    target_link_libraries(control_request_fuzz_replay PRIVATE gvserver_control_request)
    add_test(NAME fuzz_replay_control_request_fuzz
        COMMAND control_request_fuzz_replay ${CMAKE_SOURCE_DIR}/fuzz/corpus/control_request_fuzz)
    add_subdirectory(${CMAKE_SOURCE_DIR}/server/tests/daemon ${CMAKE_BINARY_DIR}/server/tests/daemon)
endif()
