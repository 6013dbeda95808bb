# The audio benchmark: prints playback start latency and capture CPU figures against a running PulseAudio.
add_executable(bench_audio ${CMAKE_SOURCE_DIR}/bench/audio_bench.cpp)
target_compile_options(bench_audio PRIVATE ${QUILLMAR_WARNINGS})
target_link_libraries(bench_audio PRIVATE quillmar_core)
