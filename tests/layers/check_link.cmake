# Fails when PROGRAM loads a library of the GTK backend or the Linux platform: GTK, GDK, WebKit, X11 and its
# extensions, PulseAudio, libcurl, or GLib (its Unicode tables are the platform's text service). Run by ctest as
# layers_link.
execute_process(COMMAND ldd ${PROGRAM} OUTPUT_VARIABLE loaded RESULT_VARIABLE failed)
if(failed OR NOT loaded MATCHES "libc\\.so")
  message(FATAL_ERROR "ldd could not read ${PROGRAM}:\n${loaded}")
endif()
set(found "")
foreach(library libgtk-3 libgdk-3 libwebkit2gtk libjavascriptcoregtk libX11 libXi libXtst libXfixes libxcb libpulse
                libcurl libglib-2.0 libgobject-2.0 libgio-2.0)
  string(FIND "${loaded}" "${library}" at)
  if(NOT at EQUAL -1)
    list(APPEND found ${library})
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "the logic loads ${found}:\n${loaded}")
endif()
message(STATUS "the logic loads none of GTK, X11, PulseAudio, libcurl or GLib")
