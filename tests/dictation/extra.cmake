# The paste tests type into a small GTK window of their own and stream events from a loopback server.
add_executable(quillmar-text-field-fixture ${CMAKE_CURRENT_LIST_DIR}/fixture/text_field.cpp)
pkg_check_modules(QM_FIXTURE_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
target_link_libraries(quillmar-text-field-fixture PRIVATE PkgConfig::QM_FIXTURE_GTK)
add_dependencies(${target} quillmar-text-field-fixture)

pkg_check_modules(QM_DICTATION_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(${target} PRIVATE PkgConfig::QM_DICTATION_HTTPLIB)

# Exact key injection for the whole-app tests and the benchmark (xdotool presses Control_L with Control_R).
add_executable(quillmar-xkeys ${CMAKE_CURRENT_LIST_DIR}/fixture/xkeys.cpp)
pkg_check_modules(QM_XKEYS REQUIRED IMPORTED_TARGET x11 xtst)
target_link_libraries(quillmar-xkeys PRIVATE PkgConfig::QM_XKEYS)
add_dependencies(${target} quillmar-xkeys)

# Clipboard owners the whole-app paste tests need: a slow one, and a look at who owns a selection.
add_executable(quillmar-clip-tool ${CMAKE_CURRENT_LIST_DIR}/fixture/clip_tool.cpp)
target_link_libraries(quillmar-clip-tool PRIVATE PkgConfig::QM_XKEYS)
add_dependencies(${target} quillmar-clip-tool)

# A time-coded signal played into a sink, for the dictation benchmark to tell when each recorded sample sounded.
add_executable(quillmar-timecode ${CMAKE_CURRENT_LIST_DIR}/fixture/timecode.cpp)
pkg_check_modules(QM_PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
target_link_libraries(quillmar-timecode PRIVATE PkgConfig::QM_PULSE_SIMPLE)
add_dependencies(${target} quillmar-timecode)
