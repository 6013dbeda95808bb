// Models, their downloads and progress streams, the models-folder move, and the active-task list.
#include <cmath>

#include "generation_service.h"
#include "routes.h"
#include "speech_services.h"

namespace qm {

namespace {

// Every handler that names a model resolves it here first, so a name outside the catalog is
// answered with 404 before any store call runs.
const ModelSpec& require_model(const std::string& name) {
  const ModelSpec* spec = find_model(name);
  if (!spec) fail(404, "Model '" + name + "' not found");
  return *spec;
}

// Dividing by 1e5 gives tenths of a decimal megabyte, which are rounded and divided by 10 to keep
// one decimal place: 123,456,789 bytes gives 1234.56789, which rounds to 1235 and yields 123.5.
double megabytes(std::uintmax_t bytes) { return std::round(static_cast<double>(bytes) / 1e5) / 10.0; }

// Runs a store operation and rethrows any ModelStoreError as an HttpError with the same status and
// message, so the client sees the store's own status (such as 409) rather than a generic failure;
// the lambda's result is passed through.
template <typename Fn>
auto store_call(Fn&& fn) {
  try {
    return fn();
  } catch (const ModelStoreError& e) {
    throw HttpError(e.status, e.what());
  }
}

// Progress is derived from current and total by percent_of, and the raw counts are sent as well so
// a client can show bytes.
json task_json(const DownloadTask& t) {
  json j = {{"model_name", t.model_name},
            {"status", t.status},
            {"progress", percent_of(t.current, t.total)},
            {"current", t.current},
            {"total", t.total},
            {"started_at", t.started_at}};
  // A missing filename or error is written as JSON null rather than left out, so every task object
  // has the same keys.
  j["filename"] = t.filename ? json(*t.filename) : json(nullptr);
  j["error"] = t.error ? json(*t.error) : json(nullptr);
  return j;
}

// Generations still being produced, as the active-task poll of the interface expects them.
json running_generations(ServerContext& ctx) {
  // Without a generation service the poll still gets an empty array, never null.
  if (!ctx.generations) return json::array();
  return ctx.generations->active_tasks();
}

// What a progress stream says first: an answer of its own (e.g. "complete" for a model already on disk), or
// the channel's newest state, or nothing until the channel publishes something new (when its newest state
// belongs to an earlier, finished operation).
struct StreamStart {
  // Written before anything from the channel; if it is terminal, the stream ends right after it.
  std::optional<ProgressEvent> answer;
  // When set, the cursor jumps to the channel's newest sequence, so only events published after
  // the stream opened are sent.
  bool skip_existing = false;
};

// Each call of the serve_sse callback appends to out and returns whether to keep the stream open.
// The cursor and the first-call flag live in shared_ptrs so they survive across calls, and the
// channel is captured by reference, so it must outlive the stream.
void stream_progress(ServerContext& ctx, const httplib::Request& req, httplib::Response& res, ProgressChannel& channel,
                     std::function<StreamStart()> start) {
  // Starting at 0 lets the first wait deliver the channel's newest state, unless skip_existing
  // moves the cursor past it.
  auto seen = std::make_shared<std::uint64_t>(0);
  auto first = std::make_shared<bool>(true);
  serve_sse(ctx, req, res,
            [&channel, seen, first, start](std::string& out, std::chrono::milliseconds wait, std::stop_token stop) {
              // start runs on the first poll, not when the handler runs, so it sees the model's
              // state as the stream begins.
              if (*first) {
                *first = false;
                StreamStart s = start();
                if (s.answer) {
                  out += sse_data(s.answer->to_json());
                  if (s.answer->terminal()) return false;
                }
                if (s.skip_existing)
                  if (auto l = channel.latest()) *seen = l->second;
              }
              // wait_newer blocks for at most wait or until stop; an empty result only means
              // nothing new yet, so the stream stays open.
              auto ev = channel.wait_newer(*seen, wait, stop);
              if (!ev) return true;
              *seen = ev->second;
              out += sse_data(ev->first.to_json());
              // The stream closes itself once the channel publishes a terminal event.
              return !ev->first.terminal();
            });
}

ModelStore& model_store_of(ServerContext& ctx) { return speech_services(ctx).models; }

// ---- handlers --------------------------------------------------------------------------------------------

void get_models_status(ServerContext& ctx, const httplib::Request&, httplib::Response& res) {
  SpeechServices& services = speech_services(ctx);
  ModelStore& store = services.models;
  json models = json::array();
  for (const auto& spec : model_catalog()) {
    bool installed = store.installed(spec.name);
    // An installed model reports its size on disk, and any other model reports its download size;
    // a size of 0 leaves size_mb out of the entry.
    std::uintmax_t bytes = installed ? store.installed_size(spec.name) : model_source_size(spec);
    json entry = {{"model_name", spec.name},
                  {"display_name", spec.display_name},
                  {"downloaded", installed},
                  {"downloading", store.downloading(spec.name)},
                  {"loaded", services.loaded(spec.name)}};
    if (bytes) entry["size_mb"] = megabytes(bytes);
    models.push_back(entry);
  }
  send_json(res, {{"models", models}});
}

void get_models_folder(ServerContext& ctx, const httplib::Request&, httplib::Response& res) {
  send_json(res, {{"path", model_store_of(ctx).dir().string()}});
}

void start_model_download(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  ModelStore& store = model_store_of(ctx);
  json body = parse_json_body(req);
  const ModelSpec& spec = require_model(require_string(body, "model_name"));
  // The three Start outcomes map to the three messages below. A download already running or a
  // model already on disk still answers 200, so repeating the request is harmless.
  auto started = store_call([&] { return store.start_download(spec); });
  const char* message = started == ModelStore::Start::Started          ? "Model download started"
                        : started == ModelStore::Start::AlreadyRunning ? "Model download already running"
                                                                       : "Model already downloaded";
  send_json(res, {{"message", message}, {"model_name", spec.name}});
}

void cancel_model_download(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  json body = parse_json_body(req);
  const ModelSpec& spec = require_model(require_string(body, "model_name"));
  // A catalogued model with no running task still gets 200, only with a different message.
  bool had_task = model_store_of(ctx).cancel_download(spec.name);
  send_json(res,
            {{"message", had_task ? "Download cancelled" : "No download to cancel"}, {"model_name", spec.name}});
}

void stream_model_progress(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  ModelStore& store = model_store_of(ctx);
  const ModelSpec& spec = require_model(path_param(req));
  // The name is copied and captured by value, so the start callback holds its own string rather
  // than a reference to spec.
  std::string name = spec.name;
  ProgressChannel& channel = store.progress(name);
  stream_progress(ctx, req, res, channel, [&store, &channel, name]() -> StreamStart {
    // Returning an empty StreamStart with skip_existing false streams the running download from
    // its newest state.
    if (store.downloading(name)) return {};  // the channel carries the running download
    // A model already on disk gets a synthetic 1 of 1, 100% "complete" event, and the channel is
    // never read.
    if (store.installed(name)) return {ProgressEvent{1, 1, 100, "complete", std::nullopt, std::nullopt}};
    // A failure (or cancel) of the last download is still the news; an old "complete" of a model deleted since
    // is not, so then the stream waits for the next download.
    auto last = channel.latest();
    if (last && last->first.status == "error") return {last->first};
    // Here the latest event is an old success or there is none, so the stream skips it and waits
    // for a new download.
    return {std::nullopt, true};
  });
}

void delete_model(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  ModelStore& store = model_store_of(ctx);
  const ModelSpec& spec = require_model(path_param(req));
  // The lambda returns 0 only to give store_call a value to pass through.
  store_call([&] {
    store.remove(spec.name);
    return 0;
  });
  send_json(res, {{"message", "Model " + spec.name + " deleted"}, {"model_name", spec.name}});
}

void unload_model(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const ModelSpec& spec = require_model(path_param(req));
  // unload reports false when nothing was loaded, and this is answered with 400 rather than a
  // silent success.
  if (!speech_services(ctx).unload(spec.name)) fail(400, "Model " + spec.name + " is not loaded");
  send_json(res, {{"message", "Model " + spec.name + " unloaded"}, {"model_name", spec.name}});
}

void start_models_move(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  ModelStore& store = model_store_of(ctx);
  json body = parse_json_body(req);
  std::string destination = require_string(body, "destination");
  // The count of moved items comes from start_migration, and a bad destination or a busy store
  // surfaces as the store's own HTTP status.
  int moved = store_call([&] { return store.start_migration(destination); });
  send_json(res, {{"moved", moved}, {"destination", destination}});
}

void stream_models_move_progress(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  ProgressChannel& channel = model_store_of(ctx).migration_progress();
  stream_progress(ctx, req, res, channel, [&channel]() -> StreamStart {
    // No event has ever been published, so the stream answers with an error event instead of
    // waiting forever for a move nobody started.
    if (!channel.latest())
      return {ProgressEvent{0, 0, 0, "error", std::nullopt,
                            std::string("No move of the models folder has been started")}};
    // Otherwise the stream starts from the channel's newest state, which may be the last event of
    // a finished move.
    return {};
  });
}

void get_active_tasks(ServerContext& ctx, const httplib::Request&, httplib::Response& res) {
  json downloads = json::array();
  for (const auto& t : model_store_of(ctx).tasks()) downloads.push_back(task_json(t));
  send_json(res, {{"downloads", downloads}, {"generations", running_generations(ctx)}});
}

void clear_tasks(ServerContext& ctx, const httplib::Request&, httplib::Response& res) {
  model_store_of(ctx).clear_tasks();
  send_json(res, {{"message", "Tasks cleared"}});
}

}  // namespace

void register_model_routes(ServerContext& ctx) {
  // A move of the models folder that a stop cut short is settled before any route can see the models.
  speech_services(ctx).models.keep_move_journal(ctx.data_dir / "models-move.json");

  ctx.routes.get(
      "/models/status",
      RouteDoc{.summary = "Every model with its download and load state.", .answers = {"200 {models: [ModelStatus]}"}},
      with_context(ctx, get_models_status));
  ctx.routes.get("/models/cache-dir", RouteDoc{.summary = "The models folder.", .answers = {"200 {path}"}},
                 with_context(ctx, get_models_folder));
  ctx.routes.post("/models/download",
                  RouteDoc{.summary = "Starts downloading a model.",
                           .body = "JSON {model_name}",
                           .answers = {"200 {message, model_name}", "404 unknown model"}},
                  with_context(ctx, start_model_download));
  ctx.routes.post("/models/download/cancel",
                  RouteDoc{.summary = "Cancels a model download.",
                           .body = "JSON {model_name}",
                           .answers = {"200 {message, model_name}", "404 unknown model"}},
                  with_context(ctx, cancel_model_download));
  // The segment after /models/progress/ is the model name that stream_model_progress reads with
  // path_param; the delete and unload routes reuse the /models/ prefix with other methods and
  // suffixes.
  ctx.routes.get(route("/models/progress/", kSeg),
                 RouteDoc{.summary = "Server-sent events of a model download's progress.",
                          .path = {{"model_name", "model name"}},
                          .answers = {"200 text/event-stream of progress", "404 unknown model"}},
                 with_context(ctx, stream_model_progress));
  ctx.routes.del(route("/models/", kSeg),
                 RouteDoc{.summary = "Deletes a downloaded model.",
                          .path = {{"model_name", "model name"}},
                          .answers = {"200 {message, model_name}", "404 unknown or not downloaded", "409 in use"}},
                 with_context(ctx, delete_model));
  ctx.routes.post(route("/models/", kSeg, "/unload"),
                  RouteDoc{.summary = "Lets go of a model held in memory.",
                           .path = {{"model_name", "model name"}},
                           .answers = {"200 {message, model_name}", "404 unknown model"}},
                  with_context(ctx, unload_model));
  ctx.routes.post(
      "/models/migrate",
      RouteDoc{.summary = "Moves the models folder.",
               .body = "JSON {destination}",
               .answers = {"200 {moved, destination}", "400 bad destination", "409 a move or download is running"}},
      with_context(ctx, start_models_move));
  ctx.routes.get("/models/migrate/progress",
                 RouteDoc{.summary = "Server-sent events of a models-folder move.",
                          .answers = {"200 text/event-stream of progress"}},
                 with_context(ctx, stream_models_move_progress));
  ctx.routes.get("/tasks/active",
                 RouteDoc{.summary = "Running downloads and generations.",
                          .answers = {"200 {downloads: [...], generations: [...]}"}},
                 with_context(ctx, get_active_tasks));
  ctx.routes.post("/tasks/clear",
                  RouteDoc{.summary = "Forgets finished and failed download tasks.", .answers = {"200 {message}"}},
                  with_context(ctx, clear_tasks));
}

}  // namespace qm
