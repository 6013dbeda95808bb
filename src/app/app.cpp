#include "app/app.h"

#include "app/invoke.h"

namespace quillmar::app {

Result<void> App::register_plugin(const Plugin& plugin) {
  return Error{"plugin " + plugin.name + " cannot be registered on this application"};
}

}  // namespace quillmar::app
