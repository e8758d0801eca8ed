# The configuration and policy (config.cpp, policy.cpp) and the store
# (store.cpp): libraries the daemon, gvctl and the tests link.
add_library(gvserver_config STATIC
    ${CMAKE_CURRENT_LIST_DIR}/config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/policy.cpp)
target_include_directories(gvserver_config PUBLIC ${CMAKE_CURRENT_LIST_DIR}
    ${CMAKE_SOURCE_DIR}/server/link/include)
target_link_libraries(gvserver_config PUBLIC tomlplusplus::tomlplusplus)
target_compile_options(gvserver_config PRIVATE ${GV_SERVER_FLAGS})
set_target_properties(gvserver_config PROPERTIES CXX_STANDARD ${GV_SERVER_CXX_STANDARD} CXX_STANDARD_REQUIRED ON)

add_library(gvserver_store STATIC ${CMAKE_CURRENT_LIST_DIR}/store.cpp)
target_include_directories(gvserver_store PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(gvserver_store PUBLIC SQLite::SQLite3 OpenSSL::Crypto)
target_compile_options(gvserver_store PRIVATE ${GV_SERVER_FLAGS})
set_target_properties(gvserver_store PROPERTIES CXX_STANDARD ${GV_SERVER_CXX_STANDARD} CXX_STANDARD_REQUIRED ON)

# The store's tests, with gvctl's reading side; gvctl is defined in
# server/gvctl, which comes after this folder.
if(NOT GV_FUZZ)
    add_subdirectory(${CMAKE_SOURCE_DIR}/server/tests/store ${CMAKE_BINARY_DIR}/server/tests/store)
endif()
