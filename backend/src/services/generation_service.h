// Background speech generation: a pool of workers that synthesise queued generations, report each status change
// to the status streams, emit speak events for spoken generations, and can be cancelled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server.h"

namespace qm {

// Who asked for a generation. "mcp" and "rest" (agents, POST /speak) are spoken: they are announced on
// /events/speak and the main window does not autoplay them.
bool is_spoken_source(const std::string& source);

class GenerationService {
 public:
  GenerationService(ServerContext& ctx, size_t workers);
  ~GenerationService();

  void start();
  // Stops the workers. Running generations are abandoned without a final status, so the next start picks
  // them up again.
  void stop();

  // Validates a GenerationRequest body, records the generation and queues it. Returns the Generation record.
  // Throws HttpError (404 unknown profile, 422 bad fields, 400 engine/voice mismatch).
  json create(const json& request, const std::string& source);

  // Queues an existing generation again (retry, regenerate): its audio becomes another take. The takes it has
  // stay, and play on until the new one is in; should the new one fail, they are all it has.
  void requeue(const std::string& id);

  // True when the generation was queued or running and is now being cancelled.
  bool cancel(const std::string& id);
  bool is_active(const std::string& id);

  // Running and queued generations, for the active-task list: [{task_id, status, engine, ...}].
  json active_tasks();

  // Status events of one generation (unnamed "data" frames of /generate/{id}/status).
  EventBus& status_bus() { return status_bus_; }

 private:
  struct Job {
    std::string id;
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  };

  // The final status event of a run; published only once the job has left the running set, so that a client
  // reacting to it (retry, regenerate) finds the generation idle.
  struct Outcome {
    std::string id;
    json status_event;
    std::string source;
  };

  void worker_loop();
  std::optional<Outcome> run(const Job& job);
  void set_status(const std::string& id, const std::string& status, const json& extra = json::object());
  // Runs the write `fn`, trying it again while another program holds the database past the busy timeout (a lock is
  // a passing condition: speech made is not thrown away for it), for at most busy_patience_; a cancel or a stop
  // ends the wait at once (tts::Cancelled).
  void through_busy(const std::function<void()>& fn, const std::function<bool()>& cancelled);
  // Records the failure of an attempt (a generation with takes stays completed; the status event says failed all
  // the same, for it tells how this attempt ended); when the database refuses that too (a full disk, a lock held
  // too long), keeps it among the unrecorded ones and answers nothing to publish yet.
  std::optional<Outcome> mark_failed(const std::string& id, const std::string& source, const std::string& error);
  // Tries the unrecorded failures again; publishes each one that is recorded now.
  void record_unrecorded();
  void publish(const Outcome& outcome);

  ServerContext& ctx_;
  size_t worker_count_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::map<std::string, Job> running_;
  // Failures whose record the database refused. They are told on the status stream only once recorded, so that a
  // client reacting to the event finds the generation failed and can retry it; until then the workers try again
  // every kRecordRetry. A failure kept in memory alone would not make a retry possible any sooner: the retry is a
  // write too.
  std::map<std::string, Outcome> unrecorded_;
  bool stopping_ = false;
  // How long a generation's write waits out another program's lock before the generation fails
  // (QUILLMAR_DB_BUSY_PATIENCE_MS, else two minutes).
  std::chrono::milliseconds busy_patience_;
  EventBus status_bus_;
};

// Speech for scripts and agents (POST /speak, the speak tool): the voice is the body's `profile_id`, or its
// `profile` (an id or a name), else the one bound to `client_id`, else the capture settings' default voice, else
// the first profile; the profile's engine and effects apply unless the body names its own. Returns the
// Generation record. Throws HttpError as GenerationService::create does, and 404 for an unknown profile.
json create_spoken_generation(ServerContext& ctx, GenerationService& service, json body, const std::string& client_id,
                              const std::string& source);

}  // namespace qm
