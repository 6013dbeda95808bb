# The updater's tests serve their manifests and packages from a loopback HTTPS server with a test CA they make.
pkg_check_modules(QM_UPDATER_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(${target} PRIVATE PkgConfig::QM_UPDATER_HTTPLIB)
# The release tool's output is read back through the updater.
add_dependencies(${target} quillmar-release)
target_compile_definitions(${target} PRIVATE QUILLMAR_TOOLS_DIR="${CMAKE_BINARY_DIR}/tools")
