# The sessions: one player's protocol with the module, driven by the policy.
# The library speaks through the reference peer's codec and owes nothing to
# the module; its tests join it with the real module (gvcl_core) in one
# process, and its fuzz target feeds it arbitrary client frames.
add_library(gvserver_session STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/session.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/session_rules.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/session_shots.cpp)
target_include_directories(gvserver_session PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_features(gvserver_session PUBLIC cxx_std_20)
set_target_properties(gvserver_session PROPERTIES CXX_STANDARD ${GV_SERVER_CXX_STANDARD})
target_compile_options(gvserver_session PRIVATE ${GV_SERVER_FLAGS})
target_link_libraries(gvserver_session PUBLIC gvpeer_codec PRIVATE OpenSSL::Crypto)

set(GV_SESSION_FUZZ_DIR ${CMAKE_SOURCE_DIR}/fuzz)
if(GV_FUZZ)
    add_executable(gvserver_session_fuzz ${GV_SESSION_FUZZ_DIR}/gvserver_session_fuzz.cpp)
    target_compile_options(gvserver_session_fuzz PRIVATE ${GV_FUZZ_FLAGS} -fsanitize=fuzzer-no-link,address,undefined)
    target_link_options(gvserver_session_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_include_directories(gvserver_session_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/server/tests/session)
    target_link_libraries(gvserver_session_fuzz PRIVATE gvserver_session gvpeer_codec)
    # make fuzz runs every target from the fuzz build's fuzz/ folder.
    set_target_properties(gvserver_session_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
else()
    # Replayed by `make test` through the plain driver, as the module's targets are.
    add_executable(gvserver_session_fuzz_replay ${GV_SESSION_FUZZ_DIR}/gvserver_session_fuzz.cpp
        ${GV_SESSION_FUZZ_DIR}/replay_main.cpp)
    set_target_properties(gvserver_session_fuzz_replay PROPERTIES CXX_STANDARD ${GV_SERVER_CXX_STANDARD})
    target_include_directories(gvserver_session_fuzz_replay PRIVATE ${CMAKE_SOURCE_DIR}/server/tests/session)
    target_link_libraries(gvserver_session_fuzz_replay PRIVATE gvserver_session gvpeer_codec)
    add_test(NAME fuzz_replay_gvserver_session_fuzz
        COMMAND gvserver_session_fuzz_replay ${GV_SESSION_FUZZ_DIR}/corpus/gvserver_session_fuzz)
    add_subdirectory(${CMAKE_SOURCE_DIR}/server/tests/session ${CMAKE_BINARY_DIR}/server/tests/session)
endif()
