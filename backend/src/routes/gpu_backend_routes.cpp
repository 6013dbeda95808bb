// The optional GPU (CUDA) build of the backend. No such build exists for this platform, so the status says so
// and a download is refused with a clear message. For exercising the progress stream, the test-only switch
// QUILLMAR_TEST_SIMULATE_CUDA_DOWNLOAD=1 makes a download run through its progress events without installing
// anything.
#include <cstdlib>

#include "routes.h"
#include "speech_services.h"

namespace qm {

namespace {

fs::path cuda_dir(const ServerContext& ctx) { return ctx.data_dir / "backends" / "cuda"; }

bool cuda_installed(const ServerContext& ctx) {
  std::error_code ec;
  return fs::is_regular_file(cuda_dir(ctx) / "quillmar-server-cuda", ec);
}

bool simulate_download() {
  const char* env = std::getenv("QUILLMAR_TEST_SIMULATE_CUDA_DOWNLOAD");
  return env && std::string(env) == "1";
}

void run_simulated_download(SpeechServices& s) {
  // 64 MiB spread over 16 steps, so each step reports 4 MiB more: step 4 publishes current = 64
  // MiB * 4 / 16 = 16 MiB.
  constexpr long long kTotal = 64ll << 20;
  constexpr int kSteps = 16;
  // The stop flag is checked before every step, so a stopping server ends the loop after at most
  // one more 25 ms sleep.
  for (int i = 1; i <= kSteps && !s.ctx.stopping; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    long long current = kTotal * i / kSteps;
    s.cuda_progress.publish({current, kTotal, percent_of(current, kTotal), "downloading",
                             std::string("quillmar-server-cuda.tar.gz"), std::nullopt});
  }
  // The flag is cleared before the final event is published, so a client that reacts to that event
  // by starting another download is not refused with 409.
  s.cuda_downloading = false;
  if (s.ctx.stopping)
    s.cuda_progress.publish({0, kTotal, 0, "error", std::nullopt, std::string("The server stopped during the download")});
  else
    s.cuda_progress.publish({kTotal, kTotal, 100, "complete", std::nullopt, std::nullopt});
}

// ---- handlers --------------------------------------------------------------------------------------------

void get_cuda_status(ServerContext& ctx, const httplib::Request&, httplib::Response& res) {
  // A build is offered exactly when a download can succeed: only the test simulation has one.
  const bool build = simulate_download();
  // "available" only reflects the installed file, so it can be true even while "build_available"
  // is false.
  json body = {{"available", cuda_installed(ctx)},
               {"downloading", speech_services(ctx).cuda_downloading.load()},
               {"build_available", build}};
  if (!build) body["message"] = "No CUDA build of quillmar-server exists for this platform; it runs on the CPU.";
  send_json(res, body);
}

void start_cuda_download(ServerContext& ctx, const httplib::Request&, httplib::Response& res) {
  SpeechServices& services = speech_services(ctx);
  // The checks run in this order: already installed (400), no build (400), then already running
  // (409).
  if (cuda_installed(ctx)) fail(400, "CUDA backend already downloaded");
  if (!simulate_download())
    fail(400, "No CUDA build of quillmar-server is available for this platform; the server keeps running on the CPU");
  // exchange sets the flag and returns its old value in one step, so of two concurrent requests
  // only one gets past here.
  if (services.cuda_downloading.exchange(true)) fail(409, "A CUDA backend download is already running");
  // The previous simulation thread has already cleared the flag, so this join returns promptly,
  // and it must happen because assigning to a joinable std::thread terminates the program.
  if (services.cuda_thread.joinable()) services.cuda_thread.join();
  // A zero event is published before the thread starts, so a progress stream opened right after
  // this answer finds something to report.
  services.cuda_progress.publish({0, 0, 0, "downloading", std::nullopt, std::nullopt});
  services.cuda_thread = std::thread([&services] { run_simulated_download(services); });
  send_json(res, {{"message", "CUDA backend download started"}});
}

void stream_cuda_progress(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  SpeechServices& services = speech_services(ctx);
  // These are held in shared pointers because the callback is invoked once per wait and must keep
  // the last sequence number and the first-call mark between invocations.
  auto seen = std::make_shared<std::uint64_t>(0);
  auto first = std::make_shared<bool>(true);
  serve_sse(
      ctx, req, res, [&services, seen, first](std::string& out, std::chrono::milliseconds wait, std::stop_token stop) {
        if (*first) {
          *first = false;
          // This check runs only on the first call: with nothing running and nothing ever
          // published, the client gets a single error event and the stream ends instead of waiting
          // forever.
          if (!services.cuda_downloading && !services.cuda_progress.latest()) {
            out += sse_data(
                ProgressEvent{0, 0, 0, "error", std::nullopt, std::string("No CUDA download is running")}.to_json());
            return false;
          }
        }
        auto ev = services.cuda_progress.wait_newer(*seen, wait, stop);
        // A timeout writes nothing and keeps the stream open.
        if (!ev) return true;
        *seen = ev->second;
        out += sse_data(ev->first.to_json());
        // Returning false after a complete or error event closes the stream.
        return !ev->first.terminal();
      });
}

void delete_cuda_backend(ServerContext& ctx, const httplib::Request&, httplib::Response& res) {
  // Removal is refused during a download, which would otherwise be writing into the directory
  // being removed.
  if (speech_services(ctx).cuda_downloading) fail(409, "A CUDA backend download is running");
  std::error_code ec;
  // An error while checking counts as not installed and gives 404.
  if (!fs::exists(cuda_dir(ctx), ec)) fail(404, "CUDA backend is not installed");
  fs::remove_all(cuda_dir(ctx), ec);
  if (ec) fail(500, "Cannot remove the CUDA backend: " + ec.message());
  send_json(res, {{"message", "CUDA backend removed"}});
}

}  // namespace

void register_gpu_backend_routes(ServerContext& ctx) {
  speech_services(ctx);

  ctx.routes.get("/backend/cuda-status",
                 RouteDoc{.summary = "Whether a GPU build is present or downloading.",
                          .answers = {"200 {available, downloading, ...}"}},
                 with_context(ctx, get_cuda_status));
  ctx.routes.post("/backend/download-cuda",
                  RouteDoc{.summary = "Starts downloading the GPU build.",
                           .answers = {"200 {message}", "400 no GPU build for this machine"}},
                  with_context(ctx, start_cuda_download));
  ctx.routes.get("/backend/cuda-progress",
                 RouteDoc{.summary = "Server-sent events of the GPU build download.",
                          .answers = {"200 text/event-stream of progress"}},
                 with_context(ctx, stream_cuda_progress));
  ctx.routes.del("/backend/cuda",
                 RouteDoc{.summary = "Removes the GPU build.", .answers = {"200 {message}", "404 none present"}},
                 with_context(ctx, delete_cuda_backend));
}

}  // namespace qm
