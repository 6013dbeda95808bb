# Checks the generated context against the web build it was made from.
target_link_libraries(${target} PRIVATE quillmar_context)
target_compile_definitions(${target} PRIVATE QUILLMAR_WEB_DIST="${QUILLMAR_WEB_DIST}")
