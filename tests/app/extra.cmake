# The asset tests compress their own small fixture table.
pkg_check_modules(QM_TEST_BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
target_link_libraries(${target} PRIVATE PkgConfig::QM_TEST_BROTLIENC)
