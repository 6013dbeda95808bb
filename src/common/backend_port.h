#pragma once
// The backend's port on 127.0.0.1, shared by the backend (its default) and the shell (where it starts, finds and
// talks to it). The web interface keeps its own copy in TypeScript (web/src/stores/serverStore.ts): it cannot
// include this file, and it learns the real address from the shell's start_server answer anyway.

namespace quillmar {

inline constexpr unsigned short kBackendPort = 17493;

}  // namespace quillmar
