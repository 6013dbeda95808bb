# The supervisor's tests drive a scripted stand-in for the sidecar (kept in helper/, outside the test glob) and
# talk HTTP to loopback servers.
add_executable(quillmar-test-sidecar ${CMAKE_CURRENT_LIST_DIR}/helper/fake_sidecar.cpp)
target_link_libraries(quillmar-test-sidecar PRIVATE nlohmann_json::nlohmann_json)
add_dependencies(${target} quillmar-test-sidecar)

pkg_check_modules(QM_TEST_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(${target} PRIVATE PkgConfig::QM_TEST_HTTPLIB)
