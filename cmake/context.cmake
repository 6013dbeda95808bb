# The application context: tools/gen_context (built for the host) turns config/ and the web build (web/dist,
# made by `npm run build` in web/) into generated code, compiled into the static library quillmar_context.
# Without web/dist the generator stops the build with a message saying so.
option(QUILLMAR_DEV_SERVER "Load the pages from the Vite development server instead of the embedded assets" OFF)

pkg_check_modules(CONTEXT_GEN_DEPS REQUIRED IMPORTED_TARGET libbrotlienc libsodium)
add_executable(quillmar_gen_context ${CMAKE_SOURCE_DIR}/tools/gen_context.cpp)
target_compile_options(quillmar_gen_context PRIVATE ${QUILLMAR_WARNINGS} ${QUILLMAR_STRICT_WARNINGS})
target_link_libraries(quillmar_gen_context PRIVATE PkgConfig::CONTEXT_GEN_DEPS nlohmann_json::nlohmann_json)
set_target_properties(quillmar_gen_context PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

# The key tool is run by hand, once: gen_update_key <secret-key-path outside the repository>. Outside the test build
# it is built only when asked for (`cmake --build build --target quillmar_gen_update_key`).
add_executable(quillmar_gen_update_key ${CMAKE_SOURCE_DIR}/tools/gen_update_key.cpp)
target_compile_options(quillmar_gen_update_key PRIVATE ${QUILLMAR_WARNINGS} ${QUILLMAR_STRICT_WARNINGS})
target_link_libraries(quillmar_gen_update_key PRIVATE PkgConfig::CONTEXT_GEN_DEPS)
set_target_properties(quillmar_gen_update_key PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

set(QUILLMAR_WEB_DIST ${CMAKE_SOURCE_DIR}/web/dist CACHE PATH "The web interface's build output")
set(QUILLMAR_CONTEXT_OUT ${CMAKE_BINARY_DIR}/generated/context)
set(gen_args --config ${CMAKE_SOURCE_DIR}/config --dist ${QUILLMAR_WEB_DIST} --out ${QUILLMAR_CONTEXT_OUT})
if(QUILLMAR_DEV_SERVER)
  list(APPEND gen_args --dev)
endif()

# scripts/build.sh builds the web interface beside the native programs and holds this lock until web/dist is
# written; the context waits for it (nothing else does). Without a build holding it, the wait returns at once.
find_program(QUILLMAR_FLOCK flock)
set(wait_for_web "")
if(QUILLMAR_FLOCK)
  set(wait_for_web COMMAND ${QUILLMAR_FLOCK} ${CMAKE_BINARY_DIR}/.web-build.lock true)
endif()

# Runs on every build: the web build's file names change with each build of it, so the generator itself checks
# whether anything changed (and writes nothing when not).
add_custom_target(quillmar_context_gen ALL
  ${wait_for_web}
  COMMAND quillmar_gen_context ${gen_args}
  BYPRODUCTS ${QUILLMAR_CONTEXT_OUT}/context.cpp ${QUILLMAR_CONTEXT_OUT}/context_assets.bin
  DEPENDS quillmar_gen_context
  COMMENT "Checking the application context against config/ and the web build"
  VERBATIM)

add_library(quillmar_context STATIC ${QUILLMAR_CONTEXT_OUT}/context.cpp)
add_dependencies(quillmar_context quillmar_context_gen)
set_source_files_properties(${QUILLMAR_CONTEXT_OUT}/context.cpp PROPERTIES
  GENERATED TRUE OBJECT_DEPENDS ${QUILLMAR_CONTEXT_OUT}/context_assets.bin)
target_link_libraries(quillmar_context PUBLIC quillmar_core)
